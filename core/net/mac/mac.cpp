/*
 * Lets MAC code report outcomes without checking for a callback.
 */
#include "core/net/mac/mac.h"

void mac_call_sent_callback(mac_callback_t sent, void *ptr, int status, int num_tx)
{
    if (sent != nullptr) {
        sent(ptr, status, num_tx);
    }
}
