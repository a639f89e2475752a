/*
 * Keeps the list of frames on air and works out who hears them, at what power and against what
 * interference. transmit() fixes a frame's start and power, files it in txs_ and schedules a
 * header event at the listeners that can hear it; the queries on power, SINR and survival then
 * sweep the same list. The sweeps, the capture numbers and the pruning rely on txs_ being sorted
 * by start. flush_capture() must have written a frame before prune() may drop it. Path losses sit
 * in a matrix that is rebuilt on the next use after a node or link changes.
 */
#include "sim/radio/medium.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "sim/radio/pcap-writer.h"
#include "sim/random.h"

namespace sim::radio {
namespace {

// Compares below any finite sensitivity floor, so a sender does not hear its own frame.
constexpr double kNoSignal = -std::numeric_limits<double>::infinity();

// Frames that ended longer ago than this are no longer needed for a
// reception that is still under way (the longest frame plus a margin).
constexpr Time kKeepAfterEnd = kMaxAirtime + usec(1000);

std::uint64_t link_key(NodeId from, NodeId to) { return (static_cast<std::uint64_t>(from) << 32) | to; }

bool trace_sets_losses(const RadioConfig& c) {
    return std::any_of(c.trace.begin(), c.trace.end(), [](const TracePoint& p) { return p.loss_db.has_value(); });
}

}  // namespace

const char* to_string(Outcome o) {
    switch (o) {
    case Outcome::Received: return "received";
    case Outcome::BelowSensitivity: return "below_sensitivity";
    case Outcome::SinrTooLow: return "sinr_too_low";
    case Outcome::NotListening: return "not_listening";
    case Outcome::Busy: return "busy";
    case Outcome::WrongChannel: return "wrong_channel";
    case Outcome::LinkLoss: return "link_loss";
    case Outcome::Truncated: return "truncated";
    case Outcome::Aborted: return "aborted";
    case Outcome::BadFcs: return "bad_fcs";
    }
    return "?";
}

const char* to_string(OutcomeDetail d) {
    switch (d) {
    case OutcomeDetail::None: return "";
    case OutcomeDetail::Off: return "off";
    case OutcomeDetail::Sleep: return "sleep";
    case OutcomeDetail::TrxOff: return "trx_off";
    case OutcomeDetail::PllOn: return "pll_on";
    case OutcomeDetail::Transition: return "transition";
    case OutcomeDetail::LatePreamble: return "late_for_preamble";
    case OutcomeDetail::Receiving: return "receiving";
    case OutcomeDetail::Sending: return "sending";
    case OutcomeDetail::Holding: return "holding_a_frame";
    case OutcomeDetail::AtSync: return "at_sync";
    case OutcomeDetail::InFrame: return "in_frame";
    case OutcomeDetail::StateChange: return "state_change";
    case OutcomeDetail::ChannelSwitch: return "channel_switch";
    }
    return "?";
}

// The parameter is moved from, so the other two members read config_, which therefore has to be
// declared before them in the class.
Medium::Medium(RadioConfig config)
    : config_(std::move(config)), variation_(config_), link_losses_(config_) {
    for (const LinkOverride& link : config_.links) {
        if (link.loss_db) {
            set_link_loss(link.from, link.to, link.loss_db, link.both_ways);
        }
    }
    // Decides for the whole run whether transmit() stores a power per receiver or rx_power_dbm()
    // reads the loss matrix.
    per_receiver_ = variation_.active() || link_losses_.active() || trace_sets_losses(config_);
}

Medium::~Medium() = default;

int Medium::attach(MediumListener* listener, NodeId id, Position position) {
    for (const Node& n : nodes_) {
        // A detached node's id may be attached again; it then gets a new slot.
        if (n.listener != nullptr && n.id == id) {
            throw std::invalid_argument("radio medium: node " + std::to_string(id) + " attached twice");
        }
    }
    // The slot travels in the low kSlotBits bits of a header event's argument, so it has to fit
    // there.
    if (nodes_.size() >= (1u << kSlotBits)) {
        throw std::invalid_argument("radio medium: more than " + std::to_string(1u << kSlotBits) + " nodes");
    }
    Node node;
    node.listener = listener;
    node.id = id;
    node.position = position;
    nodes_.push_back(node);
    losses_dirty_ = true;
    return static_cast<int>(nodes_.size()) - 1;
}

void Medium::detach(int slot) {
    // The entry stays in place because slots index the loss matrix, the per-receiver powers and
    // header events still pending.
    nodes_.at(slot).listener = nullptr;
}

void Medium::set_position(int slot, Position position) {
    nodes_.at(slot).position = position;
    losses_dirty_ = true;
}

void Medium::set_link_loss(NodeId from, NodeId to, std::optional<double> loss_db, bool both_ways) {
    // An empty loss removes the override, and the link goes back to the path loss model. Keys are
    // node ids, so an override may be set before its nodes are attached.
    for (int way = 0; way < (both_ways ? 2 : 1); ++way) {
        const std::uint64_t key = way == 0 ? link_key(from, to) : link_key(to, from);
        if (loss_db) {
            overrides_[key] = *loss_db;
        } else {
            overrides_.erase(key);
        }
    }
    losses_dirty_ = true;
}

double Medium::shadowing_db(NodeId a, NodeId b) const {
    if (config_.shadowing_sigma_db <= 0.0) {
        return 0.0;
    }
    // Symmetric: both directions of a link see the same obstacle.
    const std::uint64_t lo = std::min(a, b), hi = std::max(a, b);
    // The draw depends on the seed and the two ids, not on positions, so a node that moves keeps
    // its shadowing towards each other node.
    return random::gaussian(random::mix(config_.seed ^ random::mix((lo << 32) | hi))) * config_.shadowing_sigma_db;
}

double Medium::model_loss_db(const Node& a, const Node& b) const {
    // An override replaces the whole model, shadowing included.
    if (auto it = overrides_.find(link_key(a.id, b.id)); it != overrides_.end()) {
        return it->second;
    }
    const double dx = a.position.x - b.position.x, dy = a.position.y - b.position.y,
                 dz = a.position.z - b.position.z;
    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
    switch (config_.model) {
    case PathLossModel::UnitDisk:
        // Inside the range the full transmit power arrives, outside it nothing does.
        return d <= config_.range_m ? 0.0 : std::numeric_limits<double>::infinity();
    case PathLossModel::FreeSpace: {
        // Friis at 2.45 GHz: 40.2 dB at 1 m, 20 dB per decade.
        constexpr double kFreeSpaceLossAt1m = 40.2;
        // At 10 m this gives 60.2 dB before shadowing. Distances under 0.1 m count as 0.1 m, which
        // keeps log10 finite for nodes at the same place.
        return kFreeSpaceLossAt1m + 20.0 * std::log10(std::max(d, 0.1)) + shadowing_db(a.id, b.id);
    }
    case PathLossModel::LogDistance:
        break;
    }
    const double d0 = config_.reference_distance_m;
    // Below the reference distance the loss stays at its reference value. With exponent 3, ten
    // times that distance adds 30 dB.
    return config_.reference_loss_db + 10.0 * config_.exponent * std::log10(std::max(d, d0) / d0) +
           shadowing_db(a.id, b.id);
}

void Medium::rebuild_losses() {
    const std::size_t n = nodes_.size();
    loss_.assign(n * n, std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            if (i != j) {
                // Rows are senders and columns receivers. The two directions are computed
                // separately because an override may cover just one.
                loss_[i * n + j] = model_loss_db(nodes_[i], nodes_[j]);
            }
        }
    }
    losses_dirty_ = false;
}

