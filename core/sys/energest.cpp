/*
 * Storage for the accounting counters, indexed by energest_type and initially zero.
 */
#include "core/sys/energest.h"

#ifndef EVAL_LEGACY_LOG
energest_t energest_total_time[ENERGEST_TYPE_MAX];
rtimer_clock_t energest_current_time[ENERGEST_TYPE_MAX];
uint8_t energest_current_mode[ENERGEST_TYPE_MAX];
#endif
