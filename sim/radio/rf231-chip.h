// Plugs the radio models into the engine: the AT86RF231 model as a node's
// RadioChip (charging SPI time on the node before each access), and the
// RadioWorld that owns the medium and writes radio.pcap and energy.csv.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/chips.h"
#include "sim/engine.h"
#include "sim/radio/at86rf231.h"
#include "sim/radio/medium.h"
#include "sim/radio/pcap-writer.h"
#include "sim/radio/radio-log.h"

namespace sim::radio {

// Virtual time and events of the engine, for one node's chip. Inside that
// node's board call its own clock (ahead of the engine's) is the one that
// counts; the events are the node's own.
class EngineClock final : public EventClock {
public:
    EngineClock(Engine& engine, Node* node) : engine_(engine), node_(node) {}
    Time now() const override;
    EventToken schedule(Time at, std::function<void()> handler) override;
    EventToken schedule_callback(Time at, Callback handler) override;
    void cancel(EventToken token) override;

private:
    Engine& engine_;
    Node* node_;  // null: events for no node in particular
};

// How far nodes may run ahead of each other when the radio is their only
// link: another node's board call reaches this one no sooner than a frame
// header on the air (the 16 us transmit lead plus the synchronisation
// header and length byte). Board calls that read the medium (a CCA result,
// RSSI) wait for every other node first (charge), so that they see
// every frame that began before them. Set it as EngineOptions::lookahead.
constexpr Time kRadioLookahead = At86rf231::kTxStartDelay + kPhrEndOffset;

// Starts on a cache line: what a channel check reads fills its first six.
class alignas(64) Rf231Chip final : public RadioChip {
public:
    Rf231Chip(Node& node, Medium& medium);

    void reset() override;
    void power_off() override;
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
    void catch_up() override { chip_.catch_up(); }

    At86rf231& model() { return chip_; }

    // A GPIO write (SLP_TR) and the call around it.
    static constexpr Time kPinWriteTime = RPL_SIM_RF_PIN_CYCLES;

private:
    // Waits for a DMA transfer in progress, then the access itself; reads
    // of the medium wait for the other nodes.
    // Longest SPI work charged in one piece, without taking interrupts:
    // well under one console byte (20 us).
    static constexpr Time kUninterruptedSpi = us(8);
    void spi(Time cost, bool reads_medium = false);
    // Its two parts: the lead-up (what is left to charge), and whether the
    // charge must wait for the other nodes.
    Time spi_lead(Time cost);
    bool waits_for_others(Time cost, bool reads_medium);
    bool completes_measurement(Time cost) const;

    Node& node_;
    bool wait_for_cca_;
    EngineClock clock_;
    At86rf231 chip_;
};

// What a RadioWorld writes besides radio.pcap and energy.csv.
struct RadioOutputs {
    bool radio_log = false;         // radio.csv
    std::vector<NodeId> captures;   // radio-<node>.pcap: what reached each of these nodes
};

// The radio side of one run: the medium every node's chip is attached to,
// the capture of the air, the radio log and the energy figures.
class RadioWorld {
public:
    // out_dir empty: no files.
    RadioWorld(Engine& engine, RadioConfig config, const std::string& out_dir, RadioOutputs outputs = {});
    ~RadioWorld();

    // For EngineOptions::radio_factory; the world must outlive the engine's nodes.
    RadioFactory factory();
    Medium& medium() { return medium_; }
    const std::vector<Rf231Chip*>& chips() const { return chips_; }

    // Writes what is still buffered of radio.pcap and radio.csv, and the
    // whole energy.csv.
    void finish();

private:
    Medium medium_;
    std::unique_ptr<PcapWriter> pcap_;
    std::vector<std::string> names_;  // by medium slot
    std::unique_ptr<RadioLog> log_;
    std::vector<NodeId> capture_ids_;
    std::vector<std::unique_ptr<PcapWriter>> receiver_captures_;
    std::string out_dir_;
    std::vector<Rf231Chip*> chips_;
    std::vector<const Node*> nodes_;
};

}  // namespace sim::radio
