// A placeholder button: the board has none the firmware uses.
#pragma once

#include "core/lib/sensors.h"

extern const struct sensors_sensor button_sensor;
