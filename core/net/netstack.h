// How the network layers are bound to one another, and their start-up.
#pragma once

#include "core/net/llsec/llsec.h"
#include "core/net/mac/framer.h"
#include "core/net/mac/mac.h"
#include "core/net/mac/rdc.h"
#include "core/net/radio.h"

struct network_driver {
    const char *name;
    void (*init)();
    // A received packet is in the packet buffer.
    void (*input)();
};

// The one instance of each layer, defined by that layer's module.
extern const struct radio_driver rf2xx_driver;
extern const struct framer framer_802154;
extern const struct rdc_driver ravlinmac_driver;
extern const struct mac_driver csma_driver;
extern const struct llsec_driver nullsec_driver;
extern const struct network_driver vexalowpan_driver;

// The bindings, fixed at build time.
inline constexpr const radio_driver &NETSTACK_RADIO = rf2xx_driver;
inline constexpr const framer &NETSTACK_FRAMER = framer_802154;
inline constexpr const rdc_driver &NETSTACK_RDC = ravlinmac_driver;
inline constexpr const mac_driver &NETSTACK_MAC = csma_driver;
inline constexpr const llsec_driver &NETSTACK_LLSEC = nullsec_driver;
inline constexpr const network_driver &NETSTACK_NETWORK = vexalowpan_driver;

// Initialises radio, duty cycling, security, MAC and network, in that order.
// None of them may depend on the node address, which is set afterwards.
void netstack_init();
