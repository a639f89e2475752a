/*
 * Simulates one node's AT86RF231 transceiver: registers, state machine, frame buffer, interrupt
 * pin and energy use, joined to the other nodes through a Medium. State switches and measurements
 * are applied lazily: an entry point first calls settle() to carry out what was due by its time,
 * and only then looks at state_. Frame ends, DMA completion, underruns and steps that must raise
 * the pin on time are clock events. publish() copies what the board layer needs into a shared
 * mirror, and take_board_writes() carries out the register writes logged there, each at its logged
 * time.
 */
#include "sim/radio/at86rf231.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "sim/radio/fcs.h"
#include "sim/random.h"

namespace sim::radio {
namespace {

// Reset values of the registers 0x00..0x3F (datasheet register summary).
constexpr std::array<std::uint8_t, 64> kResetValues = [] {
    // Starts zeroed, so a register without a line below resets to 0.
    std::array<std::uint8_t, 64> r{};
    r[0x03] = 0x19;  // TRX_CTRL_0
    r[0x04] = 0x22;  // TRX_CTRL_1: TX_AUTO_CRC_ON, IRQ_MASK_MODE
    r[0x07] = 0xFF;  // PHY_ED_LEVEL
    // In binary 001 01011: the CCA mode, 1, sits in bits 5 and 6, and the channel, 11, in the low
    // five.
    r[0x08] = 0x2B;  // PHY_CC_CCA: mode 1, channel 11
    r[0x09] = 0xC7;  // CCA_THRES
    r[0x0A] = 0xA7;  // RX_CTRL
    r[0x0B] = 0xA7;  // SFD_VALUE
    r[0x11] = 0x02;  // BATMON
    r[0x12] = 0xF0;  // XOSC_CTRL
    r[0x18] = 0x58;  // FTN_CTRL
    r[0x1A] = 0x57;  // PLL_CF
    r[0x1B] = 0x20;  // PLL_DCU
    r[0x1C] = 0x03;  // PART_NUM: AT86RF231
    r[0x1D] = 0x02;  // VERSION_NUM
    r[0x1E] = 0x1F;  // MAN_ID_0
    r[0x1F] = 0x00;  // MAN_ID_1
    r[0x20] = 0xFF;  // SHORT_ADDR_0
    r[0x21] = 0xFF;  // SHORT_ADDR_1
    r[0x22] = 0xFF;  // PAN_ID_0
    r[0x23] = 0xFF;  // PAN_ID_1
    r[0x2C] = 0x38;  // XAH_CTRL_0
    r[0x2D] = 0xEA;  // CSMA_SEED_0
    r[0x2E] = 0x42;  // CSMA_SEED_1
    r[0x2F] = 0x53;  // CSMA_BE
    return r;
}();

// The board layer moves the chip between these states itself.
static_assert(static_cast<std::uint8_t>(At86rf231::State::PllOn) == RPL_SIM_RF_PLL_ON);
// State numbers cross the mirror as plain bytes (see publish()), so a renumbered enum has to fail
// the build here.
static_assert(static_cast<std::uint8_t>(At86rf231::State::RxOn) == RPL_SIM_RF_RX_ON);
static_assert(static_cast<std::uint8_t>(At86rf231::State::Transition) == RPL_SIM_RF_TRANSITION);
// Both switch times equal the same constant, which is why carry_out_writes() and replay_check()
// may use kRxPllSwitchTime for a forced switch too.
static_assert(At86rf231::kRxPllSwitchTime == RPL_SIM_RF_SWITCH_CYCLES);
static_assert(At86rf231::kForcedSwitchTime == RPL_SIM_RF_SWITCH_CYCLES);
static_assert(At86rf231::kMeasureResultDelay == RPL_SIM_RF_CCA_CYCLES);

constexpr std::uint8_t kTrxCtrl1AutoCrc = 0x20;
constexpr std::uint8_t kCcaEdThresMask = 0x0F;
constexpr std::uint8_t kLqiGood = 0xFF;

// write() drops values meant for these. PHY_ED_LEVEL is not among them, because a write to it
// starts a measurement.
bool read_only(std::uint8_t addr) {
    switch (addr) {
    case RF2XX_REG__TRX_STATUS:
    case RF2XX_REG__PHY_RSSI:
    case RF2XX_REG__IRQ_STATUS:
    case RF2XX_REG__PART_NUM:
    case RF2XX_REG__VERSION_NUM:
    case RF2XX_REG__MAN_ID_0:
    case RF2XX_REG__MAN_ID_1:
        return true;
    default:
        return false;
    }
}

// P_ON is charged as TRX_OFF. The switch has no default, so a compiler can warn about a state left
// out; the last return serves only a value outside the enum.
PowerState power_state(At86rf231::State s) {
    using S = At86rf231::State;
    switch (s) {
    case S::Off: return PowerState::Off;
    case S::POn:
    case S::TrxOff: return PowerState::TrxOff;
    case S::Sleep: return PowerState::Sleep;
    case S::PllOn: return PowerState::PllOn;
    case S::RxOn: return PowerState::RxOn;
    case S::BusyRx: return PowerState::BusyRx;
    case S::BusyTx: return PowerState::BusyTx;
    case S::Transition: return PowerState::Transition;
    }
    return PowerState::Off;
}

}  // namespace

// Whole decibels above kEdBaseDbm, rounded down, then clamped so that the unsigned register cannot
// wrap: 20.7 dB above the base gives 20, and 3 dB below it gives 0.
std::uint8_t At86rf231::ed_level(double dbm) {
    return static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::floor(dbm - kEdBaseDbm)), 0, kEdMax));
}

// The generator is seeded from the medium's seed and the node's id, so a run repeats exactly while
// the nodes draw different numbers; id + 1 keeps node 0 from using the medium's seed unchanged.
At86rf231::At86rf231(EventClock& clock, Medium& medium, NodeId id, Position position)
    : clock_(clock), medium_(medium), id_(id), rng_(medium.config().seed ^ (0xA5A5A5A5ull * (id + 1))) {
    slot_ = medium_.attach(this, id, position);
    // Worked out once, since finish_measurement() stores it for each measurement on a quiet
    // channel.
    quiet_ed_level_ = ed_level(medium_.config().noise_floor_dbm);
    // Energy is counted from here on, not from time zero.
    accounted_to_ = clock_.now();
    load_reset_values();
}

At86rf231::~At86rf231() {
    // A frame still on the air is cut, so its receivers see it end early. This has to happen
    // before the chip gives up its slot.
    if (state_ == State::BusyTx && tx_id_ != 0) {
        medium_.cut(tx_id_, clock_.now());
    }
    medium_.detach(slot_);
}