double Medium::loss_db(int from, int to) {
    if (losses_dirty_) {
        rebuild_losses();
    }
    return loss_[static_cast<std::size_t>(from) * nodes_.size() + static_cast<std::size_t>(to)];
}

double Medium::rx_power_dbm(const Transmission& tx, int rx) {
    // A node attached after the frame was sent has no entry in at_rx and falls back on the loss
    // matrix.
    if (per_receiver_ && static_cast<std::size_t>(rx) < tx.at_rx.size()) {
        return tx.at_rx[rx].power_dbm;  // varying power: fixed for the frame when it was sent
    }
    if (tx.sender == rx) {
        return kNoSignal;
    }
    return tx.power_dbm - loss_db(tx.sender, rx);
}

std::uint64_t Medium::transmit(int sender, Time now, int channel, double power_dbm, Time start,
                               std::uint8_t phr, std::vector<std::uint8_t> psdu) {
    // Nodes lag behind each other by up to the engine's lookahead: frames
    // that start before now may still be registered, after now - kMaxLag not.
    flush_capture(now - kMaxLag);
    // Runs after the flush, since prune() drops captured frames only.
    prune(now);
    Transmission tx;
    tx.id = next_tx_id_++;
    tx.sender = sender;
    tx.sender_id = nodes_.at(sender).id;
    tx.channel = channel;
    tx.power_dbm = power_dbm;
    tx.start = std::max(start, now);
    tx.end = tx.start + airtime(phr & 0x7F);
    // The end of the frame's real time on air; cut() may bring it forward while end keeps the
    // planned time.
    tx.cut = tx.end;
    tx.phr = phr;
    tx.psdu = std::move(psdu);
    // Keep the order (start, sender): frames starting at the same instant
    // are then listed the same way whichever node registered first.
    auto pos = txs_.end();
    // Searches from the back, where a new frame usually belongs. With frames at 100 from nodes 1
    // and 5, one at 100 from node 3 goes between them.
    while (pos != txs_.begin()) {
        auto prev = std::prev(pos);
        if (prev->start < tx.start || (prev->start == tx.start && prev->sender_id < tx.sender_id)) {
            break;
        }
        pos = prev;
    }
    // Taken now because tx is moved into the list before they are used.
    const std::uint64_t id = tx.id;
    const Time header_at = tx.start + kPhrEndOffset;
    if (per_receiver_) {
        // This frame's power at each receiver and whether its link drops it,
        // fixed for the frame from the seed, the link and the frame's start.
        Node& from = nodes_[sender];
        // Read before the count goes up below, so a sender's first frame is number 0.
        const std::uint64_t frame = from.frames;
        tx.at_rx.resize(nodes_.size(), Transmission::AtReceiver{kNoSignal, false});
        for (int rx = 0; rx < static_cast<int>(nodes_.size()); ++rx) {
            if (rx == sender) {
                continue;
            }
            const NodeId to = nodes_[rx].id;
            // A loss set by the trace at this instant takes the place of the override or model
            // loss.
            const double loss = link_losses_.trace_loss_db(from.id, to, tx.start).value_or(loss_db(sender, rx));
            double power = power_dbm - loss;
            // Where even the largest expected gain would not lift the frame to the floor, the draw
            // is skipped and the plain power stands.
            if (variation_.active() && power + variation_.reach_db() >= kSensitivityFloorDbm) {
                power += variation_.db(from.id, to, tx.start);
            }
            // Links are asked for audible frames only. A chain's step comes from the frame's
            // number or start, so frames left out here do not shift it.
            tx.at_rx[rx] = {power, link_losses_.active() && power >= kSensitivityFloorDbm &&
                                       link_losses_.lost(from.id, to, frame, tx.start)};
        }
    }
    ++nodes_[sender].frames;
    txs_.insert(pos, std::move(tx));
    // Looked up again, as tx has been moved from.
    const Transmission& t = *find(id);
    if (observer_) {
        observer_(t);
    }
    for (int rx = 0; rx < static_cast<int>(nodes_.size()); ++rx) {
        if (rx == sender || nodes_[rx].listener == nullptr) {
            continue;
        }
        // The channel is not compared here, so a listener tuned elsewhere gets the header event as
        // well.
        if (rx_power_dbm(t, rx) < kSensitivityFloorDbm) {
            continue;
        }
        // The event carries an id and a slot, not a pointer, because the frame may be erased
        // before the event runs. Frame 3 at slot 5 is packed as 3 x 2^kSlotBits + 5.
        nodes_[rx].listener->event_clock().schedule_callback(
            header_at, Callback::to<&Medium::deliver_header>(this, id << kSlotBits | static_cast<std::uint64_t>(rx)));
    }
    return id;
}

