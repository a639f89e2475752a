// What the engine reports during a test run: console lines and node events.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/engine.h"

namespace sim::test {

struct Line {
    Time at;
    std::string node;
    std::string text;
};

class Recorder : public Observer {
public:
    void console_line(const Node& n, Time at, std::string_view line) override {
        lines.push_back({at, n.name(), std::string(line)});
    }
    void node_event(const Node& n, Time at, std::string_view text) override {
        events.push_back({at, n.name(), std::string(text)});
    }
    // The first console line of node that starts with prefix, or null.
    const Line* find_line(const std::string& node, const std::string& prefix) const {
        for (const Line& l : lines) {
            if (l.node == node && l.text.starts_with(prefix)) {
                return &l;
            }
        }
        return nullptr;
    }
    std::vector<Line> lines;
    std::vector<Line> events;
};

} // namespace sim::test
