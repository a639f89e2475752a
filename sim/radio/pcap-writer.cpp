/*
 * Turns each transmission into one pcap record: a TAP header of TLVs, then the PSDU bytes that
 * went on air. A record is built in a fixed buffer on the stack, where the TLVs must go in before
 * the frame bytes, since appending those fixes the header length. The finished buffer goes to
 * libpcap's dumper, which the writer holds open from construction to destruction.
 */
#include "sim/radio/pcap-writer.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "sim/radio/medium.h"

namespace sim::radio {
namespace {

// Multiplies before dividing to keep the fraction of a microsecond: 1 cycle gives 13 ns (rounded
// down), 1152 cycles give 16000.
constexpr std::uint64_t to_ns(Time t) { return static_cast<std::uint64_t>(t) * 1000 / kCyclesPerUs; }

// A record: the TAP header (little-endian fields, TLVs padded to 4 bytes)
// and the frame behind it.
class TapRecord {
public:
    TapRecord() { put(0), put(0), put(0), put(0); }  // version 0, reserved, length (set by frame)
    void tlv(std::uint16_t type, std::span<const std::uint8_t> value) {
        put16(type);
        // The length field counts the value without its padding, so a 3-byte value says 3 yet
        // takes 4 bytes.
        put16(static_cast<std::uint16_t>(value.size()));
        for (std::uint8_t b : value) {
            put(b);
        }
        while (size_ % 4 != 0) {
            put(0);
        }
    }
    void tlv64(std::uint16_t type, std::uint64_t v) {
        std::array<std::uint8_t, 8> b;
        for (int i = 0; i < 8; ++i) {
            b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        tlv(type, b);
    }
    // Ends the header and appends the frame's bytes; returns the header's length.
    std::size_t frame(std::span<const std::uint8_t> psdu) {
        const std::size_t header = size_;
        // Fills in the length the constructor left at zero; a TLV added after this would not be
        // counted.
        bytes_[2] = static_cast<std::uint8_t>(header);
        bytes_[3] = static_cast<std::uint8_t>(header >> 8);
        const std::size_t n = std::min(psdu.size(), bytes_.size() - size_);
        std::memcpy(bytes_.data() + size_, psdu.data(), n);
        size_ += n;
        return header;
    }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return size_; }

private:
    void put(std::uint8_t b) {
        if (size_ < bytes_.size()) {
            bytes_[size_++] = b;
        }
    }
    void put16(std::uint16_t v) {
        put(static_cast<std::uint8_t>(v));
        put(static_cast<std::uint8_t>(v >> 8));
    }
    // The largest header written here is 52 bytes (4 fixed, three TLVs of 8, two of 12), so 64
    // leaves room for a full PSDU.
    std::array<std::uint8_t, 64 + kMaxPsduLength> bytes_{};
    std::size_t size_ = 0;
};

}  // namespace

PcapWriter::PcapWriter(const std::string& path) {
    // Nanosecond stamps: virtual time has 72 MHz resolution.
    pcap_ = pcap_open_dead_with_tstamp_precision(kLinkTypeIeee802154Tap, 65535, PCAP_TSTAMP_PRECISION_NANO);
    if (pcap_ == nullptr) {
        throw std::runtime_error("pcap: cannot open a capture handle");
    }
    dumper_ = pcap_dump_open(pcap_, path.c_str());
    if (dumper_ == nullptr) {
        // Copied before the close, because the message lives inside the handle; the destructor
        // does not run when the constructor throws.
        const std::string error = pcap_geterr(pcap_);
        pcap_close(pcap_);
        throw std::runtime_error("cannot create " + path + ": " + error);
    }
}

PcapWriter::~PcapWriter() {
    pcap_dump_close(dumper_);
    pcap_close(pcap_);
}

void PcapWriter::write(const Transmission& tx, std::size_t captured, std::optional<double> rss_dbm) {
    TapRecord record;
    const std::uint8_t fcs[] = {kFcs16};
    record.tlv(kTlvFcsType, fcs);
    if (rss_dbm) {
        const float rss = static_cast<float>(*rss_dbm);
        std::uint32_t bits;
        // Takes the float's bit pattern, which the shifts then store low byte first on any host.
        std::memcpy(&bits, &rss, sizeof bits);
        const std::uint8_t value[] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                      static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
        record.tlv(kTlvRss, value);
    }
    const std::uint8_t channel[] = {static_cast<std::uint8_t>(tx.channel), static_cast<std::uint8_t>(tx.channel >> 8),
                                    0};  // channel page 0
    record.tlv(kTlvChannelAssignment, channel);
    record.tlv64(kTlvStartOfFrame, to_ns(tx.start));
    record.tlv64(kTlvEndOfFrame, to_ns(tx.cut));
    const std::size_t header =
        record.frame(std::span<const std::uint8_t>(tx.psdu).first(std::min(captured, tx.psdu.size())));

    pcap_pkthdr h{};
    const std::uint64_t ns = to_ns(tx.start);
    h.ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    h.ts.tv_usec = static_cast<suseconds_t>(ns % 1'000'000'000);  // nanoseconds in this format
    h.caplen = static_cast<bpf_u_int32>(record.size());
    // Differs from caplen when the frame was cut short: 12 of 20 bytes sent behind a 44-byte
    // header give caplen 56 and len 64.
    h.len = static_cast<bpf_u_int32>(header + tx.psdu.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, const_cast<u_char*>(record.data()));
    ++frames_;
}

void PcapWriter::flush() { pcap_dump_flush(dumper_); }

}  // namespace sim::radio
