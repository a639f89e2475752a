// Interfaces of the chip models a node is built from, and the inert radio.
#pragma once

#include <array>
#include <cstdint>

#include "board/api/handler.h"
#include "board/sim/sim-abi.h"
#include "sim/event-queue.h"

namespace sim {

class Node;

// The AT86RF231 as the board's rf2xx_* calls see it. One virtual per board
// call; each charges its own SPI time on the node first (node.charge), then
// acts. The interrupt line is driven with node.set_pin(Pin::RadioIrq, level).
class RadioChip {
public:
    virtual ~RadioChip() = default;

    // Node reset (power-on, watchdog, reboot): back to the power-on state.
    virtual void reset() = 0;
    // The node's supply goes off: the chip neither sends nor receives until
    // the next reset().
    virtual void power_off() { reset(); }

    virtual void chip_reset() = 0; // rf2xx_reset: the RESET pin pulsed
    virtual uint8_t reg_read(uint8_t addr) = 0;
    virtual void reg_write(uint8_t addr, uint8_t value) = 0;
    virtual uint8_t fifo_read_first() = 0;
    virtual void fifo_read_remaining(uint8_t* buffer, uint16_t length) = 0;
    virtual void fifo_write_first(uint8_t first) = 0;
    // Returns at once; the model calls node.post_completion(Irq::Dma1,
    // handler, arg) when the transfer is over.
    virtual void fifo_write_remaining_async(const uint8_t* buffer, uint16_t length,
                                            handler_t handler, handler_arg_t arg) = 0;
    virtual void fifo_access_cancel() = 0;
    virtual void slp_tr(bool level) = 0;
    virtual bool has_pa() { return false; }
    virtual void pa_enable(bool) {}
    virtual bool has_dig2() { return false; }
    virtual void dig2_disable() {}
    // Carries out what the image's board layer wrote to the chip by itself
    // (the log in rpl_sim_radio), before the node lets the others run.
    virtual void catch_up() {}
};

// Cost of one SPI1 byte to the radio (at 9 MHz, with the driver's overhead).
constexpr int64_t kRadioSpiByteCycles = RPL_SIM_SPI_BYTE_CYCLES;

// A radio that is present but never transmits or receives: registers hold
// their reset values, state commands take effect at once.
class InertRadio final : public RadioChip {
public:
    explicit InertRadio(Node& node) : node_(node) { reset(); }
    void reset() override;
    void chip_reset() override;
    uint8_t reg_read(uint8_t addr) override;
    void reg_write(uint8_t addr, uint8_t value) override;
    uint8_t fifo_read_first() override;
    void fifo_read_remaining(uint8_t* buffer, uint16_t length) override;
    void fifo_write_first(uint8_t first) override;
    void fifo_write_remaining_async(const uint8_t* buffer, uint16_t length, handler_t handler,
                                    handler_arg_t arg) override;
    void fifo_access_cancel() override;
    void slp_tr(bool level) override;

private:
    void chip_reset_values();

    Node& node_;
    std::array<uint8_t, 0x40> regs_{};
    EventId dma_event_;
};

}  // namespace sim
