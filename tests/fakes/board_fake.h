// A fake of the whole board API for unit tests. Every board operation acts on
// the state below, which tests set and inspect. The fake never calls into the
// firmware by name (so it links with any firmware library); it only calls the
// handlers that the firmware installed at run time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/api/gpio.h"
#include "board/api/handler.h"
#include "board/api/nvic.h"
#include "board/api/timer.h"
#include "board/api/uart.h"
#include "board/api/watchdog.h"
#include "sim/n25q/n25q.h"

namespace board_fake {

struct Sensor3 {
  std::array<int16_t, 3> sample{}; // what the next asynchronous read delivers
  int reads = 0;                   // asynchronous reads started
  handler_t drdy = nullptr;        // installed data-ready handler
  handler_arg_t drdy_arg = nullptr;
  int powerdowns = 0;
};

struct State {
  State() {
    for (auto& port : gpio_level) {
      port.fill(-1);
    }
  }

  // Board
  int platform_init_calls = 0;
  uint16_t uid = 0x1234;
  std::array<uint8_t, 12> uid96{};

  // Processor
  bool irq_disabled = false; // PRIMASK
  int idle_hints = 0;
  std::function<void()> on_idle; // run by cpu_idle_hint when set

  // SysTick
  uint32_t systick_hz = 0;
  handler_t systick_handler = nullptr;
  handler_arg_t systick_arg = nullptr;

  // Interrupt priorities, per line; -1 when never set.
  std::array<int, NVIC_IRQ_LINE_COUNT> irq_priority{-1, -1, -1, -1};

  // Soft-timer hardware timer (TIM3): count, one compare channel, overflow hook.
  uint16_t timer_count = 0;
  timer_handler_t compare_handler = nullptr; // null: disarmed
  handler_arg_t compare_arg = nullptr;
  uint16_t compare_value = 0;
  timer_channel_t compare_channel = TIMER_CHANNEL_1;
  int compare_sets = 0;                        // calls of timer_set_channel_compare
  void (*overflow_hook)(handler_arg_t, uint16_t) = nullptr; // run on each wrap

  // Console
  std::string uart_out;
  uart_handler_t uart_rx = nullptr;
  handler_arg_t uart_rx_arg = nullptr;
  int uart_priority = -1;

  // Watchdog
  bool watchdog_enabled = false;
  watchdog_divider_t watchdog_divider = WATCHDOG_DIVIDER_4;
  uint16_t watchdog_reload = 0;
  int watchdog_clears = 0;

  // GPIO, per port A..D and pin: level and output mode.
  std::array<bool, 4> gpio_clock{};
  std::array<std::array<int, 16>, 4> gpio_level{}; // -1 never driven, else 0/1
  std::array<std::array<bool, 16>, 4> gpio_output{};

  // Radio: registers (IRQ_STATUS clears on read), frame buffer, pins.
  std::array<uint8_t, 64> rf_regs{};
  std::vector<uint8_t> rf_rx_frame;   // PHR then PSDU, returned by fifo reads
  size_t rf_rx_pos = 0;
  std::vector<uint8_t> rf_tx_frame;   // bytes written into the frame buffer
  handler_t rf_dma_done = nullptr;    // pending completion of an async write
  handler_arg_t rf_dma_arg = nullptr;
  handler_t rf_irq = nullptr;
  handler_arg_t rf_irq_arg = nullptr;
  bool rf_irq_enabled = false;
  bool rf_slp_tr = false;
  bool rf_has_pa = false;
  bool rf_pa_enabled = false;
  bool rf_has_dig2 = false;
  int rf_resets = 0;

  // External NOR flash: the chip model, and the time it sees. Each byte
  // exchanged lets one SPI byte time pass, and a busy wait (the erase
  // command's polling interval) its own time, so programs and erases take
  // their time and a polling loop sees WIP until they are done.
  sim::N25q flash;
  sim::Time flash_now = 0;

  // Sensors
  Sensor3 acc, mag, gyr;
  // Data-ready lines; a read of the samples clears them, as on the chips,
  // unless the accelerometer's line is stuck.
  int acc_drdy_pin = 0;
  bool acc_drdy_stuck = false;
  int gyr_drdy = 0;
  int lsm303_configs = 0, l3g_configs = 0;
  uint8_t lps_rate = 0;
  uint32_t lps_pressure = 0;
  int lps_powerdowns = 0;
  uint8_t light_source = 0, light_resolution = 0, light_range = 0;
  bool light_continuous = false;
  float light_lux = 0.0f;
  int light_powerdowns = 0;

};

State& state();
void reset(); // back to a fresh board

// Runs the SysTick handler n times.
void systick(unsigned n = 1);
// Advances the soft-timer count by ticks, running the overflow hook on each
// wrap and the compare handler when the count reaches the compare value.
void advance_timer(uint32_t ticks);
// Runs the compare handler now if one is armed (as if the value was reached).
void fire_compare();
// Delivers received console bytes to the installed handler.
void uart_receive(uint8_t c);
void uart_receive(const std::string& bytes);
// Radio interrupt line and completion of a pending frame-buffer write.
void rf_fire_irq();
void rf_finish_dma();
// The flash chip (peek, poke, audit) and the passing of its time.
sim::N25q& flash();
void flash_wait(sim::Time cycles);
// Level of an output pin: 0, 1, or -1 when never driven.
int gpio_level(gpio_t port, unsigned pin);

} // namespace board_fake
