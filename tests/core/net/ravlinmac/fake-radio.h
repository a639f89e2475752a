// A scripted radio driver table (in place of rf2xx_driver) and a clock that
// advances one real-time tick per read, for the duty-cycling layer's tests.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace fake_radio {

struct Tx {
    uint16_t at;                 // real-time clock when the frame went out
    std::vector<uint8_t> frame;  // without check sum
    bool receiver_on;            // whether the radio was listening around it
};

struct Radio {
    bool on = false;
    int on_calls = 0;
    int off_calls = 0;
    std::vector<uint8_t> prepared;
    std::vector<Tx> tx;                       // transmit and send, in order
    std::vector<std::vector<uint8_t>> sends;  // frames given to send (acknowledgements)
    int cca_calls = 0;
    std::vector<uint16_t> cca_at;

    // Channel state for each CCA (called with the CCA's index); clear by default.
    std::function<bool(int)> channel_busy = [](int) { return false; };
    bool receiving = false;
    // A frame held unread by the radio, handed out by read.
    bool pending = false;
    std::vector<uint8_t> rx_frame;
    // Called after each transmission with its index: lets a test make a
    // neighbour answer (set pending and rx_frame).
    std::function<void(int)> after_tx;
};

Radio& radio();
void reset();

// The soft-timer count behind the real-time clock.
uint16_t& now();

}  // namespace fake_radio
