// Link-layer security without security: marks data frames, passes through.
#pragma once

#include "core/net/llsec/llsec.h"

extern const struct llsec_driver nullsec_driver;