void Medium::deliver_header(std::uint64_t frame_and_rx) {
    const std::uint64_t tx_id = frame_and_rx >> kSlotBits;
    const int rx = static_cast<int>(frame_and_rx & ((1u << kSlotBits) - 1));
    Node& node = nodes_[rx];
    if (node.listener == nullptr) {
        return;  // detached: slots are not reused
    }
    const Transmission* tx = find(tx_id);
    if (tx == nullptr) {
        return;  // never on the air
    }
    if (tx->cut <= node.listener->event_clock().now()) {
        report(tx_id, rx, Outcome::Truncated, OutcomeDetail::AtSync);  // aborted before its length byte was through
        return;
    }
    node.listener->on_frame_header(*tx);
}

void Medium::cut(std::uint64_t tx_id, Time at) {
    for (auto it = txs_.begin(); it != txs_.end(); ++it) {
        if (it->id == tx_id) {
            // A frame cut at or before its start leaves no trace in the list, and its pending
            // header events then find nothing to deliver.
            if (at <= it->start) {
                txs_.erase(it);  // never on the air
            } else if (at < it->cut) {
                it->cut = at;
            }
            return;
        }
    }
}

const Transmission* Medium::find(std::uint64_t tx_id) const {
    for (const Transmission& tx : txs_) {
        if (tx.id == tx_id) {
            return &tx;
        }
    }
    return nullptr;
}