void At86rf231::load_reset_values() {
    regs_ = kResetValues;
    // channel_ repeats the register's channel bits and must follow them; write() keeps the two in
    // step afterwards.
    channel_ = regs_[RF2XX_REG__PHY_CC_CCA] & RF2XX_PHY_CC_CCA_MASK__CHANNEL;
}

// ---- time and state -------------------------------------------------------

const std::array<std::uint8_t, 9> At86rf231::kPowerState = [] {
    // Indexed by the numeric value of State, so the nine states must be numbered 0 to 8. A new
    // state needs a larger table here and in kTrxStatus.
    std::array<std::uint8_t, 9> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = static_cast<std::uint8_t>(power_state(static_cast<State>(i)));
    }
    return t;
}();

// The flag is cleared first, so that one lock raises one interrupt.
void At86rf231::lock_done() {
    pll_lock_pending_ = false;
    raise(RF2XX_IRQ_STATUS_MASK__PLL_LOCK);
}

// Replaces any switch under way. If ready_at has come the state changes at once; otherwise the
// chip sits in Transition until settling reaches auto_at_ and enters auto_to_. The wake-up is
// armed last because it depends on auto_at_ and on the lock flag.
void At86rf231::switch_to(State target, Time now, Time ready_at, bool pll_lock) {
    pll_lock_pending_ = pll_lock;
    if (ready_at <= now) {
        auto_at_ = kNever;
        set_state(target, now);
    } else {
        set_state(State::Transition, now);
        auto_to_ = target;
        auto_at_ = ready_at;
    }
    arm_wake();
}

// Called by settle() with a step due by t.
void At86rf231::settle_steps(Time t) {
    if (auto_at_ == kNever && measure_.active) {
        // The usual one: a measurement ends with no switch under way.
        account(measure_.done_at);
        finish_measurement();
        // Looked at again after the measurement has finished, because settle_loop() does its first
        // step without testing that one is due.
        if (auto_at_ > t && !(measure_.active && measure_.done_at <= t)) {
            return;
        }
    }
    settle_loop(t);
}

// The steps in their order, with one due by t: the first needs no test.
void At86rf231::settle_loop(Time t) {
    // The earlier of the two steps goes first, and on a tie the measurement does, so it is judged
    // by the state from before the switch ends.
    do {
        const Time measure_at = measure_.active ? measure_.done_at : kNever;
        if (measure_at <= auto_at_) {
            account(measure_at);
            finish_measurement();
        } else {
            const Time at = auto_at_;
            // Cleared before the state changes: the switch is then no longer pending, and the loop
            // goes on only if something new is due.
            auto_at_ = kNever;
            set_state(auto_to_, at);
        }
    } while (auto_at_ <= t || (measure_.active && measure_.done_at <= t));
}

At86rf231::State At86rf231::state() {
    const Publish publish(*this);
    settle(clock_.now());
    return state_;
}

// Off shares a code with P_ON, but reg_read() answers 0 for an unpowered chip before it asks for a
// status.
const std::array<std::uint8_t, 9> At86rf231::kTrxStatus = [] {
    std::array<std::uint8_t, 9> t{};
    t[static_cast<std::size_t>(State::Off)] = RF2XX_TRX_STATUS__P_ON;
    t[static_cast<std::size_t>(State::POn)] = RF2XX_TRX_STATUS__P_ON;
    t[static_cast<std::size_t>(State::Sleep)] = RF2XX_TRX_STATUS__SLEEP;
    t[static_cast<std::size_t>(State::TrxOff)] = RF2XX_TRX_STATUS__TRX_OFF;
    t[static_cast<std::size_t>(State::PllOn)] = RF2XX_TRX_STATUS__PLL_ON;
    t[static_cast<std::size_t>(State::RxOn)] = RF2XX_TRX_STATUS__RX_ON;
    t[static_cast<std::size_t>(State::BusyRx)] = RF2XX_TRX_STATUS__BUSY_RX;
    t[static_cast<std::size_t>(State::BusyTx)] = RF2XX_TRX_STATUS__BUSY_TX;
    t[static_cast<std::size_t>(State::Transition)] = RF2XX_TRX_STATUS__STATE_TRANSITION_IN_PROGRESS;
    return t;
}();

// ---- power and reset ------------------------------------------------------

void At86rf231::abort_frame(Time now, OutcomeDetail why) {
    // Leaves no trace of the frame in hand. One being sent is cut short for its receivers, and one
    // being received is reported as Aborted. The deferred command and the pending switch belonged
    // to the state being left, so they go too; the caller then sets the new state.
    if (state_ == State::BusyTx && tx_id_ != 0) {
        medium_.cut(tx_id_, now);
    }
    if (rx_tx_id_ != 0) {
        medium_.report(rx_tx_id_, slot_, Outcome::Aborted, why);
    }
    tx_id_ = 0;
    tx_end_event_.clear();
    underrun_event_.clear();
    rx_tx_id_ = 0;
    rx_end_event_.clear();
    deferred_.reset();
    auto_at_ = kNever;
}

void At86rf231::power_off() {
    const Publish publish(*this);
    const Time now = clock_.now();
    settle(now);
    // Must come before the state changes, since it tells from state_ whether a frame is on the
    // air.
    abort_frame(now, OutcomeDetail::Off);
    measure_.active = false;
    dma_event_.clear();
    dma_end_ = 0;
    // Without this a later transmission could take an access opened before the power went for one
    // still open.
    write_open_ = dma_started_ = awaiting_fill_ = false;
    wake_.clear();
    pll_lock_pending_ = false;
    irq_status_ = 0;
    // Follows the clearing of irq_status_, so that the pin drops with the flags.
    update_pin();
    set_state(State::Off, now);
}

// Goes through power_off(), so a chip that is already running also loses its frame, its events and
// its flags. It ends in P_ON, where both command functions accept TRX_OFF and nothing else.
void At86rf231::power_on() {
    const Publish publish(*this);
    power_off();
    load_reset_values();
    crc_valid_ = false;
    cca_done_ = cca_idle_ = false;
    reading_ = false;
    set_state(State::POn, clock_.now());
}

void At86rf231::reset() {
    const Publish publish(*this);
    const Time now = clock_.now();
    settle(now);
    // A reset cannot power the chip: one that is off stays off.
    if (state_ == State::Off) {
        return;
    }
    // The stop in Off takes no simulated time; it serves to clear frames, events and interrupts
    // before the chip comes up in TRX_OFF.
    power_off();
    load_reset_values();
    crc_valid_ = false;
    cca_done_ = cca_idle_ = false;
    reading_ = false;
    channel_ready_at_ = now;
    set_state(State::TrxOff, now);
}

// ---- TRX_STATE commands ---------------------------------------------------

