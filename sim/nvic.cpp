#include "sim/nvic.h"

namespace sim {

void Nvic::reset() {
    priority_.fill(0);
    cpu_.pending = 0;
    active_group_ = kThreadMode;
    for (auto& q : completions_) {
        q.clear();
    }
}

void Nvic::run_completions(Irq line) {
    auto& q = completions_[static_cast<size_t>(line)];
    while (!q.empty()) {
        const Completion c = q.front();
        q.pop_front();
        c.handler(c.arg);
    }
}

}  // namespace sim
