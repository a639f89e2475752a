// MAC transmission outcomes, the "sent" callback and the MAC driver table.
#pragma once

// Outcome of a transmission, the status of a sent callback.
enum {
    MAC_TX_OK = 0,         // sent (a unicast frame was acknowledged)
    MAC_TX_COLLISION = 1,  // channel busy, radio receiving, or a burst being received
    MAC_TX_NOACK = 2,      // a unicast frame got no acknowledgement
    MAC_TX_DEFERRED = 3,   // kept for later; no callback is made for it
    MAC_TX_ERR = 4,        // no room to queue the packet
    MAC_TX_ERR_FATAL = 5,  // the frame cannot be sent at all
};

// The sent callback: ptr is the caller's context, returned unchanged.
typedef void (*mac_callback_t)(void *ptr, int status, int num_tx);

// Calls sent(ptr, status, num_tx) unless sent is null.
void mac_call_sent_callback(mac_callback_t sent, void *ptr, int status, int num_tx);

struct mac_driver {
    const char *name;
    void (*init)();
    void (*send)(mac_callback_t sent, void *ptr);
    void (*input)();
    int (*on)();
    int (*off)(int keep_radio_on);
    unsigned short (*channel_check_interval)();
};
