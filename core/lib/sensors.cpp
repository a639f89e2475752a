/*
 * Turns change marks, which may be set in interrupts, into broadcasts sent from a process.
 * sensors_changed sets a flag bit and polls the process, which scans the flags and announces one
 * sensor at a time. At its start the process clears the flags and configures each sensor with its
 * defaults.
 */
#include "core/lib/sensors.h"

#include <cstring>

namespace {
constexpr unsigned char flag_changed = 0x80;
unsigned num_sensors;
} // namespace

process_event_t sensors_event;

PROCESS(sensors_process, "Sensors");

void sensors_changed(const struct sensors_sensor* s) {
  for (unsigned i = 0; sensors[i] != nullptr; ++i) {
    if (sensors[i] == s) {
      sensors_flags[i] = static_cast<unsigned char>(sensors_flags[i] | flag_changed);
      process_poll(&sensors_process);
      return;
    }
  }
}

const struct sensors_sensor* sensors_find(const char* type) {
  for (unsigned i = 0; sensors[i] != nullptr; ++i) {
    if (std::strcmp(sensors[i]->type, type) == 0) {
      return sensors[i];
    }
  }
  return nullptr;
}

PROCESS_THREAD(sensors_process, ev, data) {
  // Static because a process thread loses its automatic variables at each wait.
  static unsigned i;
  static unsigned announced;

  PROCESS_BEGIN();
  sensors_event = process_alloc_event();
  for (i = 0; sensors[i] != nullptr; ++i) {
    sensors_flags[i] = 0;
    sensors[i]->configure(SENSOR_KEY_DEFAULTS, 0);
  }
  num_sensors = i;

  while (true) {
    PROCESS_WAIT_EVENT();
    // A poll that arrives during the inner wait is used up there, so the scan repeats until a pass
    // finds no flag. If sensor 0 changes while sensor 2 is being announced, the next pass picks it
    // up.
    do {
      announced = 0;
      for (i = 0; i < num_sensors; ++i) {
        if (sensors_flags[i] & flag_changed) {
          if (process_post(BROADCAST_TARGET, sensors_event,
                           const_cast<struct sensors_sensor*>(sensors[i])) == POST_OK) {
            // Our own copy of the broadcast: every process has seen it.
            PROCESS_WAIT_EVENT_UNTIL(ev == sensors_event);
          }
          sensors_flags[i] = static_cast<unsigned char>(sensors_flags[i] & ~flag_changed);
          ++announced;
        }
      }
    } while (announced != 0);
  }
  PROCESS_END();
}
