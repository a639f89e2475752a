// The 802.15.4 framer: maps the packet buffer's attributes to frame headers.
#pragma once

#include "core/net/mac/framer.h"

extern const struct framer framer_802154;
