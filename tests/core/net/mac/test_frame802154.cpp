// The header codec against hand-assembled IEEE 802.15.4 frames.
#include "core/net/mac/frame802154.h"

#include "doubles/link/guarded_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Rows fill this by position, so reordering the members would silently change the meaning of every
// table entry. Address modes are 0 for none, 2 for short and 3 for long.
struct FrameSpec {
    uint8_t type, version, dest_mode, src_mode;
    uint8_t ack, pending, panid_comp, seq_supp;
    uint8_t seq;
    uint16_t dest_pid, src_pid;
    uint64_t dest, src;  // short addresses in the low 16 bits
};

// Stores the address most significant byte first, the order used in frame802154_t; on the air it
// is reversed. Short 0x1234 becomes 12 34 followed by six zeros. The unused bytes are cleared so
// that the tests can compare all eight whatever the mode is.
void put_addr(uint8_t *out, uint8_t mode, uint64_t a)
{
    std::memset(out, 0, 8);
    if (mode == FRAME802154_SHORTADDRMODE) {
        out[0] = static_cast<uint8_t>(a >> 8);
        out[1] = static_cast<uint8_t>(a);
    } else if (mode == FRAME802154_LONGADDRMODE) {
        for (int i = 0; i < 8; i++) {
            out[i] = static_cast<uint8_t>(a >> (56 - 8 * i));
        }
    }
}

// Builds the codec's input from a row. Fields not assigned here, such as the payload pointer and
// length, stay zero through the empty initialiser.
frame802154_t record(const FrameSpec &s)
{
    frame802154_t f = {};
    f.fcf.frame_type = s.type;
    f.fcf.frame_version = s.version;
    f.fcf.dest_addr_mode = s.dest_mode;
    f.fcf.src_addr_mode = s.src_mode;
    f.fcf.ack_required = s.ack;
    f.fcf.frame_pending = s.pending;
    f.fcf.panid_compression = s.panid_comp;
    f.fcf.sequence_number_suppression = s.seq_supp;
    f.seq = s.seq;
    f.dest_pid = s.dest_pid;
    f.src_pid = s.src_pid;
    put_addr(f.dest_addr, s.dest_mode, s.dest);
    put_addr(f.src_addr, s.src_mode, s.src);
    return f;
}

// Long addresses whose low 16 bits repeat the short addresses used in the table, which makes the
// two forms easy to tell apart in the bytes.
constexpr uint64_t A1234 = 0x0200000000001234ULL;
constexpr uint64_t A5678 = 0x0200000000005678ULL;

struct Case {
    std::string name;
    FrameSpec fields;
    std::vector<uint8_t> bytes;  // the header as it goes on the air
    // Kept apart from the fields because parsing can fill in a PAN that the record left at zero.
    // In SourceOnlyVersion0 the destination PAN goes in as 0 and comes back as 0xABCD, taken from
    // the source PAN.
    uint16_t parsed_dest_pid, parsed_src_pid;
};

