/*
 * Holds console lines and node events in memory and writes them to two text files in time order.
 * Arriving lines and events become entries in one of two pending lists; flush passes both lists to
 * write, which prints the entries that are due and keeps the rest. One sequence counter numbers
 * the entries of both lists, and names are stored on arrival because an entry carries just the
 * node's index.
 */
#include "sim/logs.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace sim {

LogWriter::LogWriter(const std::string& out_dir, Options options) : options_(options) {
    fs::create_directories(out_dir);
    const std::string serial = (fs::path(out_dir) / "serial.log").string();
    const std::string events = (fs::path(out_dir) / "events.log").string();
    serial_ = std::fopen(serial.c_str(), "w");
    events_ = std::fopen(events.c_str(), "w");
    if (serial_ == nullptr || events_ == nullptr) {
        // A constructor that throws gets no destructor call, so whichever file did open is closed
        // here.
        if (serial_) std::fclose(serial_);
        if (events_) std::fclose(events_);
        throw std::runtime_error("cannot write logs in " + out_dir);
    }
}

LogWriter::~LogWriter() {
    flush();
    std::fclose(serial_);
    std::fclose(events_);
}

void LogWriter::write(std::FILE* f, std::vector<Entry>& pending, Time upto) {
    // Sorting makes the due entries a prefix: with times 5, 9 and 12 pending and upto 9, two are
    // printed and erased and 12 stays.
    std::sort(pending.begin(), pending.end());
    size_t n = 0;
    for (; n < pending.size() && pending[n].at <= upto; ++n) {
        const Entry& e = pending[n];
        std::fprintf(f, "%s;%s;%s\n", format_time(e.at).c_str(), names_[e.node].c_str(), e.text.c_str());
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    std::fflush(f);
}

void LogWriter::flush(Time upto) {
    write(serial_, serial_pending_, upto);
    write(events_, events_pending_, upto);
}

void LogWriter::note_name(const Node& node) {
    if (names_.size() <= node.index()) {
        names_.resize(node.index() + 1);
    }
    if (names_[node.index()].empty()) {
        names_[node.index()] = node.name();
    }
}

void LogWriter::console_line(const Node& node, Time at, std::string_view line) {
    note_name(node);
    serial_pending_.push_back(Entry{at, node.index(), seq_++, std::string(line)});
    ++lines_;
}

void LogWriter::node_event(const Node& node, Time at, const NodeEvent& event) {
    if (const auto* reset = std::get_if<event::Reset>(&event)) {
        ++counts_.resets[static_cast<size_t>(reset->reason)];
    } else if (std::holds_alternative<event::Boot>(event)) {
        ++counts_.boots;
    } else if (std::holds_alternative<event::PowerOff>(event)) {
        ++counts_.power_offs;
    } else if (std::holds_alternative<event::Fault>(event)) {
        ++counts_.faults;
    } else if (std::holds_alternative<event::Led>(event) && !options_.leds) {
        // Returns before a sequence number is taken or an entry is made.
        return;
    }
    note_name(node);
    events_pending_.push_back(Entry{at, node.index(), seq_++, describe(event)});
}

}  // namespace sim
