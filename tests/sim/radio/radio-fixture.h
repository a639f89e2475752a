// Chips on a medium under a test scheduler, driven as the radio driver does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/radio/at86rf231.h"
#include "sim/radio/medium.h"
#include "tests/sim/radio/fake-clock.h"

namespace sim::radio::testing {

// An IEEE 802.15.4 data frame to the broadcast address in PAN 0xABCD,
// without its FCS (the chip appends it).
inline std::vector<std::uint8_t> data_frame(std::uint8_t seq, std::uint16_t src, std::size_t payload = 10) {
    std::vector<std::uint8_t> f = {0x41, 0x88, seq, 0xCD, 0xAB, 0xFF, 0xFF,
                                   static_cast<std::uint8_t>(src & 0xFF), static_cast<std::uint8_t>(src >> 8)};
    for (std::size_t i = 0; i < payload; ++i) {
        f.push_back(static_cast<std::uint8_t>(i * 7 + seq));
    }
    return f;
}

// Chips on one medium, with helpers that do what the driver does.
class RadioBench {
public:
    RadioBench() : RadioBench(unit_disk(10.0)) {}
    explicit RadioBench(RadioConfig config) : medium_(config) {}
    virtual ~RadioBench() = default;

    static RadioConfig unit_disk(double range) {
        RadioConfig c;
        c.model = PathLossModel::UnitDisk;
        c.range_m = range;
        return c;
    }

    At86rf231& add(double x, double y = 0.0) {
        const NodeId id = static_cast<NodeId>(chips_.size() + 1);
        chips_.push_back(std::make_unique<At86rf231>(clock_, medium_, id, Position{x, y, 0.0}));
        At86rf231& chip = *chips_.back();
        edges_.emplace_back();
        chip.set_irq_listener([this, n = chips_.size() - 1](bool level) {
            if (level) {
                edges_[n].push_back(clock_.now());
            }
        });
        return chip;
    }

    // What the driver's init does, then the chip waits in PLL_ON.
    void configure(At86rf231& chip) {
        chip.power_on();
        chip.reset();
        chip.reg_write(RF2XX_REG__TRX_CTRL_2, RF2XX_TRX_CTRL_2_MASK__RX_SAFE_MODE);
        chip.reg_write(RF2XX_REG__IRQ_MASK, RF2XX_IRQ_STATUS_MASK__RX_START | RF2XX_IRQ_STATUS_MASK__TRX_END);
        chip.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__FORCE_PLL_ON);
    }
    void configure_all() {
        for (auto& c : chips_) {
            configure(*c);
        }
        clock_.advance(At86rf231::kPllLockTime);
        for (auto& c : chips_) {
            c->reg_read(RF2XX_REG__IRQ_STATUS);
        }
    }
    void listen(At86rf231& chip) { chip.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__RX_ON); }

    // Loads the frame as the driver does (length byte, DMA) and raises SLP_TR.
    // Returns the time its first symbol goes on air.
    Time send(At86rf231& chip, const std::vector<std::uint8_t>& frame) {
        chip.fifo_write_first(static_cast<std::uint8_t>(frame.size() + kFcsLength));
        chip.fifo_write_remaining_async(frame.data(), static_cast<std::uint16_t>(frame.size()), nullptr);
        chip.set_slp_tr(true);
        chip.set_slp_tr(false);
        return clock_.now() + At86rf231::kTxStartDelay;
    }

    // Reads a received frame as the driver does; empty if the CRC failed.
    std::vector<std::uint8_t> read_frame(At86rf231& chip) {
        if (!(chip.reg_read(RF2XX_REG__PHY_RSSI) & RF2XX_PHY_RSSI_MASK__RX_CRC_VALID)) {
            chip.fifo_access_cancel();
            return {};
        }
        const std::uint8_t phr = chip.fifo_read_first();
        std::vector<std::uint8_t> out(phr >= 2 ? phr - 2 : 0);
        chip.fifo_read_remaining(out.data(), static_cast<std::uint16_t>(out.size()));
        return out;
    }

    std::uint8_t status(At86rf231& chip) {
        return chip.reg_read(RF2XX_REG__TRX_STATUS) & RF2XX_TRX_STATUS_MASK__TRX_STATUS;
    }

    FakeClock clock_;
    Medium medium_;
    // Declared after the medium: destroyed first.
    std::vector<std::unique_ptr<At86rf231>> chips_;
    std::vector<std::vector<Time>> edges_;  // rising IRQ edges per chip
};

class RadioFixture : public ::testing::Test, public RadioBench {
protected:
    RadioFixture() = default;
    explicit RadioFixture(RadioConfig config) : RadioBench(config) {}
};

}  // namespace sim::radio::testing
