// The sensor framework: one interface for every sensor, and a broadcast of
// sensors_event (data: the sensor) when one has new data.
#pragma once

#include <cstdint>

#include "core/sys/process.h"

// Generic configure keys.
enum : int {
  SENSOR_KEY_DEFAULTS = 128, // default configuration, inactive
  SENSOR_KEY_ACTIVE = 129,   // value 1 activates, 0 deactivates
  SENSOR_KEY_READY = 130,    // returns whether active
};

struct sensors_sensor {
  const char* type;
  int (*value)(int type);
  int (*configure)(int type, int value); // 1 for an unknown key, else 0
  int (*status)(int type);
};

#define SENSORS_SENSOR(name, type, value, configure, status) \
  extern const struct sensors_sensor name;                   \
  const struct sensors_sensor name = {type, value, configure, status}

// The board's null-terminated sensor list and a flag byte per sensor.
#define SENSORS(...)                                                             \
  extern const struct sensors_sensor* const sensors[];                           \
  extern unsigned char sensors_flags[];                                          \
  const struct sensors_sensor* const sensors[] = {__VA_ARGS__, nullptr};         \
  unsigned char sensors_flags[sizeof(sensors) / sizeof(sensors[0])]

extern const struct sensors_sensor* const sensors[];
extern unsigned char sensors_flags[];

#define SENSORS_ACTIVATE(sensor) (sensor).configure(SENSOR_KEY_ACTIVE, 1)
#define SENSORS_DEACTIVATE(sensor) (sensor).configure(SENSOR_KEY_ACTIVE, 0)

extern process_event_t sensors_event;
PROCESS_NAME(sensors_process);

// Marks s as changed and polls sensors_process; callable from interrupts.
void sensors_changed(const struct sensors_sensor* s);
const struct sensors_sensor* sensors_find(const char* type);