const std::vector<Case> &cases()
{
    // Built on the first call and shared afterwards. In the first row the frame control field is
    // sent low byte first: type 1, ack 0x20 and PAN compression 0x40 give 0x61; destination mode
    // 3, version 1 and source mode 3 give 0x0C + 0x10 + 0xC0 = 0xDC. The compression bit is set
    // although the row asks for 0, because the codec works it out itself for versions 0 and 1.
    static const std::vector<Case> c = {
        {"UnicastLongToLongCompressed",
         {1, 1, 3, 3, 1, 0, 0, 0, 0x5A, 0xABCD, 0xABCD, A1234, A5678},
         {0x61, 0xDC, 0x5A, 0xCD, 0xAB, 0x34, 0x12, 0, 0, 0, 0, 0, 0x02,
          0x78, 0x56, 0, 0, 0, 0, 0, 0x02},
         0xABCD, 0xABCD},
        {"BroadcastShortFromLongPending",
         {1, 1, 2, 3, 0, 1, 0, 0, 0x07, 0xABCD, 0xABCD, 0xFFFF, A5678},
         {0x51, 0xD8, 0x07, 0xCD, 0xAB, 0xFF, 0xFF, 0x78, 0x56, 0, 0, 0, 0, 0, 0x02},
         0xABCD, 0xABCD},
        {"ShortToShortAcrossPans",
         {1, 1, 2, 2, 0, 0, 0, 0, 0x01, 0x1122, 0x3344, 0x1234, 0x5678},
         {0x01, 0x98, 0x01, 0x22, 0x11, 0x34, 0x12, 0x44, 0x33, 0x78, 0x56},
         0x1122, 0x3344},
        {"LongToLongAcrossPans",
         {1, 1, 3, 3, 0, 0, 0, 0, 0x02, 0x1122, 0x3344, A1234, A5678},
         {0x01, 0xDC, 0x02, 0x22, 0x11, 0x34, 0x12, 0, 0, 0, 0, 0, 0x02,
          0x44, 0x33, 0x78, 0x56, 0, 0, 0, 0, 0, 0x02},
         0x1122, 0x3344},
        {"SourceOnlyVersion0",
         {1, 0, 0, 3, 0, 0, 0, 0, 0x10, 0, 0xABCD, 0, A5678},
         {0x01, 0xC0, 0x10, 0xCD, 0xAB, 0x78, 0x56, 0, 0, 0, 0, 0, 0x02},
         0xABCD, 0xABCD},
        {"DestinationOnly",
         {1, 1, 3, 0, 1, 0, 0, 0, 0x11, 0xABCD, 0, A1234, 0},
         {0x21, 0x1C, 0x11, 0xCD, 0xAB, 0x34, 0x12, 0, 0, 0, 0, 0, 0x02},
         0xABCD, 0},
        {"Acknowledgement",
         {2, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0, 0, 0, 0},
         {0x02, 0x00, 0x2A},
         0, 0},
        {"Version2ShortToShortCompressedNoSeqno",
         {1, 2, 2, 2, 0, 0, 1, 1, 0, 0xABCD, 0xABCD, 0x1234, 0x5678},
         {0x41, 0xA9, 0xCD, 0xAB, 0x34, 0x12, 0x78, 0x56},
         0xABCD, 0xABCD},
        {"Version2LongToLongDestinationPanOnly",
         {1, 2, 3, 3, 0, 0, 0, 0, 0x33, 0xABCD, 0xABCD, A1234, A5678},
         {0x01, 0xEC, 0x33, 0xCD, 0xAB, 0x34, 0x12, 0, 0, 0, 0, 0, 0x02,
          0x78, 0x56, 0, 0, 0, 0, 0, 0x02},
         0xABCD, 0xABCD},
        {"Version2LongToLongNoPans",
         {1, 2, 3, 3, 0, 0, 1, 0, 0x34, 0, 0, A1234, A5678},
         {0x41, 0xEC, 0x34, 0x34, 0x12, 0, 0, 0, 0, 0, 0x02,
          0x78, 0x56, 0, 0, 0, 0, 0, 0x02},
         0, 0},
        {"Version2NoAddressesOnlyPan",
         {1, 2, 0, 0, 0, 0, 1, 0, 0x35, 0xABCD, 0, 0, 0},
         {0x41, 0x20, 0x35, 0xCD, 0xAB},
         0xABCD, 0},
        {"Version2ShortToLongBothPans",
         {1, 2, 2, 3, 0, 0, 0, 0, 0x36, 0x1122, 0x3344, 0x1234, A5678},
         {0x01, 0xE8, 0x36, 0x22, 0x11, 0x34, 0x12, 0x44, 0x33,
          0x78, 0x56, 0, 0, 0, 0, 0, 0x02},
         0x1122, 0x3344},
    };
    return c;
}

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// The parameterised tests are registered as Frames/Codec, so they can share the name Codec with
// the plain tests further down.
class Codec : public ::testing::TestWithParam<Case> {};

TEST_P(Codec, CreateWritesTheStandardLayout)
{
    const Case &c = GetParam();
    // Not const, because computing the header length can rewrite the compression flag in the
    // record.
    frame802154_t f = record(c.fields);
    EXPECT_EQ(frame802154_hdrlen(&f), static_cast<int>(c.bytes.size()));
    // Larger than the longest header in the table, which has 23 bytes, so there is a filler byte
    // left after every header to show an overrun.
    std::array<uint8_t, 40> out;
    out.fill(0xEE);
    ASSERT_EQ(frame802154_create(&f, out.data()), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.bytes.size()), c.bytes);
    EXPECT_EQ(out[c.bytes.size()], 0xEE) << "wrote past the header";
}

