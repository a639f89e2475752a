// A test image on the kernel: a process with a periodic event timer, a
// callback timer and console output, and a few console commands.
//
// Output lines:
//   kernel-test id=ID
//   etimer N clock TICKS seconds S     every 2 s
//   ctimer clock TICKS                 once, 0.5 s after the start
//   rand R                             after the console line "rand"
//   acc N z Z                          after "accstat": accelerometer
//                                      announcements so far, last z sample
// Commands (console lines): rand, acc (activates the accelerometer),
// accstat, hang (the process never returns).
#include <cstdio>
#include <cstring>

#include "board/api/platform.h"
#include "core/dev/serial-line.h"
#include "core/lib/sensors.h"
#include "core/lib/random.h"
#include "core/sys/autostart.h"
#include "core/sys/clock.h"
#include "core/sys/ctimer.h"
#include "core/sys/etimer.h"
#include "core/sys/process.h"
#include "core/sys/rtimer.h"
#include "platform/openlab/acc-mag-sensor.h"

PROCESS(kernel_test_process, "kernel test");
AUTOSTART_PROCESSES(&kernel_test_process);

namespace {

struct etimer periodic;
struct ctimer once;
unsigned periods;
unsigned acc_events;

void once_fired(void*) { printf("ctimer clock %lu\n", static_cast<unsigned long>(clock_time())); }

} // namespace

PROCESS_THREAD(kernel_test_process, ev, data) {
  PROCESS_BEGIN();
  printf("kernel-test id=%u\n", platform_uid());
  etimer_set(&periodic, 2 * CLOCK_SECOND);
  ctimer_set(&once, CLOCK_SECOND / 2, once_fired, nullptr);
  for (;;) {
    PROCESS_WAIT_EVENT();
    if (ev == PROCESS_EV_TIMER_EXPIRED && data == &periodic) {
      ++periods;
      printf("etimer %u clock %lu seconds %lu\n", periods, static_cast<unsigned long>(clock_time()),
             static_cast<unsigned long>(clock_seconds()));
      etimer_reset(&periodic);
    } else if (ev == sensors_event && data == &acc_sensor) {
      ++acc_events;
    } else if (ev == serial_line_event_message && data != nullptr) {
      const char* line = static_cast<const char*>(data);
      if (std::strcmp(line, "rand") == 0) {
        printf("rand %u\n", random_rand());
      } else if (std::strcmp(line, "acc") == 0) {
        SENSORS_ACTIVATE(acc_sensor);
      } else if (std::strcmp(line, "accstat") == 0) {
        printf("acc %u z %d\n", acc_events, acc_sensor.value(ACC_MAG_SENSOR_Z));
      } else if (std::strcmp(line, "hang") == 0) {
        printf("hanging\n");
        for (;;) {
          rtimer_arch_now();
        }
      }
    }
  }
  PROCESS_END();
}
