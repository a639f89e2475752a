// The radio driver for the board's AT86RF231 in the chip's basic operating
// mode: no automatic acknowledgement, retry or address filter. Acknowledgements
// and duty cycling belong to the duty-cycling layer above it.
#pragma once

#include <cstdint>

#include "core/net/radio.h"
#include "core/sys/process.h"

// Largest frame the driver takes or hands up, without the 2-byte frame check
// sequence that the chip appends and checks.
inline constexpr unsigned RF2XX_MAX_PAYLOAD_LEN = 125;

// Bit of RADIO_PARAM_RX_MODE: received frames are not announced to the
// driver's process; the upper layer reads them itself.
inline constexpr radio_value_t RADIO_RX_MODE_POLL_MODE = 1 << 2;

// The driver's state, moved by the chip interrupt and by the main loop.
enum rf2xx_state : uint8_t {
    RF_IDLE = 0,     // receiver off (chip in PLL_ON, chip interrupt off)
    RF_BUSY = 1,     // switching on or off
    RF_TX = 2,       // transmitting
    RF_TX_DONE = 3,  // the end of the transmitted frame was signalled
    RF_LISTEN = 4,   // receiver on, waiting for a frame
    RF_RX = 5,       // a frame's start was detected, frame arriving
    RF_RX_DONE = 6,  // a received frame waits in the chip's frame buffer
    RF_RX_READ = 7,  // the frame is being read out
};

extern const struct radio_driver rf2xx_driver;

// Hands received frames to the duty-cycling layer ("rf2xx driver").
PROCESS_NAME(rf2xx_process);
