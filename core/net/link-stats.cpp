/*
 * Keeps one table entry per neighbour and feeds it from two sides: transmission outcomes move the
 * ETX, the freshness count and the last transmission time, while received frames move the signal
 * strength. Either side creates the entry when the neighbour is new. link_stats_init has to run
 * before the rest, since it registers the table and starts the timer that halves the freshness
 * counts.
 */
#include "core/net/link-stats.h"

#include "core/net/mac/mac.h"
#include "core/net/nbr-table.h"
#include "core/net/packetbuf.h"
#include "core/sys/ctimer.h"

namespace {

constexpr uint16_t ETX_INIT = 2 * LINK_STATS_ETX_DIVISOR;
constexpr uint16_t ETX_NOACK_PENALTY = 10 * LINK_STATS_ETX_DIVISOR;
constexpr uint32_t EWMA_SCALE = 100;
constexpr uint32_t EWMA_ALPHA = 15;
constexpr uint32_t EWMA_BOOTSTRAP_ALPHA = 30;
constexpr uint8_t FRESHNESS_MAX = 16;
constexpr uint8_t FRESHNESS_TARGET = 4;
constexpr clock_time_t FRESHNESS_EXPIRATION_TIME = 10 * 60 * CLOCK_SECOND;
constexpr clock_time_t FRESHNESS_HALF_LIFE = 20 * 60 * CLOCK_SECOND;

} // namespace

NBR_TABLE(struct link_stats, link_stats_table);

namespace {

struct ctimer periodic_timer;

struct link_stats *entry(const linkaddr_t *lladdr)
{
    return static_cast<struct link_stats *>(nbr_table_get_from_lladdr(link_stats_table, lladdr));
}

struct link_stats *add_entry(const linkaddr_t *lladdr)
{
    return static_cast<struct link_stats *>(
        nbr_table_add_lladdr(link_stats_table, lladdr, NBR_TABLE_REASON_LINK_STATS, nullptr));
}

void periodic(void *)
{
    // Re-armed from the previous expiry, so the period does not drift.
    ctimer_reset(&periodic_timer);
    for (auto *s = static_cast<struct link_stats *>(nbr_table_head(link_stats_table)); s != nullptr;
         s = static_cast<struct link_stats *>(nbr_table_next(link_stats_table, s))) {
        // Without new transmissions a capped count goes 16, 8, 4, 2 and so drops below
        // FRESHNESS_TARGET at the third halving.
        s->freshness = static_cast<uint8_t>(s->freshness >> 1);
    }
}

} // namespace

void link_stats_init()
{
    nbr_table_register(link_stats_table, nullptr);
    ctimer_set(&periodic_timer, FRESHNESS_HALF_LIFE, periodic, nullptr);
}

const struct link_stats *link_stats_from_lladdr(const linkaddr_t *lladdr)
{
    return entry(lladdr);
}

int link_stats_is_fresh(const struct link_stats *stats)
{
    // A null pointer gives 0, so the result of a failed lookup can be passed straight in.
    return stats != nullptr &&
                   static_cast<clock_time_t>(clock_time() - stats->last_tx_time) <
                       FRESHNESS_EXPIRATION_TIME &&
                   stats->freshness >= FRESHNESS_TARGET
               ? 1
               : 0;
}

void link_stats_packet_sent(const linkaddr_t *lladdr, int status, int numtx)
{
    if (status != MAC_TX_OK && status != MAC_TX_NOACK) {
        return;  // a collision or an error says nothing about the link
    }
    struct link_stats *s = entry(lladdr);
    if (s == nullptr) {
        s = add_entry(lladdr);
        if (s == nullptr) {
            return;
        }
        s->etx = ETX_INIT;
    }
    s->last_tx_time = clock_time();
    // Time and freshness are updated before the ETX, so the check below already counts this
    // packet: 3 before and numtx 1 make 4, which selects the slower weight 15.
    const int fresh = s->freshness + (numtx > 0 ? numtx : 0);
    s->freshness = static_cast<uint8_t>(fresh < FRESHNESS_MAX ? fresh : FRESHNESS_MAX);

    // A missing acknowledgement counts as ten transmissions, whatever numtx says.
    const uint16_t sample = status == MAC_TX_NOACK
                                ? ETX_NOACK_PENALTY
                                : static_cast<uint16_t>(numtx * LINK_STATS_ETX_DIVISOR);
    const uint32_t alpha = link_stats_is_fresh(s) ? EWMA_ALPHA : EWMA_BOOTSTRAP_ALPHA;
    // Example for an estimate not yet fresh: etx 256 and a first-try success give (128 * 30 + 256
    // * 70) / 100 = 217.
    s->etx = static_cast<uint16_t>((uint32_t{sample} * alpha + uint32_t{s->etx} * (EWMA_SCALE - alpha)) /
                                   EWMA_SCALE);
}

void link_stats_input_callback(const linkaddr_t *lladdr)
{
    const auto sample = static_cast<int16_t>(packetbuf_attr(PACKETBUF_ATTR_RSSI));
    struct link_stats *s = entry(lladdr);
    if (s != nullptr) {
        // An average of -80 and a reading of -60 give (-6800 - 900) / 100 = -77.
        s->rssi = static_cast<int16_t>((s->rssi * 85 + sample * 15) / 100);
        return;
    }
    s = add_entry(lladdr);
    if (s != nullptr) {
        s->rssi = sample;
        s->etx = ETX_INIT;
    }
}
