/*
 * Writes a CSV line for each receiver outcome that the medium reports for a finished frame.
 * frame_done() works out the parts the frame's lines share, asks the medium for the power and the
 * worst interference at each receiver, and builds the line in a fixed stack buffer before handing
 * it to stdio. The medium and the list of names are held by reference, so both must outlive the
 * log.
 */
#include "sim/radio/radio-log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <stdexcept>

namespace sim::radio {

namespace {

constexpr unsigned kFcfSequenceSuppressed = 0x0100;  // frame control, 802.15.4-2015

}  // namespace

// The type is the low three bits of the first byte, so the eight entries cover any index: 0x41 & 7
// is 1, "data".
const char* frame_type(const std::vector<std::uint8_t>& psdu) {
    if (psdu.empty()) {
        return "empty";
    }
    static const char* const kTypes[8] = {"beacon", "data", "ack", "command", "reserved", "multipurpose",
                                          "fragment", "extended"};
    return kTypes[psdu[0] & 0x07];
}

// The frame control field is little-endian: bytes 0x41 0x88 make 0x8841, where the suppression bit
// 0x0100 is clear, so the third byte is the number. The length test comes first because all three
// bytes are read.
int frame_sequence(const std::vector<std::uint8_t>& psdu) {
    if (psdu.size() < 3 || ((psdu[0] | psdu[1] << 8) & kFcfSequenceSuppressed)) {
        return -1;
    }
    return psdu[2];
}

// The columns must stay in step with the order in which frame_done() appends its fields.
const char* RadioLog::header() {
    return "frame,time,sender,receiver,channel,type,seq,length,rx_power_dbm,sinr_db,outcome,detail,other_frame\n";
}

RadioLog::RadioLog(const std::string& path, Medium& medium, const std::vector<std::string>& names)
    : file_(std::fopen(path.c_str(), "w")), medium_(medium), names_(names) {
    if (file_ == nullptr) {
        // Throwing here means the destructor does not run, so it does not get to close a null
        // file.
        throw std::runtime_error("cannot create " + path);
    }
    std::fputs(header(), file_);
}

RadioLog::~RadioLog() { std::fclose(file_); }

// Returns a reference, hence the static fallback. It is looked up per line because names are added
// while nodes are made.
const std::string& RadioLog::name(int slot) const {
    static const std::string unknown = "?";
    return slot >= 0 && static_cast<std::size_t>(slot) < names_.size() ? names_[slot] : unknown;
}

namespace {

// Appends to a line without the cost of printf: the log is written for
// every frame at every receiver.
class Line {
public:
    // Text beyond the buffer's end is cut off, not written past it.
    Line& text(std::string_view t) {
        const size_t n = std::min(t.size(), static_cast<size_t>(end_ - at_));
        std::memcpy(at_, t.data(), n);
        at_ += n;
        return *this;
    }
    Line& integer(std::uint64_t v) {
        at_ = std::to_chars(at_, end_, v).ptr;
        return *this;
    }
    Line& tenth(double v) {  // one decimal, without "-0.0"
        if (!std::isfinite(v) || std::fabs(v) > 1e15) {
            return text(v < 0 ? "-inf" : "inf");
        }
        // Working in whole tenths turns -0.04 into 0, hence "0.0". The sign is written apart
        // because the integer part loses it: -0.3 is -3 tenths, and 3 / 10 is 0. The 1e15 limit
        // above keeps the product within a long long.
        const long long tenths = std::llround(v * 10.0);
        if (tenths < 0) {
            text("-");
        }
        const unsigned long long a = static_cast<unsigned long long>(tenths < 0 ? -tenths : tenths);
        integer(a / 10).text(".");
        const char digit = static_cast<char>('0' + a % 10);
        return text(std::string_view(&digit, 1));
    }
    Line& comma() { return text(","); }
    void write(std::FILE* f) {
        text("\n");
        std::fwrite(buf_, 1, static_cast<size_t>(at_ - buf_), f);
    }

private:
    // at_ and end_ point into this object's own buffer, so a copied Line would write into the
    // original's.
    char buf_[512];
    char* at_ = buf_;
    char* end_ = buf_ + sizeof buf_;
};

}  // namespace

void RadioLog::frame_done(const Transmission& tx, std::uint64_t number, const std::vector<FrameOutcome>& outcomes) {
    // The part every line of this frame shares: number, time, sender.
    char micro[8];
    // Splits the start into seconds and six padded digits: at 72 cycles per microsecond, 108000036
    // cycles is 1 s and 36000036 left over, giving "1.500000", rounded down.
    std::snprintf(micro, sizeof micro, "%06lld", static_cast<long long>((tx.start % (kCyclesPerUs * 1'000'000)) / kCyclesPerUs));
    const std::uint64_t sec = static_cast<std::uint64_t>(tx.start / (kCyclesPerUs * 1'000'000));
    const int seq = frame_sequence(tx.psdu);
    for (const FrameOutcome& o : outcomes) {
        const Medium::Worst w = medium_.worst_interference(tx, o.rx, tx.start, tx.cut);
        const char* outcome = to_string(o.outcome);
        std::uint64_t other = o.other;
        // This outcome alone is refined into two names; the others keep the medium's own name and
        // other frame.
        if (o.outcome == Outcome::SinrTooLow) {
            // Interference that outweighed the noise at the worst instant is
            // a collision with the strongest frame then; otherwise the noise.
            const bool collision = w.interference_mw > dbm_to_mw(medium_.config().noise_floor_dbm);
            outcome = collision ? "collision" : "lost_to_noise";
            other = collision ? w.strongest : 0;
        }
        const std::uint64_t other_number = other != 0 ? medium_.capture_number(other) : 0;
        Line line;
        line.integer(number).comma().integer(sec).text(".").text(micro).comma();
        line.text(name(tx.sender)).comma().text(name(o.rx)).comma();
        line.integer(static_cast<std::uint64_t>(tx.channel)).comma().text(frame_type(tx.psdu)).comma();
        // Without a sequence number the field stays empty, but its comma is still written so that
        // later columns do not shift.
        if (seq >= 0) {
            line.integer(static_cast<std::uint64_t>(seq));
        }
        // The low seven bits of the PHR are the frame length.
        line.comma().integer(tx.phr & 0x7Fu).comma();
        line.tenth(medium_.rx_power_dbm(tx, o.rx)).comma().tenth(w.sinr_db).comma();
        line.text(outcome).comma().text(to_string(o.detail)).comma();
        if (other_number != 0) {
            line.integer(other_number);
        }
        line.write(file_);
        ++lines_;
    }
}

void RadioLog::flush() { std::fflush(file_); }

}  // namespace sim::radio
