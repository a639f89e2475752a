#include "sim/radio/rf231-chip.h"

#include "sim/radio/energy.h"

#include <algorithm>
#include <stdexcept>

namespace sim::radio {

Time EngineClock::now() const {
    const Node* running = engine_.current();
    return running != nullptr && (running == node_ || node_ == nullptr) ? running->now() : engine_.now();
}

namespace {

EventToken token_of(EventId id) { return (static_cast<EventToken>(id.slot) + 1) << 32 | id.generation; }

}  // namespace

EventToken EngineClock::schedule(Time at, std::function<void()> handler) {
    return token_of(node_ != nullptr ? node_->schedule(at, std::move(handler))
                                     : engine_.schedule(at, std::move(handler)));
}

EventToken EngineClock::schedule_callback(Time at, Callback handler) {
    return token_of(node_ != nullptr ? node_->schedule(at, handler) : engine_.schedule(at, handler));
}

void EngineClock::cancel(EventToken token) {
    if (token == kNoEvent) {
        return;
    }
    EventId id;
    id.slot = static_cast<uint32_t>((token >> 32) - 1);
    id.generation = static_cast<uint32_t>(token & 0xFFFFFFFF);
    engine_.cancel(id);
}

Rf231Chip::Rf231Chip(Node& node, Medium& medium)
    : node_(node),
      wait_for_cca_(medium.config().cca_status_wait),
      clock_(node.engine(), &node),
      chip_(clock_, medium, node.id(),
            Position{node.config().position[0], node.config().position[1], node.config().position[2]}) {
    // Accesses are node-local work except where they read the medium: exact
    // as long as nodes run ahead of each other by no more than kRadioLookahead.
    if (node.engine().options().lookahead > kRadioLookahead) {
        throw std::invalid_argument("engine lookahead exceeds the radio's frame header latency");
    }
    chip_.set_irq_listener([this](bool level) { node_.set_pin(Pin::RadioIrq, level); });
    chip_.set_mirror(&node.shared_cpu()->radio);
    chip_.power_off();  // until the board powers on
}

// A result is due no sooner than its window ends: an access that waits for
// the others because of what it sees ends past the shared horizon.
static_assert(At86rf231::kMeasureResultDelay >= At86rf231::kMeasureWindow);

void Rf231Chip::spi(Time cost, bool reads_medium) {
    cost = spi_lead(cost);
    if (waits_for_others(cost, reads_medium)) {
        node_.charge_past_horizon(cost);  // after every other node's earlier work
    } else {
        node_.charge_local(cost);
    }
}

Time Rf231Chip::spi_lead(Time cost) {
    chip_.catch_up();  // a CCA the board layer requested times this access
    const Time busy = chip_.spi_busy_until() - node_.now();
    cost += busy > 0 ? busy : 0;
    // A long transfer (a frame-buffer read, or a wait for the DMA) lets
    // interrupts in while the bus works, as on the board: a console byte
    // must not overrun the UART behind it. Only its last part is the access.
    if (cost > kUninterruptedSpi) {
        node_.spend_local(cost - At86rf231::kRegisterAccessTime);
        cost = At86rf231::kRegisterAccessTime;
    }
    return cost;
}

// A read of the medium counts the frames that began before some time T
// (the access itself, or the end of a CCA window). Every frame that begins
// before T is known once no other node can still act before T - 16 us;
// otherwise the access waits for the other nodes first.
bool Rf231Chip::waits_for_others(Time cost, bool reads_medium) {
    Time sees_until = 0;
    if (reads_medium) {
        sees_until = node_.now() + cost;
    }
    if (completes_measurement(cost)) {
        sees_until = std::max(sees_until, chip_.measurement_window_end());
    }
    return sees_until != 0 && sees_until > node_.engine().shared_horizon() + At86rf231::kTxStartDelay;
}

// The access will find a CCA or ED result due: it evaluates the channel.
bool Rf231Chip::completes_measurement(Time cost) const {
    const Time done = chip_.measurement_done_at();
    return done != 0 && done <= node_.now() + cost;
}

// The board's supply comes up (or the node resets): the chip restarts in P_ON.
void Rf231Chip::reset() { chip_.power_on(); }

// The board loses its supply: off the air, nothing heard, no current.
void Rf231Chip::power_off() { chip_.power_off(); }

void Rf231Chip::chip_reset() {
    spi(At86rf231::kResetTime);
    chip_.reset();
}

uint8_t Rf231Chip::reg_read(uint8_t addr) {
    chip_.catch_up();
    addr &= 0x3F;
    const Time done = chip_.measurement_done_at();
    if (wait_for_cca_ && addr == RF2XX_REG__TRX_STATUS && done > node_.now() + 2 * At86rf231::kRegisterAccessTime) {
        // Polling reads until the CCA result would all read "not done". Once
        // no other node is more than 208 us behind the result, every event
        // that can reach this node before it is known (another node's frame
        // header comes 208 us after that node acts), so one long read up to
        // the result or that event stands for all of them: the same in every
        // interleaving of the nodes.
        Engine& engine = node_.engine();
        const Time start = node_.now();
        // Nothing waits in the queue before the engine's time, so the
        // horizon is asked only where that does not settle it.
        if (engine.now() + kRadioLookahead < done && engine.shared_horizon() + kRadioLookahead < done) {
            node_.charge(At86rf231::kRegisterAccessTime);  // let the others catch up first
        }
        const Time result = chip_.measurement_done_at();
        // The horizon the node keeps is never later than the next event
        // aimed at it: up to there, no need to ask.
        const Time next_event = result <= node_.shared_cpu()->horizon ? result : engine.event_horizon(node_);
        const Time until = std::max(start + At86rf231::kRegisterAccessTime, std::min(result, next_event));
        // What spi() does, with the charge made here: after it the other
        // nodes have run, and each return on the way back to the image is
        // mispredicted, so one call fewer in between counts. (This access
        // reads no register of the medium: only a result it finds due
        // makes it wait for the others.)
        const Time cost = spi_lead(std::max<Time>(0, until - node_.now()));
        if (completes_measurement(cost) &&
            chip_.measurement_window_end() > engine.shared_horizon() + At86rf231::kTxStartDelay) {
            node_.charge_past_horizon(cost);
        } else {
            node_.charge_local(cost);
        }
        return chip_.reg_read(addr, node_.now());  // the node's clock: its own board call
    }
    spi(At86rf231::kRegisterAccessTime, addr == RF2XX_REG__PHY_RSSI);
    return chip_.reg_read(addr);
}

void Rf231Chip::reg_write(uint8_t addr, uint8_t value) {
    spi(At86rf231::kRegisterAccessTime);
    chip_.reg_write(addr, value);
}

uint8_t Rf231Chip::fifo_read_first() {
    spi(At86rf231::kFifoOpenTime);
    return chip_.fifo_read_first();
}

void Rf231Chip::fifo_read_remaining(uint8_t* buffer, uint16_t length) {
    spi(At86rf231::fifo_transfer_time(length) + At86rf231::kSpiSelectTime);
    chip_.fifo_read_remaining(buffer, length);
}

void Rf231Chip::fifo_write_first(uint8_t first) {
    spi(At86rf231::kFifoOpenTime);
    chip_.fifo_write_first(first);
}

void Rf231Chip::fifo_write_remaining_async(const uint8_t* buffer, uint16_t length, handler_t handler,
                                           handler_arg_t arg) {
    spi(At86rf231::kSpiSelectTime);
    std::function<void()> done;
    if (handler != nullptr) {
        done = [this, handler, arg] { node_.post_completion(Irq::Dma1, handler, arg); };
    }
    chip_.fifo_write_remaining_async(buffer, length, std::move(done));
}

void Rf231Chip::fifo_access_cancel() {
    spi(At86rf231::kSpiSelectTime);
    chip_.fifo_access_cancel();
}

void Rf231Chip::slp_tr(bool level) {
    chip_.catch_up();
    if (completes_measurement(kPinWriteTime)) {
        node_.charge(kPinWriteTime);
    } else {
        node_.charge_local(kPinWriteTime);
    }
    chip_.set_slp_tr(level);
}

RadioWorld::RadioWorld(Engine&, RadioConfig config, const std::string& out_dir, RadioOutputs outputs)
    : medium_(std::move(config)), out_dir_(out_dir) {
    if (!out_dir_.empty()) {
        pcap_ = std::make_unique<PcapWriter>(out_dir_ + "/radio.pcap");
        medium_.set_capture(pcap_.get());
        if (outputs.radio_log) {
            log_ = std::make_unique<RadioLog>(out_dir_ + "/radio.csv", medium_, names_);
            medium_.set_frame_log(log_.get());
        }
        capture_ids_ = outputs.captures;
    }
}

RadioWorld::~RadioWorld() {
    medium_.set_capture(nullptr);
    medium_.set_frame_log(nullptr);
}

RadioFactory RadioWorld::factory() {
    return [this](Node& node) {
        auto chip = std::make_unique<Rf231Chip>(node, medium_);
        const auto slot = static_cast<std::size_t>(chip->model().slot());
        names_.resize(std::max(names_.size(), slot + 1));
        names_[slot] = node.name();
        if (std::find(capture_ids_.begin(), capture_ids_.end(), node.id()) != capture_ids_.end()) {
            receiver_captures_.push_back(std::make_unique<PcapWriter>(out_dir_ + "/radio-" + node.name() + ".pcap"));
            medium_.add_receiver_capture(static_cast<int>(slot), receiver_captures_.back().get());
        }
        chips_.push_back(chip.get());
        nodes_.push_back(&node);
        return chip;
    };
}

void RadioWorld::finish() {
    medium_.flush_capture(Medium::kFlushAll);
    if (pcap_) {
        pcap_->flush();
    }
    if (log_) {
        log_->flush();
    }
    for (const auto& capture : receiver_captures_) {
        capture->flush();
    }
    if (out_dir_.empty()) {
        return;
    }
    std::vector<NodeEnergy> energy;
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        energy.push_back({nodes_[i]->name(), chips_[i]->model().energy()});
    }
    write_energy_csv(out_dir_ + "/energy.csv", energy);
}

}  // namespace sim::radio
