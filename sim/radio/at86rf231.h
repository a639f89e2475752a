// The AT86RF231 transceiver in basic operating mode, as the board's rf2xx
// operations see it: registers with their reset values, the TRX state
// machine with its transition times, IRQ_STATUS/IRQ_MASK and the IRQ pin,
// the frame buffer, SLP_TR, CCA and energy detection, the FCS, receive safe
// mode, output power and receiver sensitivity. Frames go through the Medium.
//
// Every operation acts at clock.now(); the board layer charges the SPI time
// (the constants below) before calling it. The state machine is evaluated
// lazily: timed steps (end of a state switch, end of a CCA) are applied when
// the chip is next touched, and an event is scheduled only where the IRQ
// pin has to rise at that instant.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "board/api/rf2xx.h"
#include "board/sim/sim-abi.h"
#include "sim/radio/energy.h"
#include "sim/radio/event-clock.h"
#include "sim/radio/medium.h"
#include "sim/radio/phy.h"

namespace sim::radio {

class At86rf231 final : public MediumListener {
public:
    // State switching (datasheet typical values).
    static constexpr Time kPllLockTime = usec(110);        // TRX_OFF -> PLL_ON / RX_ON
    static constexpr Time kRxPllSwitchTime = usec(1);      // RX_ON <-> PLL_ON
    static constexpr Time kToTrxOffTime = usec(1);         // PLL_ON / RX_ON -> TRX_OFF
    static constexpr Time kForcedSwitchTime = usec(1);     // FORCE_TRX_OFF, FORCE_PLL_ON
    static constexpr Time kTxStartDelay = usec(16);        // PLL_ON -> first symbol on air
    static constexpr Time kTxEndToPllOn = usec(32);        // BUSY_TX -> PLL_ON after the frame
    static constexpr Time kSleepToTrxOff = usec(380);      // crystal start-up
    static constexpr Time kPowerOnToTrxOff = usec(380);
    static constexpr Time kChannelSwitchTime = usec(11);
    static constexpr Time kResetTime = usec(37);           // reset pulse to TRX_OFF (charged by the board)
    // A receiver must hear this much of the preamble to synchronise.
    static constexpr Time kMinPreambleHeard = 2 * kSymbolTime;
    // CCA and ED: measured over 8 symbols, readable about 140 us after the request.
    static constexpr Time kMeasureWindow = 8 * kSymbolTime;
    static constexpr Time kMeasureResultDelay = usec(140);

    // SPI1 at 9 MHz: 64 CPU cycles a byte plus the driver's overhead, and chip select.
    static constexpr Time kSpiByteTime = RPL_SIM_SPI_BYTE_CYCLES;
    static constexpr Time kSpiSelectTime = RPL_SIM_SPI_SELECT_CYCLES;
    static constexpr Time kRegisterAccessTime = 2 * kSpiByteTime + kSpiSelectTime;
    static_assert(kRegisterAccessTime == RPL_SIM_RF_REGISTER_CYCLES);
    static constexpr Time kFifoOpenTime = 2 * kSpiByteTime + kSpiSelectTime;  // command + first byte
    static constexpr Time fifo_transfer_time(unsigned bytes) { return bytes * kSpiByteTime; }
    static constexpr Time kDmaSetupTime = usec(1);

    // Energy thresholds and levels.
    static constexpr double kRssiBaseDbm = -91.0;
    static constexpr double kEdBaseDbm = -91.0;
    static constexpr int kEdMax = 84;
    static constexpr int kRssiMax = 28;
    static constexpr double kRxPdtBaseDbm = -91.0;  // level n > 0: frames below -91 + 3 (n - 1) dBm ignored
    static constexpr double kRxPdtStepDb = 3.0;
    static constexpr std::array<double, 16> kTxPowerDbm = {3.0,  2.8,  2.3,  1.8,  1.3,  0.7,  0.0,   -1.0,
                                                           -2.0, -3.0, -4.0, -5.0, -7.0, -9.0, -12.0, -17.0};

    enum class State : std::uint8_t { Off, POn, Sleep, TrxOff, PllOn, RxOn, BusyRx, BusyTx, Transition };

    struct Stats {
        std::uint64_t ccas = 0;  // first: the one a channel check counts
        std::uint64_t frames_sent = 0;
        std::uint64_t frames_received = 0;   // CRC valid
        std::uint64_t frames_corrupted = 0;  // synchronised but CRC invalid
        std::uint64_t underruns = 0;
    };

    At86rf231(EventClock& clock, Medium& medium, NodeId id, Position position);
    ~At86rf231() override;
    At86rf231(const At86rf231&) = delete;
    At86rf231& operator=(const At86rf231&) = delete;

    // Power: off (no supply), then on in P_ON with every register at reset.
    void power_off();
    void power_on();

