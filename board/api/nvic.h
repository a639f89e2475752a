// Interrupt controller: the system tick and interrupt-line priorities.
#pragma once

#include <cstdint>

#include "handler.h"

enum nvic_irq_line_t : uint8_t {
    NVIC_IRQ_LINE_TIM3,    // soft-timer time base (overflow and compare)
    NVIC_IRQ_LINE_USART1,  // console receive
    NVIC_IRQ_LINE_EXTI4,   // radio interrupt pin (PC4)
    NVIC_IRQ_LINE_EXTI9_5, // sensor data-ready pins
    NVIC_IRQ_LINE_COUNT,
};

// Starts SysTick at freq_hz; handler(arg) runs in interrupt context each tick.
void nvic_enable_systick(uint32_t freq_hz, handler_t handler, handler_arg_t arg);

// 0 is the highest priority, 255 the lowest (the Cortex-M3 keeps the top four bits).
void nvic_set_priority(nvic_irq_line_t line, uint8_t priority);
