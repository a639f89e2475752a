/*
 * Carries bytes both ways over a serial line. Sending spends one byte time for each byte and hands
 * a finished line to the engine at each newline. Injected bytes wait in a queue, from which one
 * timer moves them singly into a one-byte register that service empties.
 */
#include "sim/usart.h"

#include <algorithm>

#include "sim/engine.h"

namespace sim {

void Usart1::reset() {
    handler_ = nullptr;
    rxne_ = false;
}

void Usart1::set_rx_handler(uart_handler_t handler, handler_arg_t arg) {
    node_.charge_local(Costs::kRegister);
    handler_ = handler;
    arg_ = arg;
    // A byte that came in while no handler was set raised no interrupt, so it is raised now.
    if (handler != nullptr && rxne_) {
        node_.raise(Irq::Usart1);
    }
}

void Usart1::transfer(const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t c = data[i];
        node_.spend_local(kByteTime);
        byte_sent(c);
    }
}

void Usart1::byte_sent(uint8_t c) {
    Engine& engine = node_.engine();
    if (engine.options().keep_console) {
        console_.push_back(static_cast<char>(c));
    }
    if (c == '\n') {
        engine.console_line(node_, node_.now(), line_);
        line_.clear();
    } else {
        line_.push_back(static_cast<char>(c));
    }
}

void Usart1::service() {
    if (rxne_) {
        // Cleared before the call, so that a byte arriving while the handler runs is taken and not
        // counted as an overrun.
        rxne_ = false;
        if (handler_ != nullptr) {
            handler_(arg_, rdr_);
        }
    }
}

void Usart1::inject(std::string_view bytes) {
    Engine& engine = node_.engine();
    // If a byte is already due, the new ones just join the queue: byte_arrives re-arms the timer
    // until it is empty.
    const bool idle_line = queue_.empty() && !rx_timer_.armed();
    queue_.insert(queue_.end(), bytes.begin(), bytes.end());
    if (idle_line && !queue_.empty()) {
        // From the node's point of view: it may have run ahead of the engine.
        next_ = std::max(engine.now(), node_.now()) + kByteTime;
        node_.arm(rx_timer_, next_);
    }
}

void Usart1::byte_arrives() {
    const uint8_t b = queue_.front();
    queue_.pop_front();
    if (node_.powered() && !rxne_) {
        rdr_ = b;
        rxne_ = true;
        if (handler_ != nullptr) {
            node_.raise(Irq::Usart1);
        }
    } else if (node_.powered()) {
        ++overruns_;  // the UART keeps the unread byte, the new one is lost
    }
    if (!queue_.empty()) {
        // Counted from the last due time, which keeps bytes exactly 1440 cycles apart.
        next_ += kByteTime;
        node_.arm(rx_timer_, next_);
    }
}

}  // namespace sim
