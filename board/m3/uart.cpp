// USART1, the console: 8N1 at 500000 baud on PA9/PA10, sending by polling,
// receiving by interrupt.
#include "board/api/uart.h"

#include "board/m3/m3.h"

// Sends console bytes by busy waiting and hands received ones to a single registered handler from
// the USART1 interrupt. uart_init must run first; it leaves the receive interrupt off until
// uart_set_rx_handler gets a handler. The uart_t arguments are ignored, since the calls work on
// USART1 alone.
struct board_uart {
    uint32_t base;
};

namespace {

using namespace m3;

constexpr uint32_t console_baud = 500'000;
constexpr board_uart usart1_handle{usart1::base};

uart_handler_t rx_handler;
handler_arg_t rx_arg;

} // namespace

const uart_t uart_print = &usart1_handle;

namespace m3 {

void uart_init() {
    mmio(rcc::apb2enr) = mmio(rcc::apb2enr) | rcc::apb2enr_usart1 | rcc::apb2enr_afio;
    port_clock_on(PORT_A);
    pin_configure(pins::usart1_tx, gpio_regs::alt_push_pull);
    pin_configure(pins::usart1_rx, gpio_regs::input_floating);
    mmio(usart1::cr1) = 0;
    mmio(usart1::cr2) = 0;
    mmio(usart1::cr3) = 0;
    mmio(usart1::brr) = clock_math::usart_brr(clk.pclk2_hz, console_baud);
    mmio(usart1::cr1) = usart1::cr1_ue | usart1::cr1_te | usart1::cr1_re;
    irq_line_priority(IRQ_USART1, default_priority);
}

void uart_put_polled(uint8_t c) {
    while (!(mmio(usart1::sr) & usart1::sr_txe)) {
    }
    mmio(usart1::dr) = c;
}

} // namespace m3

void uart_set_rx_handler(uart_t, uart_handler_t handler, handler_arg_t arg) {
    {
        // Keeps the interrupt from pairing a new handler with the old argument.
        irq_guard guard;
        rx_handler = handler;
        rx_arg = arg;
    }
    if (handler != nullptr) {
        mmio(usart1::cr1) = mmio(usart1::cr1) | usart1::cr1_rxneie;
        irq_line_enable(IRQ_USART1);
    } else {
        mmio(usart1::cr1) = mmio(usart1::cr1) & ~usart1::cr1_rxneie;
        irq_line_disable(IRQ_USART1);
    }
}

void uart_set_irq_priority(uart_t, uint8_t priority) { irq_line_priority(IRQ_USART1, priority); }

void uart_transfer(uart_t, const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        uart_put_polled(data[i]);
    }
    // TXE only means the data register is free; TC shows that the last frame has left the shift
    // register.
    while (!(mmio(usart1::sr) & usart1::sr_tc)) {
    }
}

extern "C" void USART1_IRQHandler() {
    const uint32_t sr = mmio(usart1::sr);
    // RXNEIE also raises the interrupt for an overrun, so ORE alone must be served or it would
    // fire again endlessly.
    if (sr & (usart1::sr_rxne | usart1::sr_ore)) {
        // Reading DR after SR also clears an overrun; the byte is the last one received.
        const auto c = static_cast<uint8_t>(mmio(usart1::dr));
        // Can be null when a handler was just removed and its interrupt is not masked yet; the
        // byte is then dropped.
        if (rx_handler != nullptr) {
            rx_handler(rx_arg, c);
        }
    }
}