void At86rf231::command(std::uint8_t cmd, Time now) {
    switch (cmd & RF2XX_TRX_STATE_MASK__TRX_CMD) {
    case RF2XX_TRX_STATE__TX_START:
        // In any other state TX_START is dropped, not remembered for later.
        if (state_ == State::PllOn) {
            begin_tx(now);
        }
        break;
    case RF2XX_TRX_STATE__FORCE_TRX_OFF: force_command(State::TrxOff, now); break;
    case RF2XX_TRX_STATE__FORCE_PLL_ON: force_command(State::PllOn, now); break;
    case RF2XX_TRX_STATE__RX_ON: normal_command(State::RxOn, now); break;
    case RF2XX_TRX_STATE__TRX_OFF: normal_command(State::TrxOff, now); break;
    case RF2XX_TRX_STATE__PLL_ON: normal_command(State::PllOn, now); break;
    default: break;  // NOP and the extended-mode commands
    }
}

// Unlike normal_command(), does not wait for a frame to finish but aborts it. Off and Sleep ignore
// commands altogether; slp_tr ends sleep.
void At86rf231::force_command(State target, Time now) {
    switch (state_) {
    case State::Off:
    case State::Sleep:
        return;
    case State::POn:
        if (target == State::TrxOff) {
            switch_to(State::TrxOff, now, now + kPowerOnToTrxOff, false);
        }
        return;
    case State::TrxOff:
        if (target == State::PllOn) {
            // Forcing saves no time here: a PLL that was off needs its full lock time.
            switch_to(State::PllOn, now, now + kPllLockTime, true);
        }
        return;
    case State::Transition:
        // A switch already heading for the target keeps its end time, so repeating the command
        // does not prolong it.
        if (auto_to_ == target) {
            return;
        }
        if (target == State::PllOn && (auto_to_ == State::TrxOff || pll_lock_pending_)) {
            // The PLL still has to lock: forcing does not make that faster.
            const Time lock_done = auto_to_ == State::TrxOff ? auto_at_ + kPllLockTime : auto_at_;
            // From a switch to TRX_OFF the lock can only begin when that switch ends, at auto_at_.
            // A lock already under way ends at auto_at_ itself, but the new switch is never
            // shorter than a forced one.
            switch_to(State::PllOn, now, std::max(lock_done, now + kForcedSwitchTime), true);
            return;
        }
        break;
    case State::PllOn:
        if (target == State::PllOn) {
            return;
        }
        break;
    case State::RxOn:
    case State::BusyRx:
    case State::BusyTx:
        break;
    }
    // In this order, because abort_frame() clears the auto_at_ that switch_to() sets. The PLL is
    // locked already in the states that get here, so no lock interrupt is asked for.
    abort_frame(now, OutcomeDetail::StateChange);
    switch_to(target, now, now + kForcedSwitchTime, false);
}

void At86rf231::normal_command(State target, Time now) {
    State base = state_;
    // The new switch runs from state base and starts at base_at: now, or the end of a switch under
    // way.
    Time base_at = now;
    bool lock = false;
    switch (state_) {
    case State::Off:
    case State::Sleep:
        return;
    case State::POn:
        if (target == State::TrxOff) {
            switch_to(State::TrxOff, now, now + kPowerOnToTrxOff, false);
        }
        return;
    case State::BusyRx:
        deferred_ = target;  // taken up when the frame has been received
        return;
    case State::BusyTx:
        // on_tx_end() leaves the state at BusyTx with auto_at_ set for the short tail after a
        // frame. A command in that tail changes only the destination, not the time of arrival.
        if (auto_at_ != kNever) {
            auto_to_ = target;  // frame sent, switching back: go there instead
        } else {
            deferred_ = target;
        }
        return;
    case State::Transition:
        // Queued behind the switch under way.
        base = auto_to_;
        base_at = auto_at_;
        // A lock not yet reached is carried over to the longer switch. With PLL_ON given in
        // TRX_OFF and RX_ON soon after, base is PLL_ON, base_at is the end of the lock, and the
        // chip listens kRxPllSwitchTime later with its PLL_LOCK still to come. Going back to
        // TRX_OFF drops it.
        lock = pll_lock_pending_ && target != State::TrxOff;
        break;
    default:
        break;
    }
    // Already there or on the way; a second command neither restarts nor prolongs anything.
    if (base == target) {
        return;
    }
    Time duration = 0;
    if (base == State::TrxOff) {
        // The lock is the whole cost of leaving TRX_OFF, for RX_ON as well as for PLL_ON.
        duration = kPllLockTime;
        lock = true;
    } else if (target == State::TrxOff) {
        duration = kToTrxOffTime;
    } else {
        duration = kRxPllSwitchTime;  // PLL_ON <-> RX_ON
    }
    switch_to(target, now, base_at + duration, lock);
}

// ---- transmit ---------------------------------------------------------------

bool At86rf231::byte_in_buffer_by(unsigned index, Time t) const {
    if (awaiting_fill_) {
        return false;  // the write access is open but its bytes have not come yet
    }
    // dma_end_ is 0 until the first transfer after power-off, and an index past dma_count_ is not
    // part of the last transfer.
    if (index >= dma_count_ || dma_end_ == 0) {
        return true;  // written before, by a completed transfer or not at all
    }
    // A byte counts once it has been shifted in completely: byte 0 one kSpiByteTime after the
    // start, byte 9 ten of them after. Bytes that would have come after a cancel never arrive.
    const Time written = dma_start_ + static_cast<Time>(index + 1) * kSpiByteTime;
    return written <= t && written <= dma_cancel_at_;
}

// The PSDU as it goes on air. Bytes still on their way by DMA when their
// turn comes are missing: the chip flags an underrun and the frame fails
// its check at the receivers.
std::vector<std::uint8_t> At86rf231::tx_frame() {
    // The low seven bits of the PHR hold the length, so a frame has at most 127 bytes.
    const unsigned length = phr_ & 0x7F;
    std::vector<std::uint8_t> psdu(fb_.begin(), fb_.begin() + length);
    // With automatic CRC the last two bytes are generated, so they need not have arrived in the
    // buffer. A frame shorter than the FCS goes out as it stands.
    const bool auto_crc = (regs_[RF2XX_REG__TRX_CTRL_1] & kTrxCtrl1AutoCrc) != 0 && length >= kFcsLength;
    const unsigned payload = auto_crc ? length - kFcsLength : length;
    unsigned first_missing = payload;
    for (unsigned i = 0; i < payload; ++i) {
        // Byte i goes on air after the header and the i bytes before it, which is its deadline for
        // being in the buffer. The search stops at the first one missing, as the rest of the
        // payload is then given up.
        if (!byte_in_buffer_by(i, tx_air_ + (kHeaderBytes + i) * kByteTime)) {
            first_missing = i;
            break;
        }
    }
    if (auto_crc) {
        // Computed over the bytes as the firmware wrote them, before missing ones are zeroed
        // below, and sent low byte first.
        const std::uint16_t fcs = fcs16(std::span<const std::uint8_t>(psdu).first(payload));
        psdu[payload] = static_cast<std::uint8_t>(fcs & 0xFF);
        psdu[payload + 1] = static_cast<std::uint8_t>(fcs >> 8);
    }
    if (first_missing < payload) {
        std::fill(psdu.begin() + first_missing, psdu.begin() + payload, 0x00);
        if (auto_crc) {
            // Missing bytes that were zero anyway would leave the FCS correct; flipping one of its
            // bytes makes such a frame fail too.
            psdu[payload] ^= 0xFF;
        }
        underrun_event_.arm(clock_, tx_air_ + (kHeaderBytes + first_missing) * kByteTime,
                            Callback::to<&At86rf231::on_underrun>(this));
    } else {
        // tx_frame() runs a second time when late bytes arrive, and an underrun foreseen by the
        // first run may no longer happen.
        underrun_event_.clear();
    }
    return psdu;
}

