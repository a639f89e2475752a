// A small fake of the AT86RF231 behind the board's rf2xx operations: chip
// states and TRX_STATE commands, IRQ_STATUS and the interrupt line, the frame
// buffer with its PHY length byte, SLP_TR transmissions and CCA.
//
// It defines the rf2xx operations and timer_time; the test links it with
// board_fake_base, the board fake without those, for the rest of the board.
// Every read of the timer advances it by one tick and is a safe
// point at which due chip events happen and a raised, enabled, unmasked
// interrupt line is served.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "board/api/handler.h"

namespace fake_rf {

struct Chip {
    uint8_t regs[64]{};
    uint8_t trx_status = 0;       // bits 4:0 of TRX_STATUS
    uint8_t cca_bits = 0;         // CCA_DONE and CCA_STATUS of TRX_STATUS
    uint8_t irq_status = 0;       // pending chip interrupts
    bool line_enabled = false;    // rf2xx_irq_enable
    handler_t handler = nullptr;
    handler_arg_t handler_arg = nullptr;
    bool in_handler = false;
    bool slp_tr = false;

    // Frame buffer: PHY length byte, then PSDU (payload and check sum).
    std::vector<uint8_t> frame_buffer;
    size_t fifo_pos = 0;
    bool crc_valid = true;
    std::vector<uint8_t> tx_write;  // bytes of the open frame-buffer write
    int fifo_cancels = 0;

    // What went on the air: each frame as PHY length byte and payload bytes.
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint16_t> sent_at;   // timer count when each one started

    // Behaviour the tests choose.
    bool channel_busy = false;       // CCA result
    bool ignore_state_commands = false;  // never leaves its state
    bool never_ends_tx = false;      // no TRX_END after a transmission
    uint16_t tx_ticks = 3;           // air time of a frame in timer ticks
    bool has_pa = false;             // an external power amplifier is fitted
    bool pa_enabled = false;

    int cca_requests = 0;
    int resets = 0;
    std::vector<std::pair<uint8_t, uint8_t>> writes;  // register writes in order

    // Pending chip event (one at a time is enough here).
    bool tx_end_due = false;
    uint16_t tx_end_at = 0;

    uint16_t now = 0;                 // the soft-timer count
    std::function<void()> at_safe_point;  // runs at every timer read
};

Chip& chip();
void reset();

// Raises interrupts now if due (call after changing the chip from a test).
void service();

// A frame arrives: its start is detected (RX_START), then it ends (TRX_END).
// Only a chip in RX_ON / BUSY_RX hears it. psdu is the payload without FCS.
void frame_start();
void frame_end(const std::vector<uint8_t>& payload, bool crc_ok = true);
inline void receive(const std::vector<uint8_t>& payload, bool crc_ok = true)
{
    frame_start();
    frame_end(payload, crc_ok);
}
// Places raw bytes (PHY length byte first) in the frame buffer and signals
// the end of a reception, for frames with impossible lengths.
void frame_end_raw(const std::vector<uint8_t>& buffer);

}  // namespace fake_rf
