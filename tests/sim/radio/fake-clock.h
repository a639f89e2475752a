// A plain scheduler for the radio models' tests: events in (time, order) order.
#pragma once

#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

#include "sim/radio/event-clock.h"

namespace sim::radio::testing {

class FakeClock final : public EventClock {
public:
    Time now() const override { return now_; }
    EventToken schedule(Time at, std::function<void()> handler) override {
        const EventToken token = next_token_++;
        const Key key{std::max(at, now_), token};
        queue_.emplace(key, std::move(handler));
        keys_.emplace(token, key);
        return token;
    }
    void cancel(EventToken token) override {
        if (auto it = keys_.find(token); it != keys_.end()) {
            queue_.erase(it->second);
            keys_.erase(it);
        }
    }
    // Runs every event up to and including time t, then stands at t.
    void run_until(Time t) {
        while (!queue_.empty() && queue_.begin()->first.first <= t) {
            auto node = queue_.extract(queue_.begin());
            keys_.erase(node.key().second);
            now_ = node.key().first;
            node.mapped()();
        }
        now_ = std::max(now_, t);
    }
    void advance(Time d) { run_until(now_ + d); }
    std::size_t pending() const { return queue_.size(); }

private:
    using Key = std::pair<Time, EventToken>;
    Time now_ = 0;
    EventToken next_token_ = 1;
    std::map<Key, std::function<void()>> queue_;
    std::unordered_map<EventToken, Key> keys_;
};

}  // namespace sim::radio::testing