void At86rf231::begin_tx(Time now) {
    auto_at_ = kNever;
    deferred_.reset();
    set_state(State::BusyTx, now);
    // Has to be set before tx_frame(), which measures every byte's deadline from it.
    tx_air_ = now + kTxStartDelay;
    underrun_seen_ = false;
    // The write access was opened but its data has not been started. tx_frame() then treats all
    // payload bytes as missing, until fifo_write_remaining_async() brings them and swaps the PSDU.
    awaiting_fill_ = write_open_ && !dma_started_;
    tx_id_ = medium_.transmit(slot_, now, channel_, tx_power_dbm(), tx_air_, phr_, tx_frame());
    ++stats_.frames_sent;
    tx_end_event_.arm(clock_, tx_air_ + airtime(phr_ & 0x7F), Callback::to<&At86rf231::on_tx_end>(this));
}

void At86rf231::on_underrun() {
    const Publish publish(*this);
    settle(clock_.now());
    // From here on the frame is spoilt: bytes that arrive later no longer replace what the medium
    // carries.
    underrun_seen_ = true;
    ++stats_.underruns;
    raise(RF2XX_IRQ_STATUS_MASK__TRX_UR);
}

void At86rf231::on_tx_end() {
    const Publish publish(*this);
    const Time now = clock_.now();
    settle(now);
    if (state_ != State::BusyTx) {
        return;
    }
    // With the id gone, an abort during the tail that follows no longer cuts a frame that was sent
    // whole.
    tx_id_ = 0;
    raise(RF2XX_IRQ_STATUS_MASK__TRX_END);
    // The chip stays in BusyTx until auto_at_, then goes to PLL_ON or to the state a command asked
    // for during the frame.
    auto_to_ = deferred_.value_or(State::PllOn);
    deferred_.reset();
    auto_at_ = now + kTxEndToPllOn;
}

// ---- receive ----------------------------------------------------------------

void At86rf231::on_frame_header(const Transmission& tx) {
    // Decides whether this chip takes up a frame sent by another. The tests run in a fixed order
    // and the first that fails names the outcome reported. A frame that passes them is reported
    // later, by on_rx_end() or by abort_frame().
    const Publish publish(*this);
    const Time now = clock_.now();
    settle(now);
    if (medium_.rx_power_dbm(tx, slot_) < rx_threshold_dbm()) {
        medium_.report(tx.id, slot_, Outcome::BelowSensitivity);
        return;  // whatever the receiver was doing, it could not have heard this one
    }
    if (state_ != State::RxOn) {
        if (state_ == State::BusyRx) {
            medium_.report(tx.id, slot_, Outcome::Busy, OutcomeDetail::Receiving, rx_tx_id_);
        } else if (state_ == State::BusyTx) {
            medium_.report(tx.id, slot_, Outcome::Busy, OutcomeDetail::Sending, tx_id_);
        } else {
            medium_.report(tx.id, slot_, Outcome::NotListening, not_listening_detail());
        }
        return;
    }
    // Set by on_rx_end() when RX_SAFE_MODE is on: the buffer still holds a frame the firmware has
    // not read, and a new one would overwrite it.
    if (protected_) {
        medium_.report(tx.id, slot_, Outcome::Busy, OutcomeDetail::Holding);
        return;
    }
    if (tx.channel != channel_) {
        medium_.report(tx.id, slot_, Outcome::WrongChannel);
        return;
    }
    // Both conditions are needed to hear anything, the receiver on and the PLL settled on the
    // channel, so the later one counts.
    const Time heard_from = std::max(listen_since_, channel_ready_at_);
    if (heard_from > tx.start + kPreambleBytes * kByteTime - kMinPreambleHeard) {
        medium_.report(tx.id, slot_, Outcome::NotListening, OutcomeDetail::LatePreamble);
        return;  // switched on too late to catch the preamble
    }
    if (medium_.link_lost(tx, slot_)) {
        medium_.report(tx.id, slot_, Outcome::LinkLoss);
        return;
    }
    const double capture = medium_.config().capture_threshold_db;
    // Judged only over the part heard so far, from the start of the frame to now; on_rx_end()
    // judges the frame again once it is complete.
    if (medium_.min_sinr_db(tx, slot_, tx.start, now) < capture) {
        medium_.report(tx.id, slot_, Outcome::SinrTooLow, OutcomeDetail::AtSync);
        return;
    }
    set_state(State::BusyRx, now);
    rx_tx_id_ = tx.id;
    rx_broken_ = false;
    // The flag belonged to the frame before, whose contents are about to be replaced.
    crc_valid_ = false;
    phr_ = tx.phr;
    // The ED value of a received frame: the 8 symbols just heard.
    regs_[RF2XX_REG__PHY_ED_LEVEL] = ed_level(medium_.mean_power_dbm(slot_, channel_, now - kMeasureWindow, now));
    raise(RF2XX_IRQ_STATUS_MASK__RX_START);
    rx_end_event_.arm(clock_, tx.start + airtime(tx.phr & 0x7F), Callback::to<&At86rf231::on_rx_end>(this));
}

