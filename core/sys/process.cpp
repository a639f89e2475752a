// The kernel's event queue, polls and process list.
#include "core/sys/process.h"

struct process* process_list = nullptr;
struct process* process_current = nullptr;

namespace {

struct event_data {
  process_event_t ev;
  process_data_t data;
  struct process* p;
};

// A ring: the waiting events start at fevent and wrap past the last slot.
event_data events[PROCESS_NUMEVENTS];
process_num_events_t fevent;  // oldest queued event
process_num_events_t nevents; // number of queued events
process_event_t lastevent = PROCESS_EV_FIRST_FREE;
// Says that some process has needspoll set, which saves scanning the list when none has.
volatile uint8_t poll_requested;

bool in_list(const struct process* p) {
  for (const struct process* q = process_list; q != nullptr; q = q->next) {
    if (q == p) {
      return true;
    }
  }
  return false;
}

void exit_process(struct process* p, const struct process* from);

// Runs p once with ev. The event is dropped without notice if p is stopped or already executing,
// so a process is not re-entered through a synchronous post to itself. process_current stays at p,
// and callers that need the old value restore it.
void call_process(struct process* p, process_event_t ev, process_data_t data) {
  if ((p->state & PROCESS_STATUS_READY) == 0 || p->thread == nullptr) {
    return;
  }
  process_current = p;
  p->state = PROCESS_STATUS_EXECUTING;
  const char ret = p->thread(&p->pt, ev, data);
  // PROCESS_EV_STOP ends the process even if its function merely yields.
  if (ret == THREAD_EXIT || ret == THREAD_DONE || ev == PROCESS_EV_STOP) {
    exit_process(p, p);
  } else if (p->state == PROCESS_STATUS_EXECUTING) {
    // A process that called process_exit on itself and then only yielded
    // has left the list and stays stopped.
    p->state = PROCESS_STATUS_READY;
  }
}

void exit_process(struct process* p, const struct process* from) {
  if (!in_list(p)) {
    return;
  }
  struct process* const old_current = process_current;
  if (p->state != PROCESS_STATUS_STOPPED) {
    // Set before the others are told, so that a nested exit of p doesn't announce it again.
    p->state = PROCESS_STATUS_STOPPED;
    // Tell the others first, so that they can drop what refers to p.
    for (struct process* q = process_list; q != nullptr; q = q->next) {
      if (q != p) {
        call_process(q, PROCESS_EV_STOPPED, p);
      }
    }
    // A process ending itself is already running its own function, so only one stopped by another
    // gets PROCESS_EV_STOP.
    if (p->thread != nullptr && p != from) {
      process_current = p;
      p->thread(&p->pt, PROCESS_EV_STOP, nullptr);
    }
  }
  if (p == process_list) {
    process_list = process_list->next;
  } else {
    for (struct process* q = process_list; q != nullptr; q = q->next) {
      if (q->next == p) {
        // p keeps its own next pointer, so a loop in do_poll or do_event that stands on p can
        // still move on.
        q->next = p->next;
        break;
      }
    }
  }
  process_current = old_current;
}

void do_poll() {
  // Both flags are cleared before the handlers run, so a poll requested by a handler survives for
  // the next pass.
  poll_requested = 0;
  for (struct process* p = process_list; p != nullptr; p = p->next) {
    if (p->needspoll) {
      p->state = PROCESS_STATUS_READY;
      p->needspoll = 0;
      call_process(p, PROCESS_EV_POLLED, nullptr);
    }
  }
}

void do_event() {
  if (nevents == 0) {
    return;
  }
  // Copied and dequeued before delivery, so receivers can post into the freed slot.
  const event_data e = events[fevent];
  fevent = static_cast<process_num_events_t>((fevent + 1) % PROCESS_NUMEVENTS);
  --nevents;

  if (e.p == BROADCAST_TARGET) {
    // Polls overtake the broadcast between any two receivers.
    for (struct process* p = process_list; p != nullptr; p = p->next) {
      if (poll_requested) {
        do_poll();
      }
      call_process(p, e.ev, e.data);
    }
  } else {
    if (e.ev == PROCESS_EV_START) {
      e.p->state = PROCESS_STATUS_READY;
    }
    call_process(e.p, e.ev, e.data);
  }
}

} // namespace

void process_init() {
  lastevent = PROCESS_EV_FIRST_FREE;
  fevent = 0;
  nevents = 0;
  process_list = nullptr;
  process_current = nullptr;
}

process_event_t process_alloc_event() {
  // The number has 8 bits: 0x8a to 0xff gives 118 distinct events before it wraps to 0.
  return lastevent++;
}

void process_start(struct process* p, process_data_t data) {
  if (p == nullptr || in_list(p)) {
    return;
  }
  p->next = process_list;
  process_list = p;
  p->state = PROCESS_STATUS_READY;
  PT_INIT(&p->pt);
  // Runs p up to its first wait before process_start returns.
  process_post_synch(p, PROCESS_EV_START, data);
}

void process_exit(struct process* p) {
  exit_process(p, process_current);
}

int process_post(struct process* p, process_event_t ev, process_data_t data) {
  if (nevents == PROCESS_NUMEVENTS) {
    return POST_QUEUE_FULL;
  }
  // With fevent 30 and nevents 3, the slot is 33 % 32 = 1. Only the data pointer is stored, so
  // what it points to must last until delivery.
  const unsigned slot = (fevent + nevents) % PROCESS_NUMEVENTS;
  events[slot] = event_data{ev, data, p};
  ++nevents;
  return POST_OK;
}

void process_post_synch(struct process* p, process_event_t ev, process_data_t data) {
  if (p == nullptr) {
    return;
  }
  struct process* const caller = process_current;
  call_process(p, ev, data);
  process_current = caller;
}

void process_poll(struct process* p) {
  if (p != nullptr &&
      (p->state == PROCESS_STATUS_READY || p->state == PROCESS_STATUS_EXECUTING)) {
    // Repeated polls before the next pass merge into one.
    p->needspoll = 1;
    poll_requested = 1;
  }
}

int process_run() {
  if (poll_requested) {
    do_poll();
  }
  // At most one queued event is handled per call; a nonzero result tells the caller that work
  // remains.
  do_event();
  return nevents + poll_requested;
}

int process_nevents() {
  return nevents + poll_requested;
}

int process_is_running(const struct process* p) {
  return p->state != PROCESS_STATUS_STOPPED;
}
