// Handler types shared by every board operation that calls back into the firmware.
#pragma once

#include <cstdint>

typedef void* handler_arg_t;
typedef void (*handler_t)(handler_arg_t arg);
