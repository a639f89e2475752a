// The radio duty-cycling driver table and the queued-packet list it sends.
#pragma once

#include "core/net/mac/mac.h"

struct queuebuf;

// One queued packet of a receiver's list (list linkage first).
struct rdc_buf_list {
    struct rdc_buf_list *next;
    struct queuebuf *buf;
    void *ptr;  // the MAC layer's per-packet context
};

struct rdc_driver {
    const char *name;
    void (*init)();
    // Sends the packet buffer and reports through sent.
    void (*send)(mac_callback_t sent, void *ptr);
    // Sends a receiver's list of queued packets, oldest first, reporting each
    // frame tried through sent. The MAC may free the reported element inside
    // sent, so take its `next` before reporting.
    void (*send_list)(mac_callback_t sent, void *ptr, struct rdc_buf_list *list);
    // A received frame is in the packet buffer.
    void (*input)();
    int (*on)();
    int (*off)(int keep_radio_on);
    // The channel check interval in clock ticks.
    unsigned short (*channel_check_interval)();
};
