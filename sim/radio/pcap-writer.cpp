#include "sim/radio/pcap-writer.h"

#include <pcap/pcap.h>

#include <stdexcept>

namespace sim::radio {

PcapWriter::PcapWriter(const std::string& path) {
    // Nanosecond stamps: virtual time has 72 MHz resolution.
    pcap_ = pcap_open_dead_with_tstamp_precision(kLinkTypeIeee802154WithFcs, 65535,
                                                 PCAP_TSTAMP_PRECISION_NANO);
    if (pcap_ == nullptr) {
        throw std::runtime_error("pcap: cannot open a capture handle");
    }
    dumper_ = pcap_dump_open(pcap_, path.c_str());
    if (dumper_ == nullptr) {
        const std::string error = pcap_geterr(pcap_);
        pcap_close(pcap_);
        throw std::runtime_error("cannot create " + path + ": " + error);
    }
}

PcapWriter::~PcapWriter() {
    pcap_dump_close(dumper_);
    pcap_close(pcap_);
}

void PcapWriter::write(Time at, std::span<const std::uint8_t> psdu, std::size_t captured) {
    pcap_pkthdr header{};
    const Time ns = at * 1000 / kCyclesPerUs;
    header.ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    header.ts.tv_usec = static_cast<suseconds_t>(ns % 1'000'000'000);  // nanoseconds in this format
    header.caplen = static_cast<bpf_u_int32>(std::min(captured, psdu.size()));
    header.len = static_cast<bpf_u_int32>(psdu.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, psdu.data());
    ++frames_;
}

void PcapWriter::flush() { pcap_dump_flush(dumper_); }

}  // namespace sim::radio
