// Interrupt lines and priorities, the system tick, and the external
// interrupt lines of the radio and the sensors.
#include "board/api/nvic.h"

#include "board/m3/m3.h"

namespace m3 {

void irq_line_enable(irqn line) { mmio(nvic_regs::iser + 4 * (line / 32)) = bit(line % 32); }
void irq_line_disable(irqn line) { mmio(nvic_regs::icer + 4 * (line / 32)) = bit(line % 32); }

void irq_line_priority(irqn line, uint8_t priority) {
    // IPR is byte-addressable: one byte per line.
    *reinterpret_cast<volatile uint8_t*>(nvic_regs::ipr + line) = priority;
}

namespace {

// Handler and argument are stored together under an irq_guard, so a dispatch cannot see one
// without the other.
struct exti_slot {
    handler_t handler;
    handler_arg_t arg;
};
// EXTI lines 0 to 15, one pin each.
exti_slot exti_slots[16];

handler_t systick_handler;
handler_arg_t systick_arg;

irqn exti_irq(unsigned line) {
    if (line == 0) {
        return IRQ_EXTI0;
    }
    if (line == 2) {
        return IRQ_EXTI2;
    }
    if (line == 4) {
        return IRQ_EXTI4;
    }
    return IRQ_EXTI15_10; // the board uses no other line
}

// Serves a range because several lines can share one vector. Pending bits are read once on entry,
// and lower lines are handled first.
void exti_dispatch(unsigned first, unsigned last) {
    const uint32_t pending = mmio(exti::pr);
    for (unsigned line = first; line <= last; ++line) {
        if (pending & bit(line)) {
            // Cleared before the handler runs, so an edge arriving during the handler sets the bit
            // again and is served by another interrupt instead of being lost.
            mmio(exti::pr) = bit(line); // cleared by writing 1
            const exti_slot& s = exti_slots[line];
            if (s.handler != nullptr) {
                s.handler(s.arg);
            }
        }
    }
}

} // namespace

// Ports share a line by pin number, so attaching a second pin with the same number replaces the
// first. The interrupt mask is left alone; exti_unmask must still open the line.
void exti_attach(pin p, handler_t handler, handler_arg_t arg) {
    const unsigned line = p.number;
    {
        irq_guard guard;
        exti_slots[line] = {handler, arg};
        // Each register holds four lines of four bits, the value being the port: for PB12 it is
        // the fourth register, shift 0, value 1.
        const uint32_t cr = afio::exticr1 + 4 * (line / 4);
        const unsigned shift = 4 * (line % 4);
        mmio(cr) = (mmio(cr) & ~(0xFu << shift)) | (uint32_t{p.port} << shift);
        mmio(exti::rtsr) = mmio(exti::rtsr) | bit(line);
        mmio(exti::ftsr) = mmio(exti::ftsr) & ~bit(line);
    }
    irq_line_enable(exti_irq(line));
}

void exti_unmask(pin p, bool on) {
    const unsigned line = p.number;
    irq_guard guard;
    if (on) {
        mmio(exti::imr) = mmio(exti::imr) | bit(line);
    } else {
        // Masked first, then the pending bit is dropped, so that an old edge does not fire when
        // the line is opened again.
        mmio(exti::imr) = mmio(exti::imr) & ~bit(line);
        mmio(exti::pr) = bit(line);
    }
}

} // namespace m3

using namespace m3;

void nvic_enable_systick(uint32_t freq_hz, handler_t handler, handler_arg_t arg) {
    // A rate the counter cannot produce leaves any tick already running untouched.
    if (!clock_math::systick_rate_valid(clk.hclk_hz, freq_hz)) {
        return;
    }
    // Stopped before the handler and argument change, so no new tick is raised between the two
    // writes.
    mmio(systick::ctrl) = 0;
    systick_handler = handler;
    systick_arg = arg;
    mmio(systick::load) = clock_math::systick_load(clk.hclk_hz, freq_hz);
    // Any write clears the counter, which makes the first period a full one.
    mmio(systick::val) = 0;
    mmio(systick::ctrl) = systick::ctrl_clksource_cpu | systick::ctrl_tickint | systick::ctrl_enable;
}

void nvic_set_priority(nvic_irq_line_t line, uint8_t priority) {
    switch (line) {
    case NVIC_IRQ_LINE_TIM3:
        irq_line_priority(IRQ_TIM3, priority);
        break;
    case NVIC_IRQ_LINE_USART1:
        irq_line_priority(IRQ_USART1, priority);
        break;
    case NVIC_IRQ_LINE_EXTI4:
        irq_line_priority(IRQ_EXTI4, priority);
        break;
    case NVIC_IRQ_LINE_EXTI9_5:
        // The sensors' data-ready lines, which this board wires to EXTI 0, 2 and 12.
        irq_line_priority(IRQ_EXTI0, priority);
        irq_line_priority(IRQ_EXTI2, priority);
        irq_line_priority(IRQ_EXTI15_10, priority);
        break;
    default:
        break;
    }
}

extern "C" void SysTick_Handler() {
    if (systick_handler != nullptr) {
        systick_handler(systick_arg);
    }
}

extern "C" void EXTI0_IRQHandler() { exti_dispatch(0, 0); }
extern "C" void EXTI2_IRQHandler() { exti_dispatch(2, 2); }
extern "C" void EXTI4_IRQHandler() { exti_dispatch(4, 4); }
extern "C" void EXTI15_10_IRQHandler() { exti_dispatch(10, 15); }
