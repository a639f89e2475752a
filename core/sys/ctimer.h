// Callback timers: call a function in the context of a chosen process.
#pragma once

#include "core/sys/etimer.h"

struct ctimer {
  struct ctimer* next;
  struct etimer etimer;
  struct process* p;
  void (*f)(void*);
  void* ptr;
};

PROCESS_NAME(ctimer_process);

void ctimer_init(); // empties the list and starts ctimer_process
// The callback runs in the context of the current process.
void ctimer_set(struct ctimer* c, clock_time_t t, void (*f)(void*), void* ptr);
void ctimer_set_with_process(struct ctimer* c, clock_time_t t, void (*f)(void*), void* ptr,
                             struct process* p);
void ctimer_reset(struct ctimer* c);
void ctimer_restart(struct ctimer* c);
void ctimer_stop(struct ctimer* c);
int ctimer_expired(const struct ctimer* c); // not pending
