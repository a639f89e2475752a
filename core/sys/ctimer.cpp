// The callback-timer service: each callback timer embeds an event timer owned
// by ctimer_process, which runs the callback when that timer expires.
#include "core/sys/ctimer.h"

#include "core/lib/list.h"

LIST(ctimer_list);

namespace {
// While this is 0, the functions below only keep the interval and list membership, and start no
// event timer.
uint8_t initialized;
}

PROCESS(ctimer_process, "Ctimer process");

PROCESS_THREAD(ctimer_process, ev, data) {
  PROCESS_BEGIN();
  // Timers set before the service started kept only their interval.
  for (auto* c = static_cast<struct ctimer*>(list_head(ctimer_list)); c != nullptr;
       c = c->next) {
    // The owner becomes ctimer_process, which is current here, and the interval counts from now,
    // not from the earlier ctimer_set.
    etimer_set(&c->etimer, c->etimer.timer.interval);
  }
  initialized = 1;

  while (true) {
    PROCESS_YIELD_UNTIL(ev == PROCESS_EV_TIMER_EXPIRED);
    for (auto* c = static_cast<struct ctimer*>(list_head(ctimer_list)); c != nullptr;
         c = c->next) {
      // The event carries the address of the expired event timer. A callback timer stopped after
      // its event was queued is no longer listed, so nothing matches and no callback runs.
      if (&c->etimer == data) {
        // Removed first, so that the callback may set it again.
        list_remove(ctimer_list, c);
        PROCESS_CONTEXT_BEGIN(c->p);
        if (c->f != nullptr) {
          c->f(c->ptr);
        }
        PROCESS_CONTEXT_END(c->p);
        // The callback may have relinked c or changed the list, so the walk can't go on from
        // c->next.
        break;
      }
    }
  }
  PROCESS_END();
}

void ctimer_init() {
  initialized = 0;
  list_init(ctimer_list);
  // Comes last because process_start runs ctimer_process at once up to its first wait, which sets
  // initialized.
  process_start(&ctimer_process, nullptr);
}

void ctimer_set(struct ctimer* c, clock_time_t t, void (*f)(void*), void* ptr) {
  ctimer_set_with_process(c, t, f, ptr, PROCESS_CURRENT());
}

void ctimer_set_with_process(struct ctimer* c, clock_time_t t, void (*f)(void*), void* ptr,
                             struct process* p) {
  c->p = p;
  c->f = f;
  c->ptr = ptr;
  if (initialized) {
    // etimer_set records the current process as owner, so without this switch the expiry event
    // would go to the caller instead of ctimer_process.
    PROCESS_CONTEXT_BEGIN(&ctimer_process);
    etimer_set(&c->etimer, t);
    PROCESS_CONTEXT_END(&ctimer_process);
  } else {
    c->etimer.timer.interval = t;
  }
  list_add(ctimer_list, c);
}

void ctimer_reset(struct ctimer* c) {
  if (initialized) {
    PROCESS_CONTEXT_BEGIN(&ctimer_process);
    etimer_reset(&c->etimer);
    PROCESS_CONTEXT_END(&ctimer_process);
  }
  list_add(ctimer_list, c);
}

void ctimer_restart(struct ctimer* c) {
  if (initialized) {
    PROCESS_CONTEXT_BEGIN(&ctimer_process);
    etimer_restart(&c->etimer);
    PROCESS_CONTEXT_END(&ctimer_process);
  }
  list_add(ctimer_list, c);
}

void ctimer_stop(struct ctimer* c) {
  if (initialized) {
    etimer_stop(&c->etimer);
  } else {
    c->etimer.next = nullptr;
    c->etimer.p = PROCESS_NONE;
  }
  list_remove(ctimer_list, c);
}

int ctimer_expired(const struct ctimer* c) {
  if (initialized) {
    return etimer_expired(&c->etimer);
  }
  // Before the service runs, being listed is the only sign that a timer is pending.
  for (auto* i = static_cast<const struct ctimer*>(list_head(ctimer_list)); i != nullptr;
       i = i->next) {
    if (i == c) {
      return 0;
    }
  }
  return 1;
}
