// The framer table: builds and strips link-layer headers in the packet buffer.
#pragma once

struct framer {
    // The header length create would add, or negative on error.
    int (*length)();
    // Prepends the header: its length, or negative on failure.
    int (*create)();
    // Parses and strips the header of a received frame: its length, or negative.
    int (*parse)();
};
