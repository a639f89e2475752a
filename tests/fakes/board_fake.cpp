/*
 * Carries out the board API on one State object: firmware under test reads inputs that a test has
 * set, and its calls leave their effects there for the test to inspect. Handlers the firmware
 * installs are stored with their arguments, and the functions in board_fake then play the
 * hardware's part by running them directly on the caller's stack. The flash pins instead drive a
 * chip model, whose clock advances with each byte exchanged and each wait. State lives as long as
 * the process, so a test calls reset() before it relies on the defaults.
 */
#include "board_fake.h"

#include <algorithm>
#include <cstring>

#include "board/api/isl29020.h"
#include "board/api/l3g4200d.h"
#include "board/api/lps331ap.h"
#include "board/api/lsm303dlhc.h"
#include "board/api/n25xxx.h"
#include "board/api/platform.h"
#include "board/api/rf2xx.h"
#include "board/common/board.h"

// The API's handles point to these types. The index is all the fake needs: for a GPIO port it
// picks the row in State's per-port arrays, so port C, index 2, uses gpio_level[2].
struct board_gpio {
  int index;
};
struct board_timer {
  int index;
};
struct board_uart {
  int index;
};
struct board_rf2xx {
  int index;
};

namespace {
constexpr board_gpio gpio_ports[4] = {{0}, {1}, {2}, {3}};
constexpr board_timer tim3{3};
constexpr board_uart usart1{1};
constexpr board_rf2xx radio{0};

// A function-local static is built on first use, so the fake also works when another file's static
// initialiser calls it before the globals here are set up.
board_fake::State& fresh() {
  static board_fake::State s;
  return s;
}
} // namespace

const gpio_t GPIO_A = &gpio_ports[0];
const gpio_t GPIO_B = &gpio_ports[1];
const gpio_t GPIO_C = &gpio_ports[2];
const gpio_t GPIO_D = &gpio_ports[3];
const uart_t uart_print = &usart1;
const rf2xx_t rf231 = &radio;
soft_timer_state softtim = {&tim3, TIMER_CHANNEL_1, NVIC_IRQ_LINE_TIM3, 0};

namespace board_fake {

State& state() {
  return fresh();
}

void reset() {
  // The object is assigned in place, so references obtained from state() stay valid. Installed
  // handlers become null, and the firmware must install them again.
  fresh() = State{};
  // softtim lies outside State, so its count has to be cleared separately or it would carry over
  // into the next test.
  softtim.update_count = 0;
}

void systick(unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    // The handler is looked up again for each tick, so one that replaces or removes itself takes
    // effect from the next tick.
    if (state().systick_handler != nullptr) {
      state().systick_handler(state().systick_arg);
    }
  }
}

void advance_timer(uint32_t ticks) {
  State& s = state();
  for (uint32_t i = 0; i < ticks; ++i) {
    // The cast wraps the count at 16 bits: from 0xFFFE, three ticks give 0xFFFF, 0 and 1, and the
    // overflow hook runs once, at 0.
    s.timer_count = static_cast<uint16_t>(s.timer_count + 1);
    if (s.timer_count == 0 && s.overflow_hook != nullptr) {
      s.overflow_hook(nullptr, 0);
    }
    // The compare comes after the wrap hook, so a handler armed for 0 runs with the overflow
    // already handled. Since the count moves first, a value equal to the current count matches
    // only after a full turn of 65536 ticks. The handler stays armed after it runs, and may set a
    // new value that the following ticks use.
    if (s.compare_handler != nullptr && s.timer_count == s.compare_value) {
      s.compare_handler(s.compare_arg, s.compare_value);
    }
  }
}

// The count does not move, so a handler that reads timer_count still sees the time before the
// compare value.
void fire_compare() {
  State& s = state();
  if (s.compare_handler != nullptr) {
    s.compare_handler(s.compare_arg, s.compare_value);
  }
}

void uart_receive(uint8_t c) {
  if (state().uart_rx != nullptr) {
    state().uart_rx(state().uart_rx_arg, c);
  }
}

void uart_receive(const std::string& bytes) {
  for (char c : bytes) {
    uart_receive(static_cast<uint8_t>(c));
  }
}

