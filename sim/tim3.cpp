#include "sim/tim3.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "sim/engine.h"

namespace sim {

void Tim3::reset() {
    cpu_.tim3_running = false;
    overflow_handler_ = nullptr;
    overflow_flag_ = false;
    for (rpl_sim_compare& ch : cpu_.compare) {
        ch = rpl_sim_compare{};
    }
    matched_ = 0;
    cpu_.unsynced = 0;
}

void Tim3::cancel_events() {
    node_.disarm(overflow_timer_);
    for (size_t i = 0; i < matches_.size(); ++i) {
        node_.disarm(matches_[i]);
        disarmed(i);
    }
    note_matches();
}

void Tim3::start() {
    cpu_.tim3_running = true;
    cpu_.tim3_start = cpu_.now;
    schedule_overflow();
}

uint16_t Tim3::count() const {
    if (!cpu_.tim3_running) {
        return 0;
    }
    return static_cast<uint16_t>(((cpu_.now - cpu_.tim3_start) / kTim3CyclesPerTick) & 0xFFFF);
}

uint16_t Tim3::read(bool polling) {
    if (polling && cpu_.tim3_running) {
        // Read after read with nothing in between: a polling loop. The count
        // cannot change before the next tick, so the loop's next useful read
        // is there (or right after an interrupt on the way).
        node_.advance_to(std::max(cpu_.now + Costs::kRegister, rpl_sim_tim3_next_tick(cpu_.tim3_start, cpu_.now)));
    } else {
        node_.charge_local(Costs::kRegister);
    }
    cpu_.last_was_timer = true;
    return count();
}

void Tim3::schedule_overflow() {
    const Time elapsed = std::max<Time>(0, std::max(cpu_.now, node_.engine().now()) - cpu_.tim3_start);
    const Time at = cpu_.tim3_start + (elapsed / kTim3Period + 1) * kTim3Period;
    node_.arm(overflow_timer_, at);
}

void Tim3::overflow() {
    schedule_overflow();
    if (overflow_handler_ != nullptr) {
        overflow_flag_ = true;
        node_.raise(Irq::Tim3);
    }
}

void Tim3::set_overflow(timer_handler_t handler, handler_arg_t arg) {
    node_.charge_local(Costs::kRegister);
    overflow_handler_ = handler;
    overflow_arg_ = arg;
}

void Tim3::set_compare(uint8_t channel, uint16_t value, timer_handler_t handler, handler_arg_t arg) {
    node_.charge_local(Costs::kRegister * 2);
    rpl_sim_compare& ch = this->channel(channel & 3);
    ch.flag = false;  // a new compare value clears the channel's old match
    ch.handler = handler;
    ch.arg = arg;
    ch.value = value;
    if (handler != nullptr && cpu_.tim3_running) {
        schedule_compare(channel & 3);  // moves the pending match, if any
    } else {
        node_.disarm(matches_[channel & 3]);
        disarmed(channel & 3);
        note_matches();
    }
}

Time Tim3::next_match(uint8_t channel) const {
    const Time base = std::max(cpu_.now, node_.engine().now());
    return rpl_sim_tim3_match_at(cpu_.tim3_start, base, cpu_.compare[channel].value);
}

void Tim3::schedule_compare(uint8_t channel) {
    node_.engine().arm_own(matches_[channel], next_match(channel), node_);
    armed(channel);
    note_matches();
}

void Tim3::note_matches() {
    first_match_ = std::min(std::min(match_at_[0], match_at_[1]), std::min(match_at_[2], match_at_[3]));
}

Time Tim3::unsynced_matches() const {
    Time first = kNever;
    for (unsigned bits = cpu_.unsynced; bits != 0; bits &= bits - 1) {
        const rpl_sim_compare& ch = cpu_.compare[std::countr_zero(bits)];
        if (ch.armed) {
            first = std::min(first, static_cast<Time>(ch.at));
        }
    }
    return first;
}

void Tim3::sync() {
    for (unsigned bits = std::exchange(cpu_.unsynced, 0); bits != 0; bits &= bits - 1) {
        const auto i = static_cast<size_t>(std::countr_zero(bits));
        const rpl_sim_compare& ch = channel(i);
        if (ch.armed) {
            node_.engine().arm_own_as(matches_[i], ch.at, ch.seq);
            match_at_[i] = ch.at;
        } else {
            node_.engine().disarm(matches_[i]);  // (mostly one that ran: nothing to do)
            disarmed(i);
        }
    }
    note_matches();
}

void Tim3::match(uint64_t channel) {
    rpl_sim_compare& ch = this->channel(channel);
    ch.flag = 1;
    matched_ |= static_cast<uint8_t>(1u << channel);
    disarmed(channel);  // this one ran
    note_matches();
    // The channel stays armed: it matches again after a full turn. A node
    // woken by the match runs straight after this event, and its handler
    // mostly sets the channel anew: the next match is then only noted in
    // the channel, with its place among the events of its time, as the
    // board layer notes one it sets, and enters the queue (if the handler
    // left it) when the engine takes the node's changes.
    if (node_.runs_after_event()) {
        ch.at = next_match(static_cast<uint8_t>(channel));
        ch.seq = (*node_.engine().sequence())++;
        ch.armed = 1;
        cpu_.unsynced |= static_cast<uint8_t>(1u << channel);
    } else {
        schedule_compare(static_cast<uint8_t>(channel));
    }
    node_.raise(Irq::Tim3);
}

void Tim3::service() {
    if (overflow_flag_) {
        overflow_flag_ = false;
        if (overflow_handler_ != nullptr) {
            overflow_handler_(overflow_arg_, 0);
        }
    }
    for (size_t i = 0; i < matches_.size(); ++i) {
        // A handler may set this channel or another, and a match may come
        // while it runs (matched_ and cpu_.compare are read afresh each time).
        const auto bit = static_cast<uint8_t>(1u << i);
        if ((matched_ >> i) == 0) {
            break;  // no later channel matched, and no handler runs after this to make one
        }
        if ((matched_ & bit) == 0) {
            continue;
        }
        matched_ &= static_cast<uint8_t>(~bit);
        rpl_sim_compare& ch = channel(i);
        if (ch.flag) {
            ch.flag = 0;
            if (ch.handler != nullptr) {
                ch.handler(ch.arg, ch.value);
            }
        }
    }
}

}  // namespace sim