    // The board operations.
    void reset();
    std::uint8_t reg_read(std::uint8_t addr) { return reg_read(addr, clock_.now()); }
    // The same, for a caller that knows clock.now().
    std::uint8_t reg_read(std::uint8_t addr, Time now);
    void reg_write(std::uint8_t addr, std::uint8_t value);
    std::uint8_t fifo_read_first();
    void fifo_read_remaining(std::uint8_t* buffer, std::uint16_t length);
    void fifo_write_first(std::uint8_t first);
    void fifo_write_remaining_async(const std::uint8_t* buffer, std::uint16_t length,
                                    std::function<void()> done);
    void fifo_access_cancel();
    void set_slp_tr(bool high);
    // Until when a DMA transfer keeps SPI1 busy (another access waits for it).
    Time spi_busy_until() const { return dma_cancel_at_ == kNever ? dma_end_ : dma_cancel_at_; }
    // When the CCA or ED measurement under way has its result (0: none).
    Time measurement_done_at() const { return measure_.active ? measure_.done_at : 0; }
    // The end of its window: the result counts the frames that began before.
    Time measurement_window_end() const { return measure_.from + kMeasureWindow; }

    // A copy of what the board layer needs to serve accesses that change
    // nothing by itself, kept up to date after every access and event.
    void set_mirror(rpl_sim_radio* mirror);
    // Carries out the register writes the board layer made by itself where
    // another node or the engine could see what they do (every access and
    // event does so first; the engine calls it before it reads the chip's
    // timing and before the node lets the others run). While the copy is
    // plain, the log holds state switches alone (a logged CCA request
    // clears plain): those change nothing another node, the medium or the
    // access timing looks at, so they wait for the chip's next entry.
    void catch_up() {
        if (mirror_ != nullptr && mirror_->writes != 0 && !mirror_->plain && publish_depth_ == 0) {
            // The access that follows publishes the rest.
            irq_status_ = mirror_->irq_status;
            take_board_writes();
            mirror_->irq_status = irq_status_;
        }
    }

    // The IRQ pin (active high, level): listener(level) on every change.
    void set_irq_listener(std::function<void(bool)> listener) { irq_listener_ = std::move(listener); }
    bool irq_pin() const { return irq_pin_; }

    // Observation for outputs and tests.
    State state();
    int channel() const { return channel_; }
    double tx_power_dbm() const;
    double rx_threshold_dbm() const;
    EnergyAccount energy();
    const Stats& stats() const { return stats_; }
    NodeId id() const { return id_; }
    int slot() const { return slot_; }

    // MediumListener.
    void on_frame_header(const Transmission& tx) override;
    Time oldest_needed_time() const override;
    EventClock& event_clock() override { return clock_; }

private:
    struct Measurement {
        bool active = false;
        bool cca = false;  // false: a plain ED measurement
        Time from = 0;
        Time done_at = 0;
    };

    // Takes back what the board layer changed in the mirror (IRQ_STATUS
    // read and cleared, the register writes it made) when it enters an
    // access or an event, and publishes
    // the mirror when it leaves (the outermost one, where one calls another).
    class Publish {
    public:
        explicit Publish(At86rf231& chip) : chip_(chip) {
            if (chip_.publish_depth_++ == 0 && chip_.mirror_ != nullptr) {
                chip_.irq_status_ = chip_.mirror_->irq_status;
                if (chip_.mirror_->writes != 0) {
                    chip_.take_board_writes();
                }
            }
        }
        ~Publish() {
            if (--chip_.publish_depth_ == 0) {
                chip_.publish();
            }
        }
        Publish(const Publish&) = delete;
        Publish& operator=(const Publish&) = delete;

    private:
        At86rf231& chip_;
    };
    void publish();