void At86rf231::on_rx_end() {
    const Publish publish(*this);
    const Time now = clock_.now();
    settle(now);
    if (state_ != State::BusyRx) {
        // An id left over in another state still needs its outcome; abort_frame() has normally
        // reported it and set the id to 0.
        if (rx_tx_id_ != 0) {
            medium_.report(rx_tx_id_, slot_, Outcome::Aborted, OutcomeDetail::StateChange);
            rx_tx_id_ = 0;
        }
        return;
    }
    const unsigned length = phr_ & 0x7F;
    const Transmission* tx = medium_.find(rx_tx_id_);
    bool valid = false;
    // Emptied first, so a PSDU shorter than the PHR claims leaves zeros behind it and not bytes of
    // an older frame.
    fb_.fill(0);
    if (tx != nullptr) {
        std::copy_n(tx->psdu.begin(), std::min<std::size_t>(length, tx->psdu.size()), fb_.begin());
        // A cut time before the end means the sender stopped early; only a frame sent whole is
        // tested for interference.
        const bool whole = tx->cut >= tx->end;
        const bool clean = whole && medium_.survives(*tx, slot_, now);
        const bool fcs = fcs_valid(std::span<const std::uint8_t>(fb_).first(length));
        valid = whole && clean && !rx_broken_ && fcs;
        if (!valid && length >= 1) {
            fb_[length - 1] ^= 0xFF;  // what interference leaves behind does not pass the FCS
        }
        // Several things can be wrong at once, and the report names the first in this order: cut
        // short by the sender, channel changed here, interference, and last an FCS that was wrong
        // as sent.
        medium_.report(tx->id, slot_,
                       !whole       ? Outcome::Truncated
                       : rx_broken_ ? Outcome::Aborted
                       : !clean     ? Outcome::SinrTooLow
                       : !fcs       ? Outcome::BadFcs
                                    : Outcome::Received,
                       !whole ? OutcomeDetail::InFrame
                       : rx_broken_ ? OutcomeDetail::ChannelSwitch
                       : !clean     ? OutcomeDetail::InFrame
                                    : OutcomeDetail::None);
    } else {
        medium_.report(rx_tx_id_, slot_, Outcome::Aborted, OutcomeDetail::StateChange);
    }
    // The link quality follows the last byte of the frame, so after 20 bytes it is in fb_[20].
    if (length < fb_.size()) {
        fb_[length] = valid ? kLqiGood : 0;
    }
    crc_valid_ = valid;
    ++(valid ? stats_.frames_received : stats_.frames_corrupted);
    rx_tx_id_ = 0;
    // Taken up only now because normal_command() never interrupts a reception.
    const State next = deferred_.value_or(State::RxOn);
    deferred_.reset();
    if (next == State::RxOn) {
        set_state(State::RxOn, now);
        protected_ = (regs_[RF2XX_REG__TRX_CTRL_2] & RF2XX_TRX_CTRL_2_MASK__RX_SAFE_MODE) != 0;
    } else {
        set_state(State::Transition, now);
        auto_to_ = next;
        auto_at_ = now + (next == State::TrxOff ? kToTrxOffTime : kRxPllSwitchTime);
    }
    // Raised after the new state is set, so that code run by the interrupt does not find the chip
    // still receiving.
    raise(RF2XX_IRQ_STATUS_MASK__TRX_END);
}

OutcomeDetail At86rf231::not_listening_detail() const {
    switch (state_) {
    case State::Off: return OutcomeDetail::Off;
    case State::Sleep: return OutcomeDetail::Sleep;
    case State::POn:
    case State::TrxOff: return OutcomeDetail::TrxOff;
    case State::PllOn: return OutcomeDetail::PllOn;
    // Stands for Transition alone: on_frame_header() deals with the listening and busy states
    // before it asks.
    default: return OutcomeDetail::Transition;
    }
}

// finish_measurement() looks up the power from measure_.from onwards only once the measurement is
// over, so this is the earliest moment it will still ask about.
Time At86rf231::oldest_needed_time() const { return measure_.active ? measure_.from : kNoNeed; }

// ---- CCA and ED -------------------------------------------------------------

void At86rf231::start_measurement(bool cca, Time now) {
    Time from = now;
    if (state_ == State::Transition && auto_to_ == State::RxOn) {
        from = auto_at_;  // starts once the receiver is on
    } else if (state_ != State::RxOn && state_ != State::BusyRx) {
        return;  // only the receiver measures
    }
    // The receiver also has to be settled on its channel. A start pushed back this way moves the
    // result by as much.
    from = std::max(from, channel_ready_at_);
    // Replaces a measurement still under way, whose result is then never delivered.
    measure_ = Measurement{true, cca, from, from + kMeasureResultDelay};
    if (cca) {
        // Cleared at the request, so that firmware polling TRX_STATUS cannot take the previous
        // check's answer for this one.
        cca_done_ = false;
        cca_idle_ = false;
        ++stats_.ccas;
    }
    arm_wake();
}

inline void At86rf231::cca_result(double p, bool carrier) {
    // The low four bits count steps of 2 dB: the reset value 0xC7 gives 7, a threshold 14 dB above
    // kEdBaseDbm.
    const double threshold = kEdBaseDbm + 2.0 * (regs_[RF2XX_REG__CCA_THRES] & kCcaEdThresMask);
    const bool energy = p > threshold;
    bool busy = energy;
    switch ((regs_[RF2XX_REG__PHY_CC_CCA] & RF2XX_PHY_CC_CCA_MASK__CCA_MODE) >> 5) {
    case 0: busy = energy || carrier; break;
    case 1: busy = energy; break;
    case 2: busy = carrier; break;
    case 3: busy = energy && carrier; break;
    }
    cca_done_ = true;
    cca_idle_ = !busy;
}

inline void At86rf231::finish_measurement() {
    // Cleared ahead of the test below, so that a measurement without a result is over too. That
    // one raises no interrupt and leaves cca_done_ false.
    measure_.active = false;
    if (state_ != State::RxOn && state_ != State::BusyRx) {
        return;  // the receiver went off first: no result
    }
    const Time from = measure_.from, to = measure_.from + kMeasureWindow;
    if (medium_.on_air(slot_, channel_, from, to)) {
        measure_on_air(from, to);
    } else {
        // On a quiet channel the power is the noise floor, whose ED level is known.
        regs_[RF2XX_REG__PHY_ED_LEVEL] = quiet_ed_level_;
        if (measure_.cca) {
            // With nothing on the air in the window, a carrier is assumed only if the chip is in
            // the middle of a frame.
            cca_result(medium_.config().noise_floor_dbm, state_ == State::BusyRx);
        }
    }
    raise(RF2XX_IRQ_STATUS_MASK__CCA_ED_DONE);
}

void At86rf231::measure_on_air(Time from, Time to) {
    const double p = medium_.mean_power_dbm(slot_, channel_, from, to);
    regs_[RF2XX_REG__PHY_ED_LEVEL] = ed_level(p);
    if (measure_.cca) {
        // A frame counts as a carrier from the level the receiver itself could pick up, so raising
        // the reception threshold also makes this part of the check less sensitive.
        cca_result(p, state_ == State::BusyRx || medium_.frame_present(slot_, channel_, from, to, rx_threshold_dbm()));
    }
}

