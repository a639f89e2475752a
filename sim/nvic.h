// The nested vectored interrupt controller: priorities per line, the lines
// pending (kept in the CPU state shared with the image), the priority group
// being served, and the completions posted on the DMA and I2C lines.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/api/handler.h"
#include "board/sim/sim-abi.h"

namespace sim {

// NVIC lines of the board, in exception-number order (ties in priority go
// to the lower one). The first four follow nvic_irq_line_t of board/api.
enum class Irq : uint8_t { Tim3, Usart1, Exti4, Exti9_5, Dma1, I2c1, SysTick, Count };
constexpr size_t kIrqCount = static_cast<size_t>(Irq::Count);

constexpr unsigned bit(Irq line) { return 1u << static_cast<unsigned>(line); }

// Priority the board kit gives to the lines it sets up; firmware may change it.
constexpr uint8_t kKitDefaultPriority = 0x80;

class Nvic {
public:
    // The group of thread mode: below every priority.
    static constexpr unsigned kThreadMode = 0x100;

    explicit Nvic(rpl_sim_cpu& cpu) : cpu_(cpu) {}

    // Every line at priority 0, nothing pending, active or posted.
    void reset();
    void set_all_priorities(uint8_t priority) { priority_.fill(priority); }
    void set_priority(uint8_t line, uint8_t priority) {
        if (line < kIrqCount) {
            priority_[line] = priority;
        }
    }

    void set_pending(Irq line) { cpu_.pending |= bit(line); }
    bool pending(Irq line) const { return (cpu_.pending & bit(line)) != 0; }

    // The pending line that preempts what runs now (the highest priority,
    // ties to the lower line), or -1.
    int preempting() const {
        int best = -1;
        unsigned best_group = active_group_;
        for (uint32_t bits = cpu_.pending; bits != 0; bits &= bits - 1) {
            const auto i = static_cast<unsigned>(std::countr_zero(bits));
            if ((priority_[i] & 0xF0u) < best_group) {
                best = static_cast<int>(i);
                best_group = priority_[i] & 0xF0u;
            }
        }
        return best;
    }
    // Exception entry for line: no longer pending, its group active. Returns
    // the group to go back to at exception return.
    unsigned enter(unsigned line) {
        cpu_.pending &= ~(1u << line);
        ++taken_;
        const unsigned saved = active_group_;
        active_group_ = priority_[line] & 0xF0u;
        return saved;
    }
    void leave(unsigned saved) { active_group_ = saved; }
    uint64_t taken() const { return taken_; }

    // A firmware handler to run on the line (DMA done, I2C read done).
    void post(Irq line, handler_t handler, handler_arg_t arg) { posted_.push_back(Posted{line, handler, arg}); }
    // Runs what was posted on line, in order.
    void run_completions(Irq line);

private:
    struct Posted {
        Irq line;
        handler_t handler;
        handler_arg_t arg;
    };

    rpl_sim_cpu& cpu_;
    std::array<uint8_t, kIrqCount> priority_{};
    unsigned active_group_ = kThreadMode;
    uint64_t taken_ = 0;
    std::vector<Posted> posted_;  // in the order posted
};

}  // namespace sim