    // Applies the timed steps due by t (most accesses find none).
    void settle(Time t) {
        if (auto_at_ <= t || (measure_.active && measure_.done_at <= t)) {
            settle_steps(t);
        }
    }
    void settle_steps(Time t);
    [[gnu::noinline]] void settle_loop(Time t);
    // Books the time since the last step to the state the chip was in.
    void account(Time t) {
        if (t > accounted_to_) {
            energy_.time[kPowerState[static_cast<std::size_t>(state_)]] += t - accounted_to_;
            accounted_to_ = t;
        }
    }
    void set_state(State s, Time at) {
        account(at);
        state_ = s;
        if (s == State::RxOn) {
            listen_since_ = at;
        }
        if (s != State::RxOn && s != State::BusyRx) {
            protected_ = false;
        }
        if (pll_lock_pending_ && (s == State::PllOn || s == State::RxOn)) {
            lock_done();
        }
    }
    void lock_done();
    static const std::array<std::uint8_t, 9> kPowerState;  // by State
    void switch_to(State target, Time now, Time ready_at, bool pll_lock);
    void write(std::uint8_t addr, std::uint8_t value, Time now);
    void take_board_writes();
    [[gnu::noinline]] void carry_out_writes(unsigned n);
    bool replay_check();
    void command(std::uint8_t cmd, Time now);
    void normal_command(State target, Time now);
    void force_command(State target, Time now);
    void abort_frame(Time now, OutcomeDetail why);
    OutcomeDetail not_listening_detail() const;
    void begin_tx(Time now);
    void on_tx_end();
    void on_underrun();
    void on_rx_end();
    void on_wake();
    void on_dma_done();
    void start_measurement(bool cca, Time now);
    static std::uint8_t ed_level(double dbm);  // PHY_ED_LEVEL for a mean power
    void finish_measurement();
    // The measurement's result where another node's frame overlaps its
    // window (apart, so that the quiet channel's path saves fewer registers).
    [[gnu::noinline]] void measure_on_air(Time from, Time to);
    // CCA_DONE and CCA_STATUS for a mean power and whether a carrier was heard.
    void cca_result(double p, bool carrier);
    static constexpr std::uint8_t kTrxCtrl1IrqMaskMode = 0x02;
    void raise(std::uint8_t bits) {
        const bool mask_mode = (regs_[RF2XX_REG__TRX_CTRL_1] & kTrxCtrl1IrqMaskMode) != 0;
        irq_status_ |= mask_mode ? bits : static_cast<std::uint8_t>(bits & regs_[RF2XX_REG__IRQ_MASK]);
        update_pin();
    }
    void update_pin() {
        const bool level = (irq_status_ & regs_[RF2XX_REG__IRQ_MASK]) != 0;
        if (level != irq_pin_) {
            set_pin(level);
        }
    }
    void set_pin(bool level);
    // Keeps the wake-up event at the next step that must raise the pin.
    void arm_wake() {
        if (wake_.armed() ||
            (regs_[RF2XX_REG__IRQ_MASK] & (RF2XX_IRQ_STATUS_MASK__PLL_LOCK | RF2XX_IRQ_STATUS_MASK__CCA_ED_DONE)) != 0) {
            rearm_wake();
        }
    }
    void rearm_wake();
    void load_reset_values();
    bool byte_in_buffer_by(unsigned index, Time t) const;
    std::vector<std::uint8_t> tx_frame();
    static const std::array<std::uint8_t, 9> kTrxStatus;  // TRX_STATUS by State
    std::uint8_t trx_status_code() const { return kTrxStatus[static_cast<std::size_t>(state_)]; }

    EventClock& clock_;
    Medium& medium_;
    rpl_sim_radio* mirror_ = nullptr;
    unsigned publish_depth_ = 0;

    // What an access and a channel check touch, together (a node's chip is
    // visited over a thousand times a second, among those of every node).
    State state_ = State::POn;
    State auto_to_ = State::POn;  // where state_ goes by itself at auto_at_
    bool pll_lock_pending_ = false;
    bool cca_done_ = false;
    bool cca_idle_ = false;
    std::uint8_t irq_status_ = 0;
    bool irq_pin_ = false;
    bool slp_tr_ = false;
    std::optional<State> deferred_;  // command received while busy with a frame
    // Frame buffer access: PHR, then PSDU bytes (LQI after the last received byte).
    std::uint8_t phr_ = 0;
    bool reading_ = false;
    bool protected_ = false;    // receive safe mode holds a frame
    bool write_open_ = false;   // fifo_write_first done, access not closed
    bool dma_started_ = false;  // the open write access has its DMA transfer
    bool awaiting_fill_ = false;
    bool underrun_seen_ = false;
    bool rx_broken_ = false;
    bool crc_valid_ = false;
    std::uint8_t quiet_ed_level_ = 0;  // ED level of the noise floor alone
    int channel_ = kFirstChannel;
    int slot_;
    Time auto_at_ = kNever;
    Time listen_since_ = 0;
    Time channel_ready_at_ = 0;
    Measurement measure_;
    Time accounted_to_ = 0;
    Time dma_end_ = 0;
    Time dma_cancel_at_ = kNever;
    std::uint64_t tx_id_ = 0;
    std::uint64_t rx_tx_id_ = 0;
    std::array<std::uint8_t, 64> regs_{};
    EnergyAccount energy_;
    Stats stats_;
    PendingEvent wake_;
    // Armed only while a frame is sent (BUSY_TX) or received (BUSY_RX).
    PendingEvent tx_end_event_;
    PendingEvent underrun_event_;
    PendingEvent rx_end_event_;

    // Frames and DMA.
    NodeId id_;
    Time dma_start_ = 0;
    unsigned dma_count_ = 0;
    Time tx_air_ = 0;
    PendingEvent dma_event_;
    std::function<void()> dma_done_;
    std::function<void(bool)> irq_listener_;
    std::uint64_t rng_;
    std::array<std::uint8_t, 128> fb_{};

    static constexpr Time kNever = INT64_MAX;
};

}  // namespace sim::radio
