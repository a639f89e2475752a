#include "sim/nvic.h"

#include <algorithm>

namespace sim {

void Nvic::reset() {
    priority_.fill(0);
    cpu_.pending = 0;
    active_group_ = kThreadMode;
    posted_.clear();
}

void Nvic::run_completions(Irq line) {
    // A handler may post again (on this line or another): take one at a time.
    for (;;) {
        auto it = std::find_if(posted_.begin(), posted_.end(), [line](const Posted& p) { return p.line == line; });
        if (it == posted_.end()) {
            return;
        }
        const Posted p = *it;
        posted_.erase(it);
        p.handler(p.arg);
    }
}

}  // namespace sim