void rf_fire_irq() {
  // An interrupt raised while disabled is dropped, not kept pending for a later rf2xx_irq_enable.
  if (state().rf_irq != nullptr && state().rf_irq_enabled) {
    state().rf_irq(state().rf_irq_arg);
  }
}

void rf_finish_dma() {
  handler_t h = state().rf_dma_done;
  // Cleared before the call, so that a handler which starts another write leaves its new
  // completion pending for the next rf_finish_dma.
  state().rf_dma_done = nullptr;
  if (h != nullptr) {
    h(state().rf_dma_arg);
  }
}

sim::N25q& flash() {
  return state().flash;
}

void flash_wait(sim::Time cycles) {
  // Only the clock moves here; the model is given the new time at its next select or byte
  // exchange.
  state().flash_now += cycles;
}

int gpio_level(gpio_t port, unsigned pin) {
  // Both lookups are checked: a pin above 15 throws std::out_of_range instead of reading a
  // neighbouring port.
  return state().gpio_level.at(static_cast<size_t>(port->index)).at(pin);
}

} // namespace board_fake

using board_fake::State;
using board_fake::state;

// Board
void platform_init() {
  ++state().platform_init_calls;
}
uint16_t platform_uid() {
  return state().uid;
}
void platform_uid96(uint8_t out[PLATFORM_UID96_LEN]) {
  std::memcpy(out, state().uid96.data(), PLATFORM_UID96_LEN);
}
void cpu_irq_disable() {
  // Only recorded. The functions that run handlers do not look at this flag, so a test that cares
  // has to check it itself.
  state().irq_disabled = true;
}
void cpu_irq_enable() {
  state().irq_disabled = false;
}
void cpu_idle_hint() {
  ++state().idle_hints;
  // Lets a test make something happen while the firmware idles, such as a timer advance that ends
  // its wait.
  if (state().on_idle) {
    state().on_idle();
  }
}

// SysTick and priorities
void nvic_enable_systick(uint32_t freq_hz, handler_t handler, handler_arg_t arg) {
  state().systick_hz = freq_hz;
  state().systick_handler = handler;
  state().systick_arg = arg;
}
void nvic_set_priority(nvic_irq_line_t line, uint8_t priority) {
  state().irq_priority.at(line) = priority;
}

// Timer (timer_time is in board_fake_timer.cpp)
void timer_set_channel_compare(hwtimer_t, timer_channel_t channel, uint16_t value,
                               timer_handler_t handler, handler_arg_t arg) {
  State& s = state();
  // There is one compare slot for all timers and channels, so each call replaces the one before,
  // whatever its channel.
  ++s.compare_sets;
  s.compare_channel = channel;
  s.compare_value = value;
  s.compare_handler = handler;
  s.compare_arg = arg;
}

// Console
void uart_set_rx_handler(uart_t, uart_handler_t handler, handler_arg_t arg) {
  state().uart_rx = handler;
  state().uart_rx_arg = arg;
}
void uart_set_irq_priority(uart_t, uint8_t priority) {
  state().uart_priority = priority;
}
void uart_transfer(uart_t, const uint8_t* data, uint32_t length) {
  state().uart_out.append(reinterpret_cast<const char*>(data), length);
}

// Watchdog
void watchdog_enable(watchdog_divider_t divider, uint16_t reload) {
  state().watchdog_enabled = true;
  state().watchdog_divider = divider;
  state().watchdog_reload = reload;
}
void watchdog_clear() {
  ++state().watchdog_clears;
}

// GPIO
void gpio_enable(gpio_t port) {
  state().gpio_clock.at(static_cast<size_t>(port->index)) = true;
}
void gpio_set_output(gpio_t port, gpio_pin_t pin) {
  state().gpio_output.at(static_cast<size_t>(port->index)).at(pin) = true;
}
void gpio_pin_set(gpio_t port, gpio_pin_t pin) {
  state().gpio_level.at(static_cast<size_t>(port->index)).at(pin) = 1;
}
void gpio_pin_clear(gpio_t port, gpio_pin_t pin) {
  state().gpio_level.at(static_cast<size_t>(port->index)).at(pin) = 0;
}

