// The link-layer security driver table.
#pragma once

#include "core/net/mac/mac.h"

struct llsec_driver {
    const char *name;
    void (*init)();
    void (*send)(mac_callback_t sent, void *ptr);
    void (*input)();
};
