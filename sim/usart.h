// USART1, the console at 500000 baud (8N1): bytes sent leave one by one and
// make the console lines the testbed collects; bytes typed in arrive one
// byte time apart and raise the receive interrupt.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "board/api/uart.h"
#include "sim/event-queue.h"
#include "sim/time.h"

namespace sim {

class Node;

class Usart1 {
public:
    // One byte on the line: 10 bits at 500000 baud, 20 us.
    static constexpr Time kByteTime = 10 * kCpuHz / 500'000;

    explicit Usart1(Node& node) : node_(node) {}

    // Board reset: no handler, nothing unread. Bytes still on their way
    // from the other end keep coming.
    void reset();

    // Board calls.
    void set_rx_handler(uart_handler_t handler, handler_arg_t arg);
    void transfer(const uint8_t* data, uint32_t length);

    void service();  // the receive interrupt

    // The other end of the line.
    void inject(std::string_view bytes);
    const std::string& console() const { return console_; }
    void clear_console() { console_.clear(); }
    unsigned overruns() const { return overruns_; }

private:
    void byte_arrives();
    void byte_sent(uint8_t c);

    Node& node_;
    uart_handler_t handler_ = nullptr;
    handler_arg_t arg_ = nullptr;
    bool rxne_ = false;
    uint8_t rdr_ = 0;
    std::deque<uint8_t> queue_;   // bytes still on their way (survive a reset of the node)
    unsigned overruns_ = 0;
    Time next_ = 0;
    EventQueue::Timer rx_timer_{Callback::to<&Usart1::byte_arrives>(this)};
    std::string line_;            // console line being received by the testbed
    std::string console_;
};

}  // namespace sim
