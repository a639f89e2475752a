// The event-timer service: a list of active timers scanned by etimer_process.
#include "core/sys/etimer.h"

PROCESS(etimer_process, "Event timer");

namespace {

struct etimer* timerlist;
clock_time_t next_expiration;

void update_time() {
  if (timerlist == nullptr) {
    next_expiration = 0;
    return;
  }
  // A timer whose end lies in the past gives a huge distance; the poll that
  // add_timer requested finds it.
  const clock_time_t now = clock_time();
  clock_time_t tdist = ~clock_time_t{0};
  for (const struct etimer* t = timerlist; t != nullptr; t = t->next) {
    const clock_time_t d = t->timer.start + t->timer.interval - now;
    if (d < tdist) {
      tdist = d;
    }
  }
  next_expiration = now + tdist;
}

bool in_timerlist(const struct etimer* et) {
  for (const struct etimer* t = timerlist; t != nullptr; t = t->next) {
    if (t == et) {
      return true;
    }
  }
  return false;
}

void add_timer(struct etimer* et) {
  etimer_request_poll();
  // Looked up by membership alone: a timer armed outside any process has a
  // null owner yet is linked, and must not be linked a second time.
  if (in_timerlist(et)) {
    et->p = PROCESS_CURRENT();
    update_time();
    return;
  }
  et->p = PROCESS_CURRENT();
  et->next = timerlist;
  timerlist = et;
  update_time();
}

void remove_timers_of(const struct process* p) {
  while (timerlist != nullptr && timerlist->p == p) {
    timerlist = timerlist->next;
  }
  if (timerlist == nullptr) {
    return;
  }
  struct etimer* t = timerlist;
  while (t->next != nullptr) {
    if (t->next->p == p) {
      t->next = t->next->next;
    } else {
      t = t->next;
    }
  }
}

// Posts the expiry event of every due timer. A timer whose event does not fit
// into the queue stays active and is retried on the next poll.
void fire_expired() {
again:
  struct etimer* prev = nullptr;
  for (struct etimer* t = timerlist; t != nullptr; prev = t, t = t->next) {
    if (!timer_expired(&t->timer)) {
      continue;
    }
    if (process_post(t->p, PROCESS_EV_TIMER_EXPIRED, t) == POST_OK) {
      t->p = PROCESS_NONE;
      if (prev != nullptr) {
        prev->next = t->next;
      } else {
        timerlist = t->next;
      }
      t->next = nullptr;
      update_time();
      goto again;
    }
    etimer_request_poll();
  }
}

} // namespace

PROCESS_THREAD(etimer_process, ev, data) {
  PROCESS_BEGIN();
  timerlist = nullptr;
  while (true) {
    PROCESS_YIELD();
    if (ev == PROCESS_EV_STOPPED) {
      remove_timers_of(static_cast<const struct process*>(data));
    } else if (ev == PROCESS_EV_POLLED) {
      fire_expired();
    }
  }
  PROCESS_END();
}

void etimer_request_poll() {
  process_poll(&etimer_process);
}

void etimer_set(struct etimer* et, clock_time_t interval) {
  timer_set(&et->timer, interval);
  add_timer(et);
}

void etimer_reset(struct etimer* et) {
  timer_reset(&et->timer);
  add_timer(et);
}

void etimer_reset_with_new_interval(struct etimer* et, clock_time_t interval) {
  timer_reset(&et->timer);
  et->timer.interval = interval;
  add_timer(et);
}

void etimer_restart(struct etimer* et) {
  timer_restart(&et->timer);
  add_timer(et);
}

void etimer_adjust(struct etimer* et, int td) {
  et->timer.start += static_cast<clock_time_t>(td);
  update_time();
}

void etimer_stop(struct etimer* et) {
  if (timerlist == et) {
    timerlist = et->next;
    update_time();
  } else {
    struct etimer* t = timerlist;
    while (t != nullptr && t->next != et) {
      t = t->next;
    }
    if (t != nullptr) {
      t->next = et->next;
      update_time();
    }
  }
  et->next = nullptr;
  et->p = PROCESS_NONE;
}

int etimer_expired(const struct etimer* et) {
  return et->p == PROCESS_NONE;
}

clock_time_t etimer_expiration_time(const struct etimer* et) {
  return et->timer.start + et->timer.interval;
}

clock_time_t etimer_start_time(const struct etimer* et) {
  return et->timer.start;
}

int etimer_pending() {
  return timerlist != nullptr;
}

clock_time_t etimer_next_expiration_time() {
  return etimer_pending() ? next_expiration : 0;
}
