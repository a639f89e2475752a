// IEEE 802.15.4 2.4 GHz O-QPSK PHY facts shared by the chip model and the
// radio medium: time base, byte timing on air, power conversions.
#pragma once

#include <cmath>
#include <cstdint>

namespace sim::radio {

// Virtual time: a count of the node's 72 MHz CPU cycles.
using Time = std::int64_t;
constexpr Time kCyclesPerUs = 72;
constexpr Time usec(std::int64_t n) { return n * kCyclesPerUs; }

// 250 kb/s: one symbol (4 bits) is 16 us, one byte 32 us.
constexpr Time kSymbolTime = usec(16);
constexpr Time kByteTime = usec(32);

// Synchronisation header (preamble + SFD) and the PHY header (length byte).
constexpr int kPreambleBytes = 4;
constexpr int kSfdBytes = 1;
constexpr int kPhrBytes = 1;
constexpr int kHeaderBytes = kPreambleBytes + kSfdBytes + kPhrBytes;
constexpr unsigned kMaxPsduLength = 127;
constexpr unsigned kFcsLength = 2;

// Offsets from the first preamble symbol on air.
constexpr Time kPhrEndOffset = kHeaderBytes * kByteTime;  // RX_START is raised here
constexpr Time airtime(unsigned psdu_length) {              // TRX_END is raised here
    return (kHeaderBytes + static_cast<Time>(psdu_length)) * kByteTime;
}
constexpr Time kMaxAirtime = airtime(kMaxPsduLength);

// Channels 11..26 of the 2.4 GHz band.
constexpr int kFirstChannel = 11;
constexpr int kLastChannel = 26;

// The weakest frame a receiver detects at all (AT86RF231, RX_PDT_LEVEL 0).
constexpr double kSensitivityFloorDbm = -101.0;

inline double dbm_to_mw(double dbm) { return std::pow(10.0, dbm / 10.0); }
inline double mw_to_dbm(double mw) { return mw > 0.0 ? 10.0 * std::log10(mw) : -1000.0; }

}  // namespace sim::radio