// ---- interrupts -------------------------------------------------------------

void At86rf231::set_pin(bool level) {
    // Stored before the call, so a listener that asks for the level gets the new one.
    irq_pin_ = level;
    if (irq_listener_) {
        irq_listener_(level);
    }
}

// Lazily applied steps that set an enabled interrupt need an event at their
// time so that the pin rises then, not at the next access.
void At86rf231::rearm_wake() {
    const std::uint8_t mask = regs_[RF2XX_REG__IRQ_MASK];
    Time at = kNever;
    // Only these two interrupts come from lazy steps; frame interrupts have events of their own.
    // With the mask bit off no event is spent, and the step waits for the next settle().
    if (pll_lock_pending_ && auto_at_ != kNever && (mask & RF2XX_IRQ_STATUS_MASK__PLL_LOCK)) {
        at = auto_at_;
    }
    if (measure_.active && (mask & RF2XX_IRQ_STATUS_MASK__CCA_ED_DONE)) {
        at = std::min(at, measure_.done_at);
    }
    // An event already armed for the same time is left alone, which spares the clock the work.
    if (at == kNever) {
        wake_.clear();
    } else if (!wake_.armed() || wake_.at() != at) {
        wake_.arm(clock_, at, Callback::to<&At86rf231::on_wake>(this));
    }
}

void At86rf231::on_wake() {
    const Publish publish(*this);
    settle(clock_.now());
    // A second step may still be ahead, such as a measurement that ends after the PLL lock that
    // woke the chip.
    arm_wake();
}

// ---- registers --------------------------------------------------------------

std::uint8_t At86rf231::reg_read(std::uint8_t addr, Time now) {
    const Publish publish(*this);
    settle(now);
    if (state_ == State::Off || state_ == State::Sleep) {
        return 0;  // SPI is not served
    }
    // Register addresses have six bits; higher ones fold back into the table.
    addr &= 0x3F;
    switch (addr) {
    case RF2XX_REG__TRX_STATUS: {
        std::uint8_t v = trx_status_code();
        if (cca_done_) {
            v |= RF2XX_TRX_STATUS_MASK__CCA_DONE;
        }
        if (cca_idle_) {
            v |= RF2XX_TRX_STATUS_MASK__CCA_STATUS;
        }
        return v;
    }
    case RF2XX_REG__IRQ_STATUS: {
        // Reading acknowledges: the flags are handed out once and cleared, and the pin is brought
        // in line with that.
        const std::uint8_t v = irq_status_;
        irq_status_ = 0;
        update_pin();
        return v;
    }
    case RF2XX_REG__PHY_RSSI: {
        std::uint8_t v = crc_valid_ ? RF2XX_PHY_RSSI_MASK__RX_CRC_VALID : 0;
        if (state_ == State::RxOn || state_ == State::BusyRx) {
            const double p = medium_.power_at_dbm(slot_, channel_, now);
            // Steps of 3 dB that begin at 1, with 0 kept for less than the base. Power 10 dB above
            // the base gives 3 + 1 = 4, before the cap at kRssiMax.
            const int rssi = p < kRssiBaseDbm ? 0 : std::min(kRssiMax, static_cast<int>((p - kRssiBaseDbm) / 3.0) + 1);
            v |= static_cast<std::uint8_t>(rssi);
            // Two random bits in positions 5 and 6, clear of the level below them and the CRC flag
            // above. The generator advances at each such read.
            v |= static_cast<std::uint8_t>((random::next(rng_) & 0x3) << 5);  // RND_VALUE
        }
        return v;
    }
    case RF2XX_REG__PHY_CC_CCA:
        return regs_[addr] & static_cast<std::uint8_t>(~RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST);
    default:
        return regs_[addr];
    }
}

void At86rf231::reg_write(std::uint8_t addr, std::uint8_t value) {
    const Publish publish(*this);
    write(addr, value, clock_.now());
}

// The board layer's own writes, each as if made at its time. It logs only
// the writes of a channel check, and those are carried out here directly
// where the chip is in the state the board layer saw; anything else goes
// through write().
void At86rf231::take_board_writes() {
    // The count comes from shared memory, so it is held to the size of the log before it is used
    // as a bound.
    const unsigned n = std::min<unsigned>(mirror_->writes, RPL_SIM_RF_WRITES);
    // Emptied before the writes are carried out, so that they cannot be taken a second time
    // meanwhile.
    mirror_->writes = 0;
    // replay_check() changes nothing when it returns false, so the writes can still be carried out
    // one by one.
    if (n != 3 || !replay_check()) {
        carry_out_writes(n);
    }
}

// Apart, so that the usual replay of a check needs none of its registers.
void At86rf231::carry_out_writes(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        const std::uint8_t addr = mirror_->write_addr[i];
        const std::uint8_t value = mirror_->write_value[i];
        const Time at = mirror_->write_at[i];
        if (auto_at_ <= at && !measure_.active) {
            // The usual step before a write of a check: the switch before it ends.
            const Time end = auto_at_;
            auto_at_ = kNever;
            set_state(auto_to_, end);
        }
        // Settled to the write's logged time, not to the clock's, so that each write meets the
        // state the chip was in then.
        settle(at);
        if (addr == RF2XX_REG__TRX_STATE) {
            // A switch between PLL_ON and RX_ON with nothing but the state
            // machine under way (no chip event armed): all that
            // normal_command(RxOn) or force_command(PllOn) would do then is
            // start the 1 us switch.
            const std::uint8_t cmd = value & RF2XX_TRX_STATE_MASK__TRX_CMD;
            const bool rx_on = cmd == RF2XX_TRX_STATE__RX_ON;
            const State from = rx_on ? State::PllOn : State::RxOn;
            if ((rx_on || cmd == RF2XX_TRX_STATE__FORCE_PLL_ON) && state_ == from && !pll_lock_pending_ &&
                !deferred_ && tx_id_ == 0 && rx_tx_id_ == 0) {
                regs_[RF2XX_REG__TRX_STATE] = cmd;
                // The time up to the write is charged to the old state, so this has to come before
                // state_ changes.
                account(at);
                state_ = State::Transition;
                protected_ = false;
                auto_to_ = rx_on ? State::RxOn : State::PllOn;
                auto_at_ = at + kRxPllSwitchTime;
                arm_wake();
                continue;
            }
        } else if (addr == RF2XX_REG__PHY_CC_CCA && (value & RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST) != 0 &&
                   (value & RF2XX_PHY_CC_CCA_MASK__CHANNEL) == channel_ && state_ != State::Off &&
                   state_ != State::Sleep) {
            // A CCA request on the chip's channel: what write() does then.
            regs_[RF2XX_REG__PHY_CC_CCA] = value & static_cast<std::uint8_t>(~RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST);
            start_measurement(true, at);
            continue;
        }
        // All else takes the full path, including these commands when a frame, a lock or a
        // deferred command is pending.
        write(addr, value, at);
    }
}

