// Event timers: post PROCESS_EV_TIMER_EXPIRED to the process that set them.
#pragma once

#include "core/sys/process.h"
#include "core/sys/timer.h"

struct etimer {
  struct timer timer;
  struct etimer* next;
  struct process* p; // null when not active
};

PROCESS_NAME(etimer_process);

// The owner is the current process at the time of the call.
void etimer_set(struct etimer* et, clock_time_t interval);
void etimer_reset(struct etimer* et);   // next period follows the previous expiry
void etimer_reset_with_new_interval(struct etimer* et, clock_time_t interval);
void etimer_restart(struct etimer* et); // next period starts now
void etimer_adjust(struct etimer* et, int td);
void etimer_stop(struct etimer* et);
int etimer_expired(const struct etimer* et); // fired, stopped or never set
clock_time_t etimer_expiration_time(const struct etimer* et);
clock_time_t etimer_start_time(const struct etimer* et);
int etimer_pending();
clock_time_t etimer_next_expiration_time();
void etimer_request_poll();
