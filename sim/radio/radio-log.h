// DIR/radio.csv: one line per frame and receiver it reached above the
// sensitivity floor, in capture order: when it started, who sent it and who
// heard it, its type, sequence number and length, its power and SINR there,
// and the outcome with the reason.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sim/radio/medium.h"

namespace sim::radio {

class RadioLog final : public FrameLog {
public:
    // names[slot]: each medium slot's node name (the vector may grow as
    // nodes are made). Throws std::runtime_error if the file cannot be created.
    RadioLog(const std::string& path, Medium& medium, const std::vector<std::string>& names);
    ~RadioLog() override;
    RadioLog(const RadioLog&) = delete;
    RadioLog& operator=(const RadioLog&) = delete;

    void frame_done(const Transmission& tx, std::uint64_t number, const std::vector<FrameOutcome>& outcomes) override;
    void flush();
    std::uint64_t lines() const { return lines_; }

    static const char* header();

private:
    const std::string& name(int slot) const;

    std::FILE* file_;
    Medium& medium_;
    const std::vector<std::string>& names_;
    std::uint64_t lines_ = 0;
};

// The frame's IEEE 802.15.4 type ("data", "ack", ...) and sequence number
// (-1 if it has none), from its first bytes.
const char* frame_type(const std::vector<std::uint8_t>& psdu);
int frame_sequence(const std::vector<std::uint8_t>& psdu);

}  // namespace sim::radio
