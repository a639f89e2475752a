// The shared radio medium: who hears whom at what power, every frame on the
// air with its exact timing, energy on a channel over an interval and the
// signal-to-interference ratio of a frame at a receiver.
//
// Exactness: a transmission is registered when the sender's chip commits to
// it, at least the PLL settling time (16 us) before its first symbol. Every
// query about an interval [from, to) counts exactly the frames that started
// before `to`, so a CCA or a reception decided at time t sees every frame
// that began before t, whatever order the engine ran the nodes in.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sim/radio/channel.h"
#include "sim/radio/event-clock.h"
#include "sim/radio/phy.h"
#include "sim/radio/radio-config.h"

namespace sim::radio {

class PcapWriter;

// What became of a frame at one receiver that it reached above the
// sensitivity floor (the radio log's outcome).
enum class Outcome : std::uint8_t {
    Received,          // synchronised, CRC valid
    BelowSensitivity,  // weaker than the receiver's RX_SYN threshold
    SinrTooLow,        // lost to interference or noise (the log tells which)
    NotListening,      // the receiver was not in RX_ON (detail: its state), or came too late for the preamble
    Busy,              // receiving another frame, sending, or holding an unread one
    WrongChannel,
    LinkLoss,          // dropped by the link itself (Gilbert-Elliott or a trace)
    Truncated,         // the sender stopped before the frame's end
    Aborted,           // the receiver left the frame (state change, channel switch, power)
    BadFcs,            // heard whole and clean, but its bytes fail the check (a transmit underrun)
};
enum class OutcomeDetail : std::uint8_t {
    None, Off, Sleep, TrxOff, PllOn, Transition, LatePreamble, Receiving, Sending, Holding, AtSync, InFrame,
    StateChange, ChannelSwitch,
};
const char* to_string(Outcome o);
const char* to_string(OutcomeDetail d);

struct FrameOutcome {
    int rx = -1;
    Outcome outcome = Outcome::Received;
    OutcomeDetail detail = OutcomeDetail::None;
    std::uint64_t other = 0;  // the frame it met: being received, or sent (Busy)
};

struct Transmission;

// Told every frame once it is over and written to the capture, with what
// became of it at each receiver (in receiver order) and its number in the
// capture (1 for the first frame).
class FrameLog {
public:
    virtual ~FrameLog() = default;
    virtual void frame_done(const Transmission& tx, std::uint64_t number,
                            const std::vector<FrameOutcome>& outcomes) = 0;
};

struct Position {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct Transmission {
    std::uint64_t id = 0;
    int sender = -1;             // medium slot of the sender
    NodeId sender_id = 0;
    int channel = 0;
    double power_dbm = 0.0;
    Time start = 0;              // first preamble symbol on air
    Time end = 0;                // end of the last byte the length byte announces
    Time cut = 0;                // when it actually left the air (== end unless aborted)
    std::uint8_t phr = 0;        // the length byte sent
    std::vector<std::uint8_t> psdu;  // the bytes sent, FCS included
    bool captured = false;
    std::uint64_t number = 0;        // in the capture, once written (1 for the first)
    // With varying power or links that drop frames: per receiver slot, the
    // frame's power there and whether its link lost it (empty otherwise).
    struct AtReceiver {
        double power_dbm;
        bool link_lost;
    };
    std::vector<AtReceiver> at_rx;
    std::vector<FrameOutcome> outcomes;  // with a frame log only
};

// What a chip attached to the medium is told and asked.
class MediumListener {
public:
    virtual ~MediumListener() = default;
    // At tx.start + kPhrEndOffset, for every frame that reaches this node
    // above the sensitivity floor.
    virtual void on_frame_header(const Transmission& tx) = 0;
    // The earliest time a measurement the chip still has to evaluate
    // starts at (kNoNeed if none): the medium keeps frames back to there.
    virtual Time oldest_needed_time() const = 0;
    static constexpr Time kNoNeed = INT64_MAX;
    // Events for this node (the frame headers it is to hear) go here.
    virtual EventClock& event_clock() = 0;
};

class Medium {
public:
    explicit Medium(RadioConfig config);
    ~Medium();
    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;

    const RadioConfig& config() const { return config_; }

    // Returns the slot that names the node in the calls below.
    int attach(MediumListener* listener, NodeId id, Position position);
    void detach(int slot);
    void set_position(int slot, Position position);
    // Per-link loss replacing the model (std::nullopt: back to the model).
    void set_link_loss(NodeId from, NodeId to, std::optional<double> loss_db, bool both_ways = true);
    double loss_db(int from, int to);

    // Puts a frame on the air from start on; now is the sender's clock
    // (a board call runs ahead of the scheduler). Returns the frame's id.
    std::uint64_t transmit(int sender, Time now, int channel, double power_dbm, Time start,
                           std::uint8_t phr, std::vector<std::uint8_t> psdu);
    // The sender stopped sending at time at (a forced state change); a frame
    // cut before its start never went on the air.
    void cut(std::uint64_t tx_id, Time at);
    const Transmission* find(std::uint64_t tx_id) const;
    // The sender learnt the bytes of a frame already on air (late DMA).
    void replace_psdu(std::uint64_t tx_id, std::vector<std::uint8_t> psdu);

