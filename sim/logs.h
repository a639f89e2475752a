// serial.log and events.log: one line per console line or node event,
// "<seconds>.<microseconds>;<node>;<text>", in time order.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/engine.h"

namespace sim {

// What happened to the nodes in a run, counted from the typed events.
struct EventCounts {
    std::array<uint64_t, 3> resets{};  // by ResetReason
    uint64_t boots = 0;                // power-ons from off (the first boots included)
    uint64_t power_offs = 0;
    uint64_t faults = 0;
    uint64_t resets_total() const { return resets[0] + resets[1] + resets[2]; }
};

// Nodes run slightly ahead of each other, so lines are held until
// flush(t), which writes those up to t: after run_until(t) no earlier line
// can come.
class LogWriter final : public Observer {
public:
    struct Options {
        bool leds = false;  // LED changes in events.log
    };
    LogWriter(const std::string& out_dir, Options options);
    ~LogWriter() override;
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    void console_line(const Node& node, Time at, std::string_view line) override;
    void node_event(const Node& node, Time at, const NodeEvent& event) override;
    uint64_t lines() const { return lines_; }
    const EventCounts& counts() const { return counts_; }
    void flush(Time upto = kNever);

private:
    struct Entry {
        Time at;
        size_t node;
        uint64_t seq;
        std::string text;
        bool operator<(const Entry& o) const {
            return at != o.at ? at < o.at : node != o.node ? node < o.node : seq < o.seq;
        }
    };
    void note_name(const Node& node);
    void write(std::FILE* f, std::vector<Entry>& pending, Time upto);

    Options options_;
    std::vector<Entry> serial_pending_;
    std::vector<Entry> events_pending_;
    uint64_t seq_ = 0;
    std::vector<std::string> names_;
    std::FILE* serial_ = nullptr;
    std::FILE* events_ = nullptr;
    uint64_t lines_ = 0;
    EventCounts counts_;
};

}  // namespace sim