TEST_P(Codec, ParseReadsEveryField)
{
    const Case &c = GetParam();
    std::vector<uint8_t> frame = c.bytes;
    // Two payload bytes follow the header, so the test can tell where the codec thinks the header
    // ends and how much it leaves over.
    frame.push_back('P');
    frame.push_back('Q');
    // Must outlive the parsed record, whose payload pointer refers into the held bytes rather than
    // to a copy.
    GuardedBuffer guard;
    uint8_t *data = guard.hold(frame);
    frame802154_t p;
    ASSERT_EQ(frame802154_parse(data, static_cast<int>(frame.size()), &p),
              static_cast<int>(c.bytes.size()));
    const frame802154_t want = record(c.fields);
    // The compression flag is left out of these comparisons, since the rows hold the requested
    // value and the bytes hold the one the codec computed.
    EXPECT_EQ(p.fcf.frame_type, want.fcf.frame_type);
    EXPECT_EQ(p.fcf.frame_version, want.fcf.frame_version);
    EXPECT_EQ(p.fcf.ack_required, want.fcf.ack_required);
    EXPECT_EQ(p.fcf.frame_pending, want.fcf.frame_pending);
    EXPECT_EQ(p.fcf.dest_addr_mode, want.fcf.dest_addr_mode);
    EXPECT_EQ(p.fcf.src_addr_mode, want.fcf.src_addr_mode);
    EXPECT_EQ(p.fcf.sequence_number_suppression, want.fcf.sequence_number_suppression);
    // A suppressed sequence number is parsed as 0, whatever the record held.
    EXPECT_EQ(p.seq, want.fcf.sequence_number_suppression ? 0 : want.seq);
    EXPECT_EQ(0, std::memcmp(p.dest_addr, want.dest_addr, 8));
    EXPECT_EQ(0, std::memcmp(p.src_addr, want.src_addr, 8));
    EXPECT_EQ(p.dest_pid, c.parsed_dest_pid);
    EXPECT_EQ(p.src_pid, c.parsed_src_pid);
    EXPECT_EQ(p.payload, data + c.bytes.size());
    EXPECT_EQ(p.payload_len, 2);
}