// The log a duty-cycled channel check leaves between two entries of the
// chip: FORCE_PLL_ON (the end of the last check), RX_ON and the CCA request,
// the chip listening with nothing else under way and no interrupt for a PLL
// lock or a measurement enabled. The writes are a register access apart,
// longer than a switch, so each finds the switch before it over. These are
// the steps take_board_writes() makes for them one by one, in their order,
// without the tests in between.
bool At86rf231::replay_check() {
    const rpl_sim_radio& m = *mirror_;
    const std::uint8_t cca = m.write_value[2];
    const Time forced = m.write_at[0], rx_on = m.write_at[1], request = m.write_at[2];
    constexpr std::uint8_t kCmd = RF2XX_TRX_STATE_MASK__TRX_CMD;
    // The tests are complete before anything is changed. Energy must not be accounted past the
    // first write, or the listening span below would be negative, and each write must come no
    // sooner than the end of the switch before it.
    if (m.write_addr[0] != RF2XX_REG__TRX_STATE || (m.write_value[0] & kCmd) != RF2XX_TRX_STATE__FORCE_PLL_ON ||
        m.write_addr[1] != RF2XX_REG__TRX_STATE || (m.write_value[1] & kCmd) != RF2XX_TRX_STATE__RX_ON ||
        m.write_addr[2] != RF2XX_REG__PHY_CC_CCA || (cca & RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST) == 0 ||
        (cca & RF2XX_PHY_CC_CCA_MASK__CHANNEL) != channel_ || state_ != State::RxOn || auto_at_ != kNever ||
        measure_.active || pll_lock_pending_ || deferred_ || tx_id_ != 0 || rx_tx_id_ != 0 || wake_.armed() ||
        (regs_[RF2XX_REG__IRQ_MASK] & (RF2XX_IRQ_STATUS_MASK__PLL_LOCK | RF2XX_IRQ_STATUS_MASK__CCA_ED_DONE)) != 0 ||
        accounted_to_ > forced || rx_on < forced + kRxPllSwitchTime || request < rx_on + kRxPllSwitchTime) {
        return false;
    }
    // Listening until FORCE_PLL_ON, a switch, PLL_ON until RX_ON, a switch.
    auto& time = energy_.time;
    // Say accounting stood at 0, a switch takes 64, and the commands came at 1000 and 1500. RX_ON
    // gets 1000, the two switches 128 and PLL_ON 1500 - 1064 = 436, together 1564, which is the
    // new accounted_to_.
    time[static_cast<std::size_t>(PowerState::RxOn)] += forced - accounted_to_;
    time[static_cast<std::size_t>(PowerState::Transition)] += 2 * kRxPllSwitchTime;
    time[static_cast<std::size_t>(PowerState::PllOn)] += rx_on - (forced + kRxPllSwitchTime);
    accounted_to_ = rx_on + kRxPllSwitchTime;
    state_ = State::RxOn;
    // The receiver was off in between, so on_frame_header() must not credit it with a preamble
    // that began before this.
    listen_since_ = rx_on + kRxPllSwitchTime;
    protected_ = false;
    auto_to_ = State::RxOn;
    regs_[RF2XX_REG__TRX_STATE] = RF2XX_TRX_STATE__RX_ON;
    regs_[RF2XX_REG__PHY_CC_CCA] = cca & static_cast<std::uint8_t>(~RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST);
    // What start_measurement(true, request) does in RX_ON with no wake-up
    // armed and neither interrupt enabled.
    const Time from = std::max(request, channel_ready_at_);
    measure_ = Measurement{true, true, from, from + kMeasureResultDelay};
    cca_done_ = false;
    cca_idle_ = false;
    ++stats_.ccas;
    return true;
}

void At86rf231::write(std::uint8_t addr, std::uint8_t value, Time now) {
    // The write acts on the state at its own time, so what was due before then is applied first.
    settle(now);
    if (state_ == State::Off || state_ == State::Sleep) {
        return;
    }
    addr &= 0x3F;
    if (read_only(addr)) {
        return;
    }
    switch (addr) {
    case RF2XX_REG__TRX_STATE:
        // Stored without the upper bits; whether the command is obeyed depends on the state.
        regs_[addr] = value & RF2XX_TRX_STATE_MASK__TRX_CMD;
        command(value, now);
        return;
    case RF2XX_REG__PHY_CC_CCA: {
        const int channel = value & RF2XX_PHY_CC_CCA_MASK__CHANNEL;
        if (channel != channel_) {
            channel_ = channel;
            // Set ahead of start_measurement() below, so that a request written together with a
            // new channel waits for the PLL to settle there.
            channel_ready_at_ = now + kChannelSwitchTime;
            if (state_ == State::BusyRx) {
                rx_broken_ = true;  // the frame being received is lost
            }
        }
        regs_[addr] = value & static_cast<std::uint8_t>(~RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST);
        if (value & RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST) {
            start_measurement(true, now);
        }
        return;
    }
    case RF2XX_REG__PHY_ED_LEVEL:
        // The value written is ignored, and the register changes only when the result arrives.
        start_measurement(false, now);  // a write starts a manual ED measurement
        return;
    case RF2XX_REG__IRQ_MASK:
        regs_[addr] = value;
        // Flags may already be set, so a new mask can move the pin at once; steps still to come
        // may now need a wake-up, or no longer need one.
        update_pin();
        arm_wake();
        return;
    default:
        regs_[addr] = value;
        return;
    }
}

double At86rf231::tx_power_dbm() const {
    return kTxPowerDbm[regs_[RF2XX_REG__PHY_TX_PWR] & RF2XX_PHY_TX_PWR_MASK__TX_PWR];
}

double At86rf231::rx_threshold_dbm() const {
    const int level = regs_[RF2XX_REG__RX_SYN] & RF2XX_RX_SYN_MASK__RX_PDT_LEVEL;
    // Level 0 selects the full sensitivity. From level 1 the threshold starts at kRxPdtBaseDbm and
    // climbs a step each time, so level 3 is two steps above the base.
    return level == 0 ? kSensitivityFloorDbm : kRxPdtBaseDbm + kRxPdtStepDb * (level - 1);
}

// ---- frame buffer and pins ------------------------------------------------

std::uint8_t At86rf231::fifo_read_first() {
    const Publish publish(*this);
    settle(clock_.now());
    if (state_ == State::Off || state_ == State::Sleep) {
        return 0;
    }
    // Opens the read access: only with it set does the end of a read or a cancel release a
    // protected frame.
    reading_ = true;
    return phr_;
}

