// RavlinMAC: radio duty cycling with periodic channel checks on the receiving
// side, strobed frames with software acknowledgements on the sending side,
// and bursts for several frames queued for one receiver.
#pragma once

#include "core/net/mac/rdc.h"
#include "core/sys/rtimer.h"

// Timing in real-time timer ticks (32768 per second).
inline constexpr rtimer_clock_t RAVLINMAC_CYCLE_TIME = 512;        // channel check period
inline constexpr rtimer_clock_t RAVLINMAC_CCA_CHECK_TIME = 4;      // radio on before a CCA
inline constexpr rtimer_clock_t RAVLINMAC_CCA_SLEEP_TIME = 16;     // pause between CCAs
inline constexpr unsigned RAVLINMAC_CCA_COUNT_MAX = 16;            // CCAs per wake-up
inline constexpr unsigned RAVLINMAC_CCA_COUNT_MAX_TX = 6;          // CCAs before sending
inline constexpr rtimer_clock_t RAVLINMAC_CHECK_TIME =
    RAVLINMAC_CCA_COUNT_MAX * (RAVLINMAC_CCA_CHECK_TIME + RAVLINMAC_CCA_SLEEP_TIME);
inline constexpr rtimer_clock_t RAVLINMAC_STROBE_TIME =
    RAVLINMAC_CYCLE_TIME + 2 * RAVLINMAC_CHECK_TIME;
inline constexpr rtimer_clock_t RAVLINMAC_AWAKE_STROBE_TIME = 546;  // receiver known awake
inline constexpr rtimer_clock_t RAVLINMAC_INTER_PACKET_INTERVAL = 32;
inline constexpr rtimer_clock_t RAVLINMAC_AFTER_ACK_DETECTED_WAIT_TIME = 21;
inline constexpr rtimer_clock_t RAVLINMAC_LISTEN_TIME_AFTER_PACKET_DETECTED = 409;
inline constexpr rtimer_clock_t RAVLINMAC_LISTEN_POLL_PERIOD =
    RAVLINMAC_CCA_CHECK_TIME + RAVLINMAC_CCA_SLEEP_TIME;
inline constexpr unsigned RAVLINMAC_MAX_SILENCE_PERIODS = 5;
inline constexpr unsigned RAVLINMAC_MAX_NONACTIVITY_PERIODS = 10;
inline constexpr rtimer_clock_t RAVLINMAC_MIN_SCHEDULE_AHEAD = 2;
inline constexpr rtimer_clock_t RAVLINMAC_FIRST_WAKEUP = 512;  // after init

// Length of a software acknowledgement: frame control (2) and sequence number.
inline constexpr unsigned RAVLINMAC_ACK_LEN = 3;

static_assert(RAVLINMAC_CHECK_TIME == 320);
static_assert(RAVLINMAC_STROBE_TIME == 1152);
// The longest pause between two channel checks of an idle node (the rest of
// a cycle after its series) must be shorter than a strobe.
static_assert(RAVLINMAC_CYCLE_TIME - RAVLINMAC_CHECK_TIME < RAVLINMAC_STROBE_TIME);

extern const struct rdc_driver ravlinmac_driver;