// Each proper prefix, down to zero bytes, must return 0. The complete header without payload is
// then accepted, which pins the boundary: a missing payload is not an error.
TEST_P(Codec, ParseFailsOnEveryTruncation)
{
    const Case &c = GetParam();
    GuardedBuffer guard;
    for (size_t n = 0; n < c.bytes.size(); n++) {
        // Each prefix is held again at exactly n bytes, so the data handed to the parser ends
        // where its length says.
        uint8_t *data = guard.hold(std::span(c.bytes.data(), n));
        frame802154_t p;
        EXPECT_EQ(frame802154_parse(data, static_cast<int>(n), &p), 0) << "cut at " << n;
    }
    uint8_t *data = guard.hold(c.bytes);
    frame802154_t p;
    EXPECT_EQ(frame802154_parse(data, static_cast<int>(c.bytes.size()), &p),
              static_cast<int>(c.bytes.size()));
    EXPECT_EQ(p.payload_len, 0);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, which binds the name of each table row.
INSTANTIATE_TEST_SUITE_P(Frames, Codec, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

TEST(Codec, PanCompressionIsRecomputedForVersions0And1)
{
    // Equal PANs with both addresses: compressed, even when asked otherwise.
    frame802154_t f = record({1, 1, 3, 3, 0, 0, 0, 0, 1, 0xABCD, 0xABCD, A1234, A5678});
    // 2 control + 1 sequence + 2 PAN + 8 + 8 address bytes = 21. The call also writes the
    // corrected flag back into the record, which the next check relies on.
    EXPECT_EQ(frame802154_hdrlen(&f), 21);
    EXPECT_EQ(f.fcf.panid_compression, 1);
    // Different PANs: not compressed, although asked for.
    f = record({1, 0, 3, 3, 0, 0, 1, 0, 1, 0x0001, 0xABCD, A1234, A5678});
    // The source PAN is now written too, adding two bytes to 21.
    EXPECT_EQ(frame802154_hdrlen(&f), 23);
    EXPECT_EQ(f.fcf.panid_compression, 0);
}

// Covers 3 versions, 3 x 3 address modes and both values of compression and suppression, 108
// combinations in all. It checks that create and parse agree with each other, while the table
// above checks the actual bytes.
TEST(Codec, EveryAddressingFormRoundTrips)
{
    const uint8_t modes[] = {0, 2, 3};
    GuardedBuffer guard;
    for (uint8_t version = 0; version <= 2; version++) {
        for (uint8_t dm : modes) {
            for (uint8_t sm : modes) {
                for (uint8_t comp = 0; comp <= 1; comp++) {
                    for (uint8_t supp = 0; supp <= 1; supp++) {
                        // The two PANs are equal exactly when compression is requested, so
                        // versions 0 and 1, which derive the flag from the PANs, meet both
                        // situations. An address given for mode 0 is dropped by put_addr().
                        const FrameSpec s = {1, version, dm, sm, 1, 0, comp, supp, 0x77,
                                             0xABCD, static_cast<uint16_t>(comp ? 0xABCD : 0x1234),
                                             dm == 2 ? 0x1234 : A1234, sm == 2 ? 0x5678 : A5678};
                        frame802154_t f = record(s);
                        std::array<uint8_t, FRAME802154_MAX_HDR_LEN> out{};
                        const int len = frame802154_create(&f, out.data());
                        ASSERT_LE(len, FRAME802154_MAX_HDR_LEN);
                        uint8_t *data = guard.hold(std::span(out.data(), static_cast<size_t>(len)));
                        frame802154_t p;
                        const std::string what = "v" + std::to_string(version) + " dm" +
                                                 std::to_string(dm) + " sm" + std::to_string(sm) +
                                                 " comp" + std::to_string(comp) + " supp" +
                                                 std::to_string(supp);
                        ASSERT_EQ(frame802154_parse(data, len, &p), len) << what;
                        EXPECT_EQ(0, std::memcmp(p.dest_addr, f.dest_addr, 8)) << what;
                        EXPECT_EQ(0, std::memcmp(p.src_addr, f.src_addr, 8)) << what;
                        // Compared with the record after create, not with the request, because
                        // create may have changed the flag.
                        EXPECT_EQ(p.fcf.panid_compression, f.fcf.panid_compression) << what;
                        if (!supp) {
                            EXPECT_EQ(p.seq, 0x77) << what;
                        }
                    }
                }
            }
        }
    }
}

TEST(Codec, BroadcastAddressDependsOnTheMode)
{
    // Short mode looks at the first two bytes alone, so this is broadcast there. In long mode all
    // eight bytes count, and the zeros rule it out.
    uint8_t a[8] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(frame802154_is_broadcast_addr(FRAME802154_SHORTADDRMODE, a), 1);
    EXPECT_EQ(frame802154_is_broadcast_addr(FRAME802154_LONGADDRMODE, a), 0);
    std::memset(a, 0xFF, 8);
    EXPECT_EQ(frame802154_is_broadcast_addr(FRAME802154_LONGADDRMODE, a), 1);
    // A single differing bit in the last byte is enough to make a long address an ordinary one.
    a[7] = 0xFE;
    EXPECT_EQ(frame802154_is_broadcast_addr(FRAME802154_LONGADDRMODE, a), 0);
}

TEST(Codec, AckFrameOfVersion1CarriesNoPan)
{
    frame802154_fcf_t fcf = {};
    fcf.frame_type = FRAME802154_ACKFRAME;
    fcf.frame_version = 1;
    fcf.dest_addr_mode = 3;
    fcf.src_addr_mode = 3;
    // Starting from -1 shows that the function really writes both results instead of leaving them
    // untouched. Both address modes are set, so it is the acknowledgement type that rules the PANs
    // out.
    int src = -1;
    int dest = -1;
    frame802154_has_panid(&fcf, &src, &dest);
    EXPECT_EQ(src, 0);
    EXPECT_EQ(dest, 0);
    frame802154_has_panid(&fcf, nullptr, nullptr);  // null out-pointers are allowed
    EXPECT_EQ(frame802154_get_pan_id(), 0xABCD);
}

} // namespace