void Medium::replace_psdu(std::uint64_t tx_id, std::vector<std::uint8_t> psdu) {
    for (Transmission& tx : txs_) {
        if (tx.id == tx_id) {
            // The length byte and the airtime stay as they were set at transmit().
            tx.psdu = std::move(psdu);
            return;
        }
    }
}

template <typename F>
void Medium::for_each_overlapping(int rx, int channel, Time from, Time to, std::uint64_t except, F&& f) {
    for (const Transmission& tx : txs_) {
        // The window is half open: a frame that starts exactly at its end is not visited.
        if (tx.start >= to) {
            break;  // sorted by start
        }
        if (tx.id != except && heard_during(tx, rx, channel, from)) {
            f(tx);
        }
    }
}

// The frames for_each_overlapping would visit: is there one?
bool Medium::any_overlapping(int rx, int channel, Time from, Time to) const {
    for (const Transmission& tx : txs_) {
        if (tx.start >= to) {
            break;
        }
        if (heard_during(tx, rx, channel, from)) {
            return true;
        }
    }
    return false;
}

double Medium::mean_power_dbm(int rx, int channel, Time from, Time to) {
    if (to <= from) {
        // An empty window has no mean, so the power at that instant is given.
        return power_at_dbm(rx, channel, to);
    }
    double energy = 0.0;  // mW x cycles
    bool any = false;
    for_each_overlapping(rx, channel, from, to, 0, [&](const Transmission& tx) {
        const Time overlap = std::min(tx.cut, to) - std::max(tx.start, from);
        // Powers are averaged in mW, weighted by time on air: a frame that covers half the window
        // counts with half its power, about 3 dB less.
        energy += dbm_to_mw(rx_power_dbm(tx, rx)) * static_cast<double>(overlap);
        any = true;
    });
    if (!any) {
        return config_.noise_floor_dbm;  // the common case of a quiet channel
    }
    return mw_to_dbm(dbm_to_mw(config_.noise_floor_dbm) + energy / static_cast<double>(to - from));
}

double Medium::power_at_dbm(int rx, int channel, Time t) {
    double mw = 0.0;
    bool any = false;
    // The window is the one cycle before t, so a frame starting at t does not count yet.
    for_each_overlapping(rx, channel, t - 1, t, 0, [&](const Transmission& tx) {
        mw += dbm_to_mw(rx_power_dbm(tx, rx));
        any = true;
    });
    return any ? mw_to_dbm(dbm_to_mw(config_.noise_floor_dbm) + mw) : config_.noise_floor_dbm;
}

