// What the engine reports during a test run: console lines and node events,
// the events both typed and as events.log writes them.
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
    void node_event(const Node& n, Time at, const NodeEvent& event) override {
        events.push_back({at, n.name(), describe(event)});
        typed.push_back({at, n.name(), event});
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
    // How many events of type E a node had.
    template <typename E>
    int count(const std::string& node) const {
        int n = 0;
        for (const Event& e : typed) {
            n += e.node == node && std::holds_alternative<E>(e.event);
        }
        return n;
    }
    struct Event {
        Time at;
        std::string node;
        NodeEvent event;
    };
    std::vector<Line> lines;
    std::vector<Line> events;  // as events.log writes them
    std::vector<Event> typed;
};

} // namespace sim::test
