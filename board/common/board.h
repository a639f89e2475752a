// The primitives a board (simulated or real) gives the shared board code:
// bring-up of its blocks, busy waiting, and the sensor chips behind their bus.
// Only board code includes this header; firmware uses board/api.
#pragma once

#include <cstdint>

#include "board/api/handler.h"
#include "board/api/timer.h"
#include "board/common/sensor-config.h"

// Clock tree, pins and every on-chip block the board API uses; afterwards the
// console is ready for output and the soft-timer time base counts.
void board_bringup();

// Installs overflow(arg) as the soft-timer time base's overflow hook and
// returns the timer's handle.
hwtimer_t board_soft_timer_start(timer_handler_t overflow, handler_arg_t arg);

// Spins for the given time; interrupts are taken meanwhile.
void board_busy_wait_us(uint32_t us);

// The sensor chips. A configuration takes the chip out of power-down with the
// given settings; read results are those of board/api (0 when started).
void board_sensor_config(board_sensor chip, uint32_t config_word);
void board_sensor_powerdown(board_sensor chip);
void board_sensor_set_drdy(board_sensor chip, handler_t handler, handler_arg_t arg);
int board_sensor_drdy(board_sensor chip);
int board_sensor_read_async(board_sensor chip, int16_t* xyz, handler_t done, handler_arg_t arg);
// Pressure: the raw 24-bit reading; light: milli-lux. Negative on failure.
int32_t board_sensor_read(board_sensor chip);