// Calls f(begin, end, interference_mw) for each stretch of [from, to) over
// which the other frames' power at rx is steady (a sweep over their start
// and end points).
template <typename F>
void Medium::for_each_stretch(const Transmission& tx, int rx, Time from, Time to, F&& f) {
    // The buffer is a member that keeps its memory between calls, so f must not start another
    // sweep.
    std::vector<std::pair<Time, double>>& steps = steps_;
    steps.clear();
    for_each_overlapping(rx, tx.channel, from, to, tx.id, [&](const Transmission& other) {
        const double mw = dbm_to_mw(rx_power_dbm(other, rx));
        steps.emplace_back(std::max(other.start, from), mw);
        // A frame that lasts to the end of the window gets no closing step, and its power stays in
        // the level for the last stretch.
        if (other.cut < to) {
            steps.emplace_back(other.cut, -mw);
        }
    });
    // Ends before starts at the same instant: back-to-back frames do not overlap.
    std::sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    double level = 0.0;
    Time at = from;
    for (const auto& [when, delta] : steps) {
        // Take a window of 0 to 100 with 1 mW over 20 to 60 and 2 mW from 40 on. The calls are 0
        // to 20 at 0 mW, 20 to 40 at 1, 40 to 60 at 3 and, after the loop, 60 to 100 at 2.
        if (when > at) {
            f(at, when, level);
            at = when;
        }
        level += delta;
    }
    if (to > at || to == from) {
        f(at, to, level);  // the last stretch, or the one instant asked for
    }
}

double Medium::min_sinr_db(const Transmission& tx, int rx, Time from, Time to) {
    // The worst ratio is where the interference is highest.
    double worst = 0.0;
    for_each_stretch(tx, rx, from, to, [&](Time, Time, double mw) { worst = std::max(worst, mw); });
    return rx_power_dbm(tx, rx) - mw_to_dbm(dbm_to_mw(config_.noise_floor_dbm) + worst);
}

double Medium::bits_success_probability(const Transmission& tx, int rx, Time from, Time to) {
    const double signal = rx_power_dbm(tx, rx);
    const double noise = dbm_to_mw(config_.noise_floor_dbm);
    double p = 1.0;
    for_each_stretch(tx, rx, from, to, [&](Time begin, Time end, double mw) {
        const double bits = static_cast<double>(end - begin) / static_cast<double>(kBitTime);
        // The stretches multiply: 0.9 for one and 0.5 for the next leave 0.45. A window of no
        // length has 0 bits and leaves 1.
        p *= bits_success(signal - mw_to_dbm(noise + mw), bits);
    });
    return p;
}

bool Medium::survives(const Transmission& tx, int rx, Time end) {
    if (config_.reception == Reception::Threshold) {
        // The threshold is tested from the first instant of the frame, whereas the bit error model
        // below starts after the length byte.
        return min_sinr_db(tx, rx, tx.start, end) >= config_.capture_threshold_db;
    }
    const double p = bits_success_probability(tx, rx, tx.start + kPhrEndOffset, end);
    // The draw does not depend on end, so asking again gives the same answer, and with the same
    // interference a frame lost up to one end stays lost up to a later one.
    const std::uint64_t k = random::key(config_.seed, {0xB17E5ull, link_key(tx.sender_id, nodes_[rx].id),
                                                       static_cast<std::uint64_t>(tx.start)});
    return random::unit(k) <= p;
}

Medium::Worst Medium::worst_interference(const Transmission& tx, int rx, Time from, Time to) {
    double worst = 0.0;
    Time worst_at = from;
    for_each_stretch(tx, rx, from, to, [&](Time begin, Time, double mw) {
        // The strict comparison keeps the earliest stretch among equally bad ones.
        if (mw > worst) {
            worst = mw;
            worst_at = begin;
        }
    });
    std::uint64_t strongest = 0;
    double strongest_mw = 0.0;
    if (worst > 0.0) {
        // Looks at the first cycle of the worst stretch to name its strongest frame. Interferers
        // of 1 and 3 mW there give a worst level of 4 mW and the id of the second; without
        // interference the id stays 0.
        for_each_overlapping(rx, tx.channel, worst_at, worst_at + 1, tx.id, [&](const Transmission& other) {
            const double mw = dbm_to_mw(rx_power_dbm(other, rx));
            if (mw > strongest_mw) {
                strongest_mw = mw;
                strongest = other.id;
            }
        });
    }
    return Worst{rx_power_dbm(tx, rx) - mw_to_dbm(dbm_to_mw(config_.noise_floor_dbm) + worst), worst, strongest};
}

