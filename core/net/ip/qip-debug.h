// Textual form of IPv6 addresses on the console.
#pragma once

#include "core/net/ipv6/qip.h"

void qip_debug_ipaddr_print(const qip_ipaddr_t *addr);
