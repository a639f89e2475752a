// Arbitrary bytes into the 802.15.4 header codec. A header that parses must
// lie within the input, and building it again from the parsed record must
// give a header that parses to the same addresses.
#include "core/net/mac/frame802154.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy so that any read past the end is caught.
    std::vector<uint8_t> in(data, data + size);
    frame802154_t f;
    const int len = frame802154_parse(in.data(), static_cast<int>(in.size()), &f);
    if (len == 0) {
        return 0;
    }
    if (len < 2 || static_cast<size_t>(len) > size || f.payload != in.data() + len ||
        f.payload_len != static_cast<int>(size) - len) {
        std::abort();
    }

    // Version 0 and 1 headers recompute PAN ID compression when built, which
    // may legitimately change the layout; compare addresses only.
    uint8_t out[FRAME802154_MAX_HDR_LEN];
    frame802154_t copy = f;
    const int built = frame802154_hdrlen(&copy);
    if (built > FRAME802154_MAX_HDR_LEN || frame802154_create(&copy, out) != built) {
        std::abort();
    }
    std::vector<uint8_t> again(out, out + built);
    frame802154_t g;
    if (frame802154_parse(again.data(), built, &g) != built ||
        std::memcmp(g.dest_addr, f.dest_addr, 8) != 0 ||
        std::memcmp(g.src_addr, f.src_addr, 8) != 0 || g.seq != f.seq) {
        std::abort();
    }
    return 0;
}
