// The board's sensors, in the order sensors_process configures them.
#include "core/lib/sensors.h"
#include "platform/iotlab-m3/button-sensor.h"
#include "platform/openlab/acc-mag-sensor.h"
#include "platform/openlab/gyr-sensor.h"
#include "platform/openlab/light-sensor.h"
#include "platform/openlab/pressure-sensor.h"

SENSORS(&button_sensor, &acc_sensor, &mag_sensor, &gyr_sensor, &pressure_sensor, &light_sensor);