bool Medium::frame_present(int rx, int channel, Time from, Time to, double min_power_dbm) {
    bool found = false;
    for_each_overlapping(rx, channel, from, to, 0, [&](const Transmission& tx) {
        // Frames are judged one by one: two that are each just below the limit do not add up to a
        // present one.
        found = found || rx_power_dbm(tx, rx) >= min_power_dbm;
    });
    return found;
}

void Medium::add_outcome(std::uint64_t tx_id, FrameOutcome outcome) {
    // A report about a frame no longer in the list is dropped silently.
    for (auto it = txs_.rbegin(); it != txs_.rend(); ++it) {  // most reports are about recent frames
        if (it->id == tx_id) {
            it->outcomes.push_back(outcome);
            return;
        }
    }
}

std::uint64_t Medium::capture_number(std::uint64_t tx_id) const {
    // Frames are kept in capture order; those written are numbered already.
    std::uint64_t n = captured_;
    for (const Transmission& tx : txs_) {
        if (tx.number != 0) {
            if (tx.id == tx_id) {
                return tx.number;
            }
            continue;
        }
        // Counts ahead as flush_capture() will: with 7 frames written, the third unwritten one
        // gets 10. The number can still change while a frame may be filed or erased ahead of it. A
        // frame not in the list gives 0.
        ++n;
        if (tx.id == tx_id) {
            return n;
        }
    }
    return 0;
}

void Medium::flush_capture(Time at) {
    for (Transmission& tx : txs_) {
        if (tx.captured) {
            continue;
        }
        // In start order: stop at the first frame still on the air (or, for
        // the log, whose receivers may still be deciding: until its end).
        if (at != kFlushAll && (tx.end > at || tx.start >= at)) {
            // Later frames that have already ended wait as well, or the numbers would no longer
            // follow the start order.
            break;
        }
        // Whole PSDU bytes sent before the cut: a cut kHeaderBytes + 4 byte times after the start
        // gives 4. A cut within the header would give a negative count, which is raised to 0.
        const std::size_t sent_bytes = std::min(
            static_cast<std::size_t>(std::max<Time>(0, (tx.cut - tx.start) / kByteTime - kHeaderBytes)),
            tx.psdu.size());
        if (pcap_ != nullptr) {
            pcap_->write(tx, sent_bytes);
        }
        for (const auto& [slot, capture] : receiver_captures_) {
            const double power = rx_power_dbm(tx, slot);
            if (power >= kSensitivityFloorDbm) {
                capture->write(tx, sent_bytes, power);
            }
        }
        tx.number = ++captured_;
        if (log_ != nullptr) {
            // Sorted by receiver, so that the log does not depend on the order in which outcomes
            // were reported.
            std::sort(tx.outcomes.begin(), tx.outcomes.end(),
                      [](const FrameOutcome& a, const FrameOutcome& b) { return a.rx < b.rx; });
            log_->frame_done(tx, tx.number, tx.outcomes);
        }
        tx.captured = true;
    }
}

void Medium::prune(Time now) {
    Time horizon = now - kKeepAfterEnd;
    for (const Node& n : nodes_) {
        if (n.listener != nullptr) {
            // A listener that still needs older frames holds the horizon back for the whole list.
            horizon = std::min(horizon, n.listener->oldest_needed_time());
        }
    }
    // Stops at the first frame that has to stay, so a short frame behind a long one may be kept
    // longer than it is needed.
    while (!txs_.empty() && txs_.front().captured && txs_.front().cut < horizon) {
        txs_.pop_front();
    }
}

}  // namespace sim::radio
