// The node's link-layer address, derived from the board identifier.
#pragma once

// Sets linkaddr_node_addr to 02:00:00:00:00:00 followed by the board's 16-bit
// identifier, most significant byte first.
void set_nodra_addr();
