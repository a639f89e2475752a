// DIR/radio.pcap: every frame put on the air, as IEEE 802.15.4 behind the
// 802.15.4 TAP header (link type 283) that carries its channel and when it
// started and left the air (and, in a receiver's capture, the power it was
// received with); stamped with the virtual time of its first symbol, in
// nanoseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/radio/phy.h"

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace sim::radio {

struct Transmission;

class PcapWriter {
public:
    static constexpr int kLinkTypeIeee802154Tap = 283;
    // TLV types of the 802.15.4 TAP header.
    static constexpr std::uint16_t kTlvFcsType = 0;
    static constexpr std::uint16_t kTlvRss = 1;
    static constexpr std::uint16_t kTlvChannelAssignment = 3;
    static constexpr std::uint16_t kTlvStartOfFrame = 5;
    static constexpr std::uint16_t kTlvEndOfFrame = 6;
    static constexpr std::uint8_t kFcs16 = 1;

    // Throws std::runtime_error when the file cannot be created.
    explicit PcapWriter(const std::string& path);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // A frame of which the first `captured` bytes of its PSDU went on air;
    // with rss_dbm, the power it was received with (a receiver's capture).
    void write(const Transmission& tx, std::size_t captured, std::optional<double> rss_dbm = std::nullopt);
    void flush();
    std::uint64_t frames() const { return frames_; }

private:
    pcap_t* pcap_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
    std::uint64_t frames_ = 0;
};

}  // namespace sim::radio