void At86rf231::fifo_read_remaining(std::uint8_t* buffer, std::uint16_t length) {
    const Publish publish(*this);
    settle(clock_.now());
    const bool served = state_ != State::Off && state_ != State::Sleep;
    for (std::uint16_t i = 0; i < length; ++i) {
        // The caller's buffer is filled in full in any case, with zeros past the end of the frame
        // buffer or when the chip does not answer.
        buffer[i] = served && i < fb_.size() ? fb_[i] : 0;
    }
    if (reading_) {
        protected_ = false;  // the frame has been read out
    }
    reading_ = false;
}

void At86rf231::fifo_write_first(std::uint8_t first) {
    const Publish publish(*this);
    settle(clock_.now());
    if (state_ == State::Off || state_ == State::Sleep) {
        return;
    }
    reading_ = false;
    write_open_ = true;
    dma_started_ = false;
    // The length is known from this first byte, so a transmission may start before the data has
    // been written.
    phr_ = first;
}

void At86rf231::fifo_write_remaining_async(const std::uint8_t* buffer, std::uint16_t length,
                                           std::function<void()> done) {
    const Publish publish(*this);
    const Time now = clock_.now();
    settle(now);
    if (state_ != State::Off && state_ != State::Sleep) {
        // All bytes are copied at once, and byte_in_buffer_by() works out from the times below
        // when each would have arrived. The caller's buffer is therefore not read after this call.
        std::copy_n(buffer, std::min<std::size_t>(length, fb_.size()), fb_.begin());
    }
    dma_count_ = length;
    dma_start_ = now + kDmaSetupTime;
    dma_end_ = dma_start_ + fifo_transfer_time(length);
    dma_cancel_at_ = kNever;
    dma_started_ = true;
    // The flag has to fall before tx_frame() is called, since byte_in_buffer_by() answers no while
    // it is set.
    if (awaiting_fill_ && state_ == State::BusyTx && tx_id_ != 0) {
        // Transmission started on an open write access: the bytes come now.
        awaiting_fill_ = false;
        if (!underrun_seen_) {
            medium_.replace_psdu(tx_id_, tx_frame());
        }
    }
    dma_done_ = std::move(done);
    if (dma_done_) {
        dma_event_.arm(clock_, dma_end_, Callback::to<&At86rf231::on_dma_done>(this));
    } else {
        dma_event_.clear();
    }
}

void At86rf231::fifo_access_cancel() {
    const Publish publish(*this);
    const Time now = clock_.now();
    settle(now);
    // Only a transfer still running is cut off. Bytes that had arrived by now stay valid, and the
    // completion callback is not called.
    if (dma_end_ > now && dma_cancel_at_ == kNever) {
        dma_cancel_at_ = now;
        dma_end_ = now;
        dma_event_.clear();
    }
    if (reading_) {
        protected_ = false;
    }
    reading_ = false;
    write_open_ = false;
    awaiting_fill_ = false;
}

// The event is armed only when a callback was given, so there is one to call.
void At86rf231::on_dma_done() { dma_done_(); }

void At86rf231::publish() {
    if (mirror_ == nullptr) {
        return;
    }
    // Everything is read before the first store: the mirror's bytes could
    // alias the chip's, which would make the compiler read them again.
    const Time measure_done = measurement_done_at();
    // The earliest moment at which a lazy step could set an interrupt flag, or kNever with neither
    // a lock nor a measurement pending.
    const Time next_irq_step = std::min(pll_lock_pending_ ? auto_at_ : kNever, measure_.active ? measure_done : kNever);
    const Time spi_busy = spi_busy_until();
    const std::uint8_t irq_status = irq_status_;
    const std::uint8_t slp_tr = slp_tr_;
    const std::uint8_t fifo_open = reading_ | write_open_ | awaiting_fill_;
    const std::uint8_t irq_mask = regs_[RF2XX_REG__IRQ_MASK];
    const std::uint8_t awake = state_ != State::Off && state_ != State::Sleep;
    const std::uint8_t state = static_cast<std::uint8_t>(state_);
    const std::uint8_t auto_to = static_cast<std::uint8_t>(auto_to_);
    const Time auto_at = auto_at_;
    const Time channel_ready_at = channel_ready_at_;
    const std::uint8_t channel = static_cast<std::uint8_t>(channel_);
    // (The frame events are armed only in BUSY_TX and BUSY_RX.)
    const std::uint8_t plain = !pll_lock_pending_ && !measure_.active && !deferred_ && tx_id_ == 0 && rx_tx_id_ == 0 &&
                               state_ != State::BusyTx && state_ != State::BusyRx && !wake_.armed();
    rpl_sim_radio& m = *mirror_;
    m.next_irq_step = next_irq_step;
    m.measure_done = measure_done;
    m.spi_busy_until = spi_busy;
    m.irq_status = irq_status;
    m.slp_tr = slp_tr;
    m.fifo_open = fifo_open;
    m.irq_mask = irq_mask;
    m.awake = awake;
    m.state = state;
    m.auto_to = auto_to;
    m.auto_at = auto_at;
    m.channel_ready_at = channel_ready_at;
    m.channel = channel;
    // Tells the board layer that no frame, measurement, lock, deferred command or wake-up is in
    // hand. A plain switch may still be under way; auto_to and auto_at describe it.
    m.plain = plain;
}

void At86rf231::set_mirror(rpl_sim_radio* mirror) {
    mirror_ = mirror;
    if (mirror_ != nullptr) {
        mirror_->mirrored = 1;
        // Filled in straight away, so the mirror is valid before the chip is next accessed.
        publish();
    }
}

void At86rf231::set_slp_tr(bool high) {
    const Publish publish(*this);
    const Time now = clock_.now();
    settle(now);
    // Only a change of level has an effect; repeating one must not start a second frame.
    if (high == slp_tr_) {
        return;
    }
    slp_tr_ = high;
    if (high) {
        // A rising edge sends from PLL_ON, as TX_START does, and puts the chip to sleep from
        // TRX_OFF. A falling edge matters only in Sleep, so lowering the pin during a frame does
        // not stop it.
        if (state_ == State::PllOn) {
            begin_tx(now);
        } else if (state_ == State::TrxOff) {
            set_state(State::Sleep, now);
        }
    } else if (state_ == State::Sleep) {
        switch_to(State::TrxOff, now, now + kSleepToTrxOff, false);
    }
}

EnergyAccount At86rf231::energy() {
    const Publish publish(*this);
    const Time now = clock_.now();
    settle(now);
    // Charges the time spent so far in the present state, which otherwise would be added only at
    // the next change.
    account(now);
    return energy_;
}

}  // namespace sim::radio