// External flash: the pins drive the chip model; the kit's commands over
// them are board/common's, as on the boards.
void _n25xxx_cs_clear() {
  // Chip select is active low: clearing the pin selects the chip, and setting it ends the command.
  state().flash.select(true, state().flash_now);
}
void _n25xxx_cs_set() {
  state().flash.select(false, state().flash_now);
}
uint8_t _n25xxx_rw_byte(uint8_t byte) {
  State& s = state();
  // Time passes before the exchange, so the chip answers as of the end of the byte.
  s.flash_now += sim::N25q::kSpiByteTime;
  return s.flash.exchange(byte, s.flash_now);
}
void board_busy_wait_us(uint32_t us) {
  board_fake::flash_wait(sim::us(us));
}

// Sensors
void isl29020_prepare(isl29020_light_t light, isl29020_resolution_t resolution,
                      isl29020_range_t range) {
  state().light_source = light;
  state().light_resolution = resolution;
  state().light_range = range;
}
void isl29020_sample_continuous() {
  state().light_continuous = true;
}
float isl29020_read_sample() {
  return state().light_lux;
}
void isl29020_powerdown() {
  state().light_continuous = false;
  ++state().light_powerdowns;
}

void l3g4200d_gyr_config(l3g4200d_datarate_t, l3g4200d_scale_t, int) {
  ++state().l3g_configs;
}
void l3g4200d_set_drdy_int(handler_t handler, handler_arg_t arg) {
  state().gyr.drdy = handler;
  state().gyr.drdy_arg = arg;
}
int l3g4200d_read_drdy() {
  return state().gyr_drdy;
}
int l3g4200d_read_rot_speed_async(int16_t* xyz, handler_t done, handler_arg_t arg) {
  ++state().gyr.reads;
  // The line drops before done runs, so a new sample signalled from inside the handler is not
  // lost.
  state().gyr_drdy = 0;
  std::copy(state().gyr.sample.begin(), state().gyr.sample.end(), xyz);
  if (done != nullptr) {
    // Completion runs before this function returns, so the caller must have its own state ready
    // before it starts the read. xyz needs room for three values.
    done(arg);
  }
  return 0;
}
void l3g4200d_powerdown() {
  ++state().gyr.powerdowns;
}

void lps331ap_set_datarate(lps331ap_datarate_t rate) {
  state().lps_rate = rate;
}
int lps331ap_read_pres(uint32_t* pres) {
  *pres = state().lps_pressure;
  return 0;
}
void lps331ap_powerdown() {
  ++state().lps_powerdowns;
}

void lsm303dlhc_powerdown() {
  // Both sensors share one chip and one power-down call, so each count goes up.
  ++state().acc.powerdowns;
  ++state().mag.powerdowns;
}
void lsm303dlhc_acc_config(lsm303dlhc_acc_datarate_t, lsm303dlhc_acc_scale_t,
                           lsm303dlhc_acc_update_t) {
  ++state().lsm303_configs;
}
void lsm303dlhc_mag_config(lsm303dlhc_mag_datarate_t, lsm303dlhc_mag_scale_t,
                           lsm303dlhc_mag_mode_t, lsm303dlhc_temp_mode_t) {
  ++state().lsm303_configs;
}
void lsm303dlhc_acc_set_drdy_int1(handler_t handler, handler_arg_t arg) {
  state().acc.drdy = handler;
  state().acc.drdy_arg = arg;
}
void lsm303dlhc_mag_set_drdy_int(handler_t handler, handler_arg_t arg) {
  state().mag.drdy = handler;
  state().mag.drdy_arg = arg;
}
int lsm303dlhc_acc_get_drdy_int1_pin_value() {
  return state().acc_drdy_stuck ? 1 : state().acc_drdy_pin;
}
int lsm303dlhc_read_acc_async(int16_t* xyz, handler_t done, handler_arg_t arg) {
  ++state().acc.reads;
  // A stuck line reads 1 whatever acc_drdy_pin holds, and reading samples does not release it.
  if (!state().acc_drdy_stuck) {
    state().acc_drdy_pin = 0;
  }
  std::copy(state().acc.sample.begin(), state().acc.sample.end(), xyz);
  if (done != nullptr) {
    done(arg);
  }
  return 0;
}
int lsm303dlhc_read_mag_async(int16_t* xyz, handler_t done, handler_arg_t arg) {
  ++state().mag.reads;
  std::copy(state().mag.sample.begin(), state().mag.sample.end(), xyz);
  if (done != nullptr) {
    done(arg);
  }
  return 0;
}
