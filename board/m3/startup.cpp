// Reset and exceptions: the vector table at the start of flash, the reset
// handler that prepares memory and calls main, and the fault handlers,
// which print a report on the console and stop (the watchdog, once running,
// then resets the node).
#include <cstdint>

#include "board/m3/m3.h"

using namespace m3;

int main();

// Laid out by the linker script.
extern "C" {
extern uint32_t _svectors[], _sidata[], _sdata[], _edata[], _sbss[], _ebss[], _estack[];
extern void (*__preinit_array_start[])();
extern void (*__preinit_array_end[])();
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
}

namespace {

void put(const char* s) {
    while (*s != '\0') {
        uart_put_polled(static_cast<uint8_t>(*s++));
    }
}

void put_hex(uint32_t v) {
    put("0x");
    for (int shift = 28; shift >= 0; shift -= 4) {
        uart_put_polled(static_cast<uint8_t>("0123456789abcdef"[(v >> shift) & 0xF]));
    }
}

[[noreturn]] void stop() {
    asm volatile("cpsid i" ::: "memory");
    while (true) {
    }
}

} // namespace

// The report of a fault: the exception, the stacked program counter and link
// register of the code that faulted, and the fault status registers.
extern "C" [[noreturn]] void board_fault_report(const uint32_t* frame, uint32_t exception) {
    static const char* const names[] = {"?", "?", "NMI", "HardFault", "MemManage", "BusFault", "UsageFault"};
    constexpr uint32_t first_irq = 16;
    put("\n*** FAULT ");
    if (exception < sizeof names / sizeof names[0]) {
        put(names[exception]);
    } else if (exception < first_irq) {
        put("exception ");
        put_hex(exception);
    } else {
        put("IRQ ");
        put_hex(exception - first_irq);
    }
    put(" pc=");
    put_hex(frame[6]);
    put(" lr=");
    put_hex(frame[5]);
    put(" cfsr=");
    put_hex(mmio(scb::cfsr));
    put(" hfsr=");
    put_hex(mmio(scb::hfsr));
    put(" mmfar=");
    put_hex(mmio(scb::mmfar));
    put(" bfar=");
    put_hex(mmio(scb::bfar));
    put("\n");
    while (!(mmio(usart1::sr) & usart1::sr_tc)) {
    }
    stop();
}

// Every fault and unexpected interrupt: the stacked frame is on the main
// stack (the board never uses the process stack).
extern "C" [[gnu::naked]] void Fault_Handler() {
    asm volatile("mrs r0, msp\n"
                 "mrs r1, ipsr\n"
                 "b board_fault_report\n");
}

extern "C" [[noreturn]] void Reset_Handler() {
    // The table is found at address 0 when the part boots from flash; a
    // debugger may start the image otherwise.
    mmio(scb::vtor) = reinterpret_cast<uint32_t>(_svectors);
    const uint32_t* src = _sidata;
    for (uint32_t* dst = _sdata; dst < _edata;) {
        *dst++ = *src++;
    }
    for (uint32_t* dst = _sbss; dst < _ebss;) {
        *dst++ = 0;
    }
    for (auto* f = __preinit_array_start; f < __preinit_array_end; ++f) {
        (*f)();
    }
    for (auto* f = __init_array_start; f < __init_array_end; ++f) {
        (*f)();
    }
    main();
    stop();
}

extern "C" {
void SysTick_Handler();
void EXTI0_IRQHandler();
void EXTI2_IRQHandler();
void EXTI4_IRQHandler();
void DMA1_Channel3_IRQHandler();
void TIM3_IRQHandler();
void USART1_IRQHandler();
void EXTI15_10_IRQHandler();
}

namespace {

using vector = void (*)();

constexpr unsigned system_vectors = 16;
constexpr unsigned vector_count = system_vectors + irq_line_count;

// Built at compile time: the lines the board serves get their handler,
// every other slot the fault report.
struct vector_table {
    const void* initial_sp;
    vector entries[vector_count - 1];
};

constexpr vector_table make_table() {
    vector_table t{_estack, {}};
    for (vector& v : t.entries) {
        v = Fault_Handler;
    }
    auto irq = [&t](irqn line, vector handler) { t.entries[system_vectors - 1 + line] = handler; };
    t.entries[0] = Reset_Handler; // exception 1
    t.entries[15 - 1] = SysTick_Handler;
    irq(IRQ_EXTI0, EXTI0_IRQHandler);
    irq(IRQ_EXTI2, EXTI2_IRQHandler);
    irq(IRQ_EXTI4, EXTI4_IRQHandler);
    irq(IRQ_DMA1_CH3, DMA1_Channel3_IRQHandler);
    irq(IRQ_TIM3, TIM3_IRQHandler);
    irq(IRQ_USART1, USART1_IRQHandler);
    irq(IRQ_EXTI15_10, EXTI15_10_IRQHandler);
    return t;
}

} // namespace

// The linker keeps this section and puts it first in flash.
[[gnu::section(".isr_vector"), gnu::used]] constexpr vector_table board_vectors = make_table();
