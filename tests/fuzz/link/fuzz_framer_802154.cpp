// Arbitrary received frames into the framer's parse through the packet
// buffer, as the radio driver hands them over.
#include "core/net/mac/framer-802154.h"
#include "core/net/packetbuf.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    packetbuf_clear();
    packetbuf_copyfrom(data, static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size));
    const uint16_t total = packetbuf_totlen();
    const int len = framer_802154.parse();
    if (len >= 0) {
        // What is left is exactly the payload behind the header.
        if (packetbuf_hdrlen() != len || packetbuf_totlen() != total ||
            packetbuf_datalen() != total - len) {
            std::abort();
        }
    }
    if (packetbuf_totlen() > PACKETBUF_SIZE) {
        std::abort();
    }
    return 0;
}