    double rx_power_dbm(const Transmission& tx, int rx);
    bool link_lost(const Transmission& tx, int rx) const {
        return static_cast<std::size_t>(rx) < tx.at_rx.size() && tx.at_rx[rx].link_lost;
    }
    // Mean power on the channel at rx over [from, to), noise included.
    double mean_power_dbm(int rx, int channel, Time from, Time to);
    // Power on the channel at rx just before time t, noise included.
    double power_at_dbm(int rx, int channel, Time t);
    // Worst signal-to-interference-and-noise ratio of tx at rx over [from, to).
    double min_sinr_db(const Transmission& tx, int rx, Time from, Time to);
    // Probability that the bits of tx sent over [from, to) all arrive at rx,
    // each stretch of steady interference at its own SINR.
    double bits_success_probability(const Transmission& tx, int rx, Time from, Time to);
    // Whether tx's bytes reach rx intact, the frame having ended at `end`:
    // its SINR stayed at or above capture_threshold_db (reception
    // "threshold"), or a draw from the seed against the chance that every
    // PSDU bit arrived (reception "ber").
    bool survives(const Transmission& tx, int rx, Time end);
    // The instant of tx at rx over [from, to) with the most interference:
    // the SINR then and the strongest other frame then (0 if none).
    struct Worst {
        double sinr_db;
        double interference_mw;
        std::uint64_t strongest;
    };
    Worst worst_interference(const Transmission& tx, int rx, Time from, Time to);
    // Whether a frame arriving above power_dbm overlaps [from, to) (carrier sense).
    bool frame_present(int rx, int channel, Time from, Time to, double min_power_dbm);
    // Whether any other node's frame on the channel overlaps [from, to) at
    // rx. If none does, the mean power there is the noise floor and no frame
    // is present (a quiet channel, the common case of a channel check).
    bool on_air(int rx, int channel, Time from, Time to) const {
        return !txs_.empty() && any_overlapping(rx, channel, from, to);
    }

    // Capture of every frame put on the air, written in order of start.
    void set_capture(PcapWriter* pcap) { pcap_ = pcap; }
    // A capture as a sniffer beside one node would make it: every frame that
    // reached the node at the sensitivity floor or above, with its power there.
    void add_receiver_capture(int slot, PcapWriter* pcap) { receiver_captures_.emplace_back(slot, pcap); }
    // Receivers report what became of each frame (report); the log gets
    // every frame with its outcomes once it is over. Without a log, reports
    // cost nothing.
    void set_frame_log(FrameLog* log) { log_ = log; }
    void report(std::uint64_t tx_id, int rx, Outcome outcome, OutcomeDetail detail = OutcomeDetail::None,
                std::uint64_t other = 0) {
        if (log_ != nullptr) {
            add_outcome(tx_id, FrameOutcome{rx, outcome, detail, other});
        }
    }
    // A frame's number in the capture (1 for the first), once every frame
    // that starts before it is known (kFlushAll or later than its start).
    std::uint64_t capture_number(std::uint64_t tx_id) const;
    NodeId id_of(int slot) const { return nodes_.at(slot).id; }
    std::size_t slots() const { return nodes_.size(); }
    // Writes every finished frame (and all frames when at is kFlushAll).
    void flush_capture(Time at);
    static constexpr Time kFlushAll = INT64_MAX;
    // Longest that a registration can come after another node's, in virtual
    // time (the engine lets nodes run this far apart, at most).
    static constexpr Time kMaxLag = usec(1000);

    using Observer = std::function<void(const Transmission&)>;
    void set_observer(Observer observer) { observer_ = std::move(observer); }

    std::size_t frames_on_air_total() const { return next_tx_id_ - 1; }

private:
    struct Node {
        MediumListener* listener = nullptr;
        NodeId id = 0;
        Position position;
        std::uint64_t frames = 0;  // put on air, for links that step per frame
    };
    // Whether tx, which starts before the end of a window from `from`, is
    // another node's frame on the channel still on the air in it at rx.
    static bool heard_during(const Transmission& tx, int rx, int channel, Time from) {
        return tx.channel == channel && tx.sender != rx && tx.cut > from;
    }
    bool any_overlapping(int rx, int channel, Time from, Time to) const;
    template <typename F>
    void for_each_overlapping(int rx, int channel, Time from, Time to, std::uint64_t except, F&& f);
    double model_loss_db(const Node& a, const Node& b) const;
    void add_outcome(std::uint64_t tx_id, FrameOutcome outcome);
    template <typename F>
    void for_each_stretch(const Transmission& tx, int rx, Time from, Time to, F&& f);
    double shadowing_db(NodeId a, NodeId b) const;
    void rebuild_losses();
    // A frame's header reaching a receiver: its id above kSlotBits, the
    // receiver's slot below.
    static constexpr unsigned kSlotBits = 20;
    void deliver_header(std::uint64_t frame_and_rx);
    void prune(Time now);

    RadioConfig config_;
    std::vector<Node> nodes_;
    std::vector<double> loss_;  // loss_[from * n + to] in dB
    bool losses_dirty_ = true;
    std::unordered_map<std::uint64_t, double> overrides_;  // (from << 32 | to) -> dB
    std::deque<Transmission> txs_;  // sorted by (start, sender_id)
    std::uint64_t next_tx_id_ = 1;
    std::uint64_t captured_ = 0;  // frames written to the capture so far
    PcapWriter* pcap_ = nullptr;
    std::vector<std::pair<int, PcapWriter*>> receiver_captures_;
    FrameLog* log_ = nullptr;
    Observer observer_;
    PowerVariation variation_;
    LinkLosses link_losses_;
    bool per_receiver_ = false;  // frames carry at_rx
    std::vector<std::pair<Time, double>> steps_;  // for_each_stretch's, kept to save allocations
};

}  // namespace sim::radio
