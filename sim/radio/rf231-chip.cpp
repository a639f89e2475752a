#include "sim/radio/rf231-chip.h"

#include "sim/radio/energy.h"

#include <algorithm>

namespace sim::radio {

Time EngineClock::now() const {
    const Node* running = engine_.current();
    return running != nullptr && (running == node_ || node_ == nullptr) ? running->now() : engine_.now();
}

EventToken EngineClock::schedule(Time at, std::function<void()> handler) {
    const EventId id = engine_.schedule(at, std::move(handler));
    return (static_cast<EventToken>(id.slot) + 1) << 32 | id.generation;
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
    chip_.set_irq_listener([this](bool level) { node_.set_pin(Pin::RadioIrq, level); });
    chip_.power_off();  // until the board powers on
}

void Rf231Chip::spi(Time cost) {
    const Time busy = chip_.spi_busy_until() - node_.now();
    node_.charge(cost + (busy > 0 ? busy : 0));
}

// The board's supply comes up (or the node resets): the chip restarts in P_ON.
void Rf231Chip::reset() { chip_.power_on(); }

void Rf231Chip::chip_reset() {
    node_.charge(At86rf231::kResetTime);
    chip_.reset();
}

uint8_t Rf231Chip::reg_read(uint8_t addr) {
    Time cost = At86rf231::kRegisterAccessTime;
    if (wait_for_cca_ && (addr & 0x3F) == RF2XX_REG__TRX_STATUS) {
        // Polling reads until the CCA result would all read "not done", and
        // nothing can interrupt the node before the next queued event (other
        // nodes reach it through the air only later still): one long read
        // up to the result or that event stands for all of them.
        const Time now = node_.now();
        const Time until = std::min(chip_.measurement_done_at(), node_.engine().horizon());
        cost = std::max(cost, until - now);
    }
    spi(cost);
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
    node_.charge(At86rf231::kSpiSelectTime);
    chip_.fifo_access_cancel();
}

void Rf231Chip::slp_tr(bool level) {
    node_.charge(kPinWriteTime);
    chip_.set_slp_tr(level);
}

RadioWorld::RadioWorld(Engine&, RadioConfig config, const std::string& out_dir)
    : medium_(std::move(config)), out_dir_(out_dir) {
    if (!out_dir_.empty()) {
        pcap_ = std::make_unique<PcapWriter>(out_dir_ + "/radio.pcap");
        medium_.set_capture(pcap_.get());
    }
}

RadioWorld::~RadioWorld() { medium_.set_capture(nullptr); }

RadioFactory RadioWorld::factory() {
    return [this](Node& node) {
        auto chip = std::make_unique<Rf231Chip>(node, medium_);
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
