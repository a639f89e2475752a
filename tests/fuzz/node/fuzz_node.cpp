// One simulated node running a complete image (FUZZ_NODE_IMAGE, with board id
// FUZZ_NODE_ID) and frames from the fuzzer on the air around it, virtual time
// running between them so that the node's timers, trickle, DAOs and UID
// exchanges go on. Each input starts a fresh engine with an erased flash,
// so an input replays exactly. It stops with a report when the node faults,
// stalls, returns from main or is reset by its watchdog.
//
// An input is a list of records:
//   0xFF                 reboot with the restore marker in the flash
//   0xFE                 reboot
//   0xFD o2 o1 o0 v      the flash byte at offset o2 o1 o0 set to v (outside)
//   g  n  bytes[n % 126] after g * 40 ms, a frame of those bytes (the FCS is
//                        added), sent again and again for one strobe so that
//                        a duty-cycled receiver wakes up to it
// The run ends kTail after the last record, or at kLimit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "sim/engine.h"
#include "sim/image.h"
#include "sim/radio/fcs.h"
#include "sim/radio/medium.h"
#include "sim/radio/rf231-chip.h"
#include "sim/time.h"

namespace {

using sim::Time;

constexpr Time kGapUnit = sim::ms(40);
constexpr Time kStrobe = sim::ms(36);      // longer than the receivers' channel check period
constexpr Time kCopyGap = sim::us(1000);   // between copies, as the MAC strobes
constexpr Time kTail = sim::seconds(3);
constexpr Time kLimit = sim::seconds(120);
constexpr double kPowerDbm = 0.0;          // about -40 dBm at the node, 1 m away
constexpr size_t kMaxData = 125;           // 127 bytes with the FCS
constexpr uint8_t kRestoreReboot = 0xFF;
constexpr uint8_t kReboot = 0xFE;
constexpr uint8_t kFlashByte = 0xFD;
constexpr uint8_t kRestoreMarker = 0x54;   // 0xAB as the state store reads it

// A sender on the medium that hears nothing.
class Injector final : public sim::radio::MediumListener {
public:
    explicit Injector(sim::Engine& engine) : clock_(engine, nullptr) {}
    void on_frame_header(const sim::radio::Transmission&) override {}
    Time oldest_needed_time() const override { return kNoNeed; }
    sim::radio::EventClock& event_clock() override { return clock_; }

private:
    sim::radio::EngineClock clock_;
};

// A finding: the node's misbehaviour, said, then the fuzzer's crash report.
// To follow an input: FUZZ_NODE_CONSOLE=1 shows the node's console,
// FUZZ_NODE_OUT=DIR writes the air's radio.pcap and radio.csv there.
class Watch final : public sim::Observer {
public:
    void console_line(const sim::Node&, Time at, std::string_view line) override {
        if (show_console_) {
            std::fprintf(stderr, "%.6f;%.*s\n", sim::to_seconds(at), static_cast<int>(line.size()), line.data());
        }
    }
    void node_event(const sim::Node& node, Time at, const sim::NodeEvent& event) override {
        const auto* reset = std::get_if<sim::event::Reset>(&event);
        const bool bad = (reset != nullptr && reset->reason == sim::ResetReason::Watchdog) ||
                         std::holds_alternative<sim::event::MainReturned>(event) ||
                         std::holds_alternative<sim::event::Fault>(event);
        if (bad) {
            std::fprintf(stderr, "fuzz_node: %s at %.6f s: %s\n", node.name().c_str(), sim::to_seconds(at),
                         sim::describe(event).c_str());
            std::abort();
        }
    }

private:
    bool show_console_ = std::getenv("FUZZ_NODE_CONSOLE") != nullptr;
};

struct Frame {
    Time at;
    std::vector<uint8_t> psdu;
};

void send_strobe(sim::Engine& engine, sim::radio::Medium& medium, sim::radio::Rf231Chip& chip, int slot,
                 const std::vector<uint8_t>& psdu) {
    const Time air = sim::radio::airtime(static_cast<unsigned>(psdu.size()));
    const Time first = engine.now() + sim::radio::At86rf231::kTxStartDelay;
    for (Time start = first; start < first + kStrobe; start += air + kCopyGap) {
        engine.schedule(start - sim::radio::At86rf231::kTxStartDelay, [&engine, &medium, &chip, slot, psdu, start] {
            medium.transmit(slot, engine.now(), chip.model().channel(), kPowerDbm, start,
                            static_cast<uint8_t>(psdu.size()), psdu);
        });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The world needs the engine and the engine the world's chips.
    std::unique_ptr<sim::radio::RadioWorld> world_ptr;
    sim::EngineOptions options;
    options.keep_console = false;
    options.lookahead = sim::radio::kRadioLookahead;
    options.radio_factory = [&world_ptr](sim::Node& n) { return world_ptr->factory()(n); };
    sim::Engine engine(options);
    static const auto image = std::make_shared<const sim::ImageFile>(FUZZ_NODE_IMAGE);
    engine.add_image_file(image);
    static const char* const out = std::getenv("FUZZ_NODE_OUT");
    world_ptr = std::make_unique<sim::radio::RadioWorld>(engine, sim::radio::RadioConfig{}, out != nullptr ? out : "",
                                                         sim::radio::RadioOutputs{.radio_log = out != nullptr});
    sim::radio::RadioWorld& world = *world_ptr;
    Watch watch;
    engine.add_observer(&watch);

    sim::NodeConfig config;
    config.image = FUZZ_NODE_IMAGE;
    config.id = FUZZ_NODE_ID;
    sim::Node& node = engine.add_node(config);
    Injector injector(engine);
    const int slot = world.medium().attach(&injector, 0xfffe, {1.0, 0.0, 0.0});

    Time at = sim::ms(1100);  // the node has booted (its platform waits a second first)
    size_t i = 0;
    while (i < size && at < kLimit) {
        const uint8_t tag = data[i++];
        if (tag == kRestoreReboot || tag == kReboot) {
            engine.schedule(at, [&node, tag] {
                if (tag == kRestoreReboot) {
                    node.flash().poke(0, kRestoreMarker);
                }
                node.reset(sim::ResetReason::Reboot);
            });
            at += sim::ms(1);
            continue;
        }
        if (tag == kFlashByte) {
            if (size - i < 4) {
                break;
            }
            const uint32_t offset = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
            const uint8_t value = data[i + 3];
            i += 4;
            engine.schedule(at, [&node, offset, value] { node.flash().poke(offset, value); });
            continue;
        }
        if (i >= size) {
            break;
        }
        at += tag * kGapUnit;
        const size_t wanted = data[i++] % (kMaxData + 1);
        const size_t n = std::min(wanted, size - i);
        std::vector<uint8_t> psdu(data + i, data + i + n);
        i += n;
        const uint16_t fcs = sim::radio::fcs16(psdu);
        psdu.push_back(static_cast<uint8_t>(fcs));
        psdu.push_back(static_cast<uint8_t>(fcs >> 8));
        engine.schedule(at, [&engine, &world, slot, psdu = std::move(psdu)] {
            send_strobe(engine, world.medium(), *world.chips().front(), slot, psdu);
        });
        at += kStrobe + sim::radio::kMaxAirtime;
    }
    const sim::RunResult result = engine.run_until(std::min(at + kTail, kLimit));
    if (!result) {
        std::fprintf(stderr, "fuzz_node: %s\n", result.error.c_str());
        std::abort();
    }
    world.medium().detach(slot);
    engine.remove_observer(&watch);
    return 0;
}
