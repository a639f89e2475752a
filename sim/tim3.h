// TIM3, the soft-timer hardware timer: a free-running 16-bit count at
// 32768 Hz with an overflow interrupt and four compare channels. Its start
// time, whether it runs and the compare channels are kept in the CPU state
// shared with the image, whose board layer reads the count and sets a
// channel itself when it can (sync() then takes the channel's match into
// the event queue).
#pragma once

#include <array>
#include <cstdint>

#include "board/api/timer.h"
#include "board/sim/sim-abi.h"
#include "sim/event-queue.h"
#include "sim/time.h"

namespace sim {

class Node;

// The bus clock divided by (72 MHz / 32768) rounded down.
constexpr Time kTim3CyclesPerTick = kCpuHz / 32768;   // 2197
static_assert(kTim3CyclesPerTick == RPL_SIM_TIM3_CYCLES_PER_TICK);
constexpr Time kTim3Period = kTim3CyclesPerTick * 65536;

class Tim3 {
public:
    Tim3(Node& node, rpl_sim_cpu& cpu) : node_(node), cpu_(cpu) {
        for (size_t i = 0; i < matches_.size(); ++i) {
            matches_[i].set_handler(Callback::to<&Tim3::match>(this, i));
        }
    }

    void reset();          // stopped, no handlers, no matches
    void cancel_events();
    void start();          // counts from the node's clock on (bring-up)
    uint16_t count() const;  // at the node's clock

    // Board calls. A read right after another read is a polling loop.
    uint16_t read(bool polling);
    void set_overflow(timer_handler_t handler, handler_arg_t arg);
    void set_compare(uint8_t channel, uint16_t value, timer_handler_t handler, handler_arg_t arg);

    void service();        // the interrupt: overflow, then the channels that matched
    // Takes the matches the board layer armed or disarmed into the queue.
    void sync();
    // The earliest match noted in the channels and not yet in the queue.
    Time unsynced_matches() const;
    // The earliest match in the queue. The matches are kept out of the
    // node's group of events (Engine::arm_own): this is their part of it.
    Time next_match_event() const { return first_match_; }

private:
    rpl_sim_compare& channel(size_t i) { return cpu_.compare[i]; }

    Time next_match(uint8_t channel) const;
    void schedule_overflow();
    void overflow();
    void schedule_compare(uint8_t channel);
    void match(uint64_t channel);

    void note_matches();
    void armed(size_t channel) { match_at_[channel] = matches_[channel].at(); }
    void disarmed(size_t channel) { match_at_[channel] = kNever; }

    // What a match, the interrupt and the node's horizon read, in one line.
    Node& node_;
    rpl_sim_cpu& cpu_;
    Time first_match_ = kNever;                 // the earliest match armed
    // When each channel's is due (kNever: not armed), beside first_match_:
    // keeping it reads no timer.
    std::array<Time, 4> match_at_{kNever, kNever, kNever, kNever};
    // Bit i: channel i matched since service() last looked at it (its flag
    // may have been cleared since), so that service() reads no other channel.
    uint8_t matched_ = 0;
    bool overflow_flag_ = false;
    std::array<EventQueue::Timer, 4> matches_;  // of the compare channels
    timer_handler_t overflow_handler_ = nullptr;
    handler_arg_t overflow_arg_ = nullptr;
    EventQueue::Timer overflow_timer_{Callback::to<&Tim3::overflow>(this)};
};

}  // namespace sim
