// DIR/radio.pcap: every frame put on the air, as IEEE 802.15.4 with its FCS
// (link type 195), stamped with the virtual time of its first symbol.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sim/radio/phy.h"

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace sim::radio {

class PcapWriter {
public:
    static constexpr int kLinkTypeIeee802154WithFcs = 195;

    // Throws std::runtime_error when the file cannot be created.
    explicit PcapWriter(const std::string& path);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // A frame of psdu.size() bytes of which the first `captured` went on air.
    void write(Time at, std::span<const std::uint8_t> psdu, std::size_t captured);
    void flush();
    std::uint64_t frames() const { return frames_; }

private:
    pcap_t* pcap_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
    std::uint64_t frames_ = 0;
};

}  // namespace sim::radio
