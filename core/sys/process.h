// The cooperative kernel: processes are stackless coroutines that receive
// events from one global queue, synchronous calls and polls.
#pragma once

#include <cstdint>

#include "core/sys/pt.h"

typedef uint8_t process_event_t;
typedef void* process_data_t;
typedef uint8_t process_num_events_t;

// Results of process_post.
enum : int {
  POST_OK = 0,
  POST_QUEUE_FULL = 1,
};

// Events of the kernel and the timer services; process_alloc_event hands out
// numbers from PROCESS_EV_FIRST_FREE on.
enum : process_event_t {
  PROCESS_EV_START = 0x81,
  PROCESS_EV_POLLED = 0x82,
  PROCESS_EV_STOP = 0x83,
  PROCESS_EV_RESUME = 0x85,
  PROCESS_EV_STOPPED = 0x87,
  PROCESS_EV_TIMER_EXPIRED = 0x88,
  PROCESS_EV_FIRST_FREE = 0x8a,
};

// Values of process::state. Only a READY process receives events.
enum : uint8_t {
  PROCESS_STATUS_STOPPED = 0,
  PROCESS_STATUS_READY = 1,
  PROCESS_STATUS_EXECUTING = 2,
};

// Coroutine results of a process function.
enum : char {
  THREAD_BLOCKED = PT_WAITING,
  THREAD_YIELD = PT_YIELDED,
  THREAD_EXIT = PT_EXITED,
  THREAD_DONE = PT_ENDED,
};

// Capacity of the event queue.
inline constexpr process_num_events_t PROCESS_NUMEVENTS = 32;

struct process {
  struct process* next;
  const char* name;
  PT_THREAD((*thread)(struct pt*, process_event_t, process_data_t));
  struct pt pt;
  uint8_t state;
  uint8_t needspoll;
};

#define BROADCAST_TARGET nullptr
#define NO_PROCESS nullptr
#define PROCESS_BROADCAST BROADCAST_TARGET
#define PROCESS_NONE NO_PROCESS

extern struct process* process_list;
extern struct process* process_current;

#define PROCESS_CURRENT() process_current

void process_init();
void process_start(struct process* p, process_data_t data);
void process_exit(struct process* p);
int process_post(struct process* p, process_event_t ev, process_data_t data);
void process_post_synch(struct process* p, process_event_t ev, process_data_t data);
void process_poll(struct process* p);
int process_run();
process_event_t process_alloc_event();
int process_nevents();                        // queued events plus a pending poll
int process_is_running(const struct process* p); // 1 when in state READY or EXECUTING

// Declaring and defining processes.
#define PROCESS_NAME(name) extern struct process name

#define PROCESS_THREAD(name, ev, data)                                           \
  static PT_THREAD(process_thread_##name(struct pt* process_pt,                  \
                                         [[maybe_unused]] process_event_t ev,   \
                                         [[maybe_unused]] process_data_t data))

#define PROCESS(name, strname)                                                   \
  PROCESS_THREAD(name, ev, data);                                                \
  struct process name = {nullptr, strname, process_thread_##name, {0}, 0, 0}

// The body of a process function.
#define PROCESS_BEGIN() PT_BEGIN(process_pt)
#define PROCESS_END() PT_END(process_pt)
#define PROCESS_WAIT_EVENT() PROCESS_YIELD()
#define PROCESS_WAIT_EVENT_UNTIL(c) PROCESS_YIELD_UNTIL(c)
#define PROCESS_YIELD() PT_YIELD(process_pt)
#define PROCESS_YIELD_UNTIL(c) PT_YIELD_UNTIL(process_pt, c)
#define PROCESS_WAIT_UNTIL(c) PT_WAIT_UNTIL(process_pt, c)
#define PROCESS_WAIT_WHILE(c) PT_WAIT_WHILE(process_pt, c)
#define PROCESS_EXIT() PT_EXIT(process_pt)
#define PROCESS_PT_SPAWN(pt, thread) PT_SPAWN(process_pt, pt, thread)

// Lets every event queued before now be handled, then carries on.
#define PROCESS_PAUSE()                                          \
  do {                                                           \
    process_post(PROCESS_CURRENT(), PROCESS_EV_RESUME, nullptr); \
    PROCESS_WAIT_EVENT_UNTIL(ev == PROCESS_EV_RESUME);           \
  } while (0)

#define PROCESS_POLLHANDLER(handler) \
  if (ev == PROCESS_EV_POLLED) {     \
    handler;                         \
  }

#define PROCESS_EXITHANDLER(handler) \
  if (ev == PROCESS_EV_STOP) {       \
    handler;                         \
  }

// Runs the enclosed code as if p were the current process (timers set there
// belong to p).
#define PROCESS_CONTEXT_BEGIN(p)                         \
  {                                                      \
    struct process* tmp_current = PROCESS_CURRENT();     \
    process_current = p;

#define PROCESS_CONTEXT_END(p) \
  process_current = tmp_current; \
  }
