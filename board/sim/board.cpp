// The simulated M3 board: every board/api operation, forwarded to the
// simulator engine through the host table that rpl_sim_attach installs.
// This file is compiled into each image, so its globals exist once per node.
#include <cstdint>

#include "board/api/firmware-hooks.h"
#include "board/api/gpio.h"
#include "board/api/isl29020.h"
#include "board/api/l3g4200d.h"
#include "board/api/lps331ap.h"
#include "board/api/lsm303dlhc.h"
#include "board/api/n25xxx.h"
#include "board/api/nvic.h"
#include "board/api/platform.h"
#include "board/api/rf2xx.h"
#include "board/api/timer.h"
#include "board/api/uart.h"
#include "board/api/watchdog.h"
#include "board/sim/sim-abi.h"

#include <cstdio>

struct board_gpio {
    uint8_t port;
};
struct board_timer {
    uint8_t index;
};
struct board_uart {
    uint8_t index;
};
struct board_rf2xx {
    uint8_t index;
};

namespace {

const rpl_sim_host* host;
void* node;
rpl_sim_cpu* cpu;

// Whether a board call costing cost cycles would do nothing in the engine
// but advance the clock (masked: PRIMASK is set during the call's charge).
bool quiet(int64_t cost, bool masked)
{
    return cpu->horizon_version == *cpu->engine_version && cpu->now + cost < cpu->horizon &&
           (cpu->pending == 0 || masked);
}

constexpr board_gpio gpio_ports[4] = {{0}, {1}, {2}, {3}};
constexpr board_timer tim3{3};
constexpr board_uart usart1{1};
constexpr board_rf2xx radio_chip{0};

// The countdown of the bring-up, in seconds.
constexpr unsigned start_delay_seconds = 1;
constexpr int64_t cycles_per_second = 72'000'000;

// Flash status polling interval while an erase runs.
constexpr int64_t flash_poll_cycles = 72'000; // 1 ms

// The light sensor's settings between prepare and sampling.
uint32_t light_config;

} // namespace

const gpio_t GPIO_A = &gpio_ports[0];
const gpio_t GPIO_B = &gpio_ports[1];
const gpio_t GPIO_C = &gpio_ports[2];
const gpio_t GPIO_D = &gpio_ports[3];
const uart_t uart_print = &usart1;
const rf2xx_t rf231 = &radio_chip;

soft_timer_state softtim;

extern "C" void rpl_sim_attach(const rpl_sim_host* h, void* n) {
    host = h;
    node = n;
    cpu = h->cpu(n);
}

// Board and processor.

void platform_init() {
    host->bringup(node);
    softtim.timer = &tim3;
    softtim.channel = TIMER_CHANNEL_1;
    softtim.irq_line = NVIC_IRQ_LINE_TIM3;
    softtim.update_count = 0;
    host->timer_set_overflow(node, soft_timer_update, nullptr);
    platform_leds_setup();
    rf2xx_reset(rf231);
    _n25xxx_cs_set();
    lsm303dlhc_powerdown();
    l3g4200d_powerdown();
    lps331ap_powerdown();
    isl29020_powerdown();

    uint8_t uid[PLATFORM_UID96_LEN];
    platform_uid96(uid);
    random_init(static_cast<uint16_t>(uid[8] | (uid[9] << 8)));
    platform_net_setup();

    printf("\n\nPlatform starting in ");
    for (unsigned i = start_delay_seconds; i > 0; --i) {
        printf("%u... ", i);
        host->busy_wait(node, cycles_per_second);
    }
    printf("\nGO!\n");
}

uint16_t platform_uid() { return host->uid16(node); }
void platform_uid96(uint8_t out[PLATFORM_UID96_LEN]) { host->uid96(node, out); }
void cpu_irq_disable()
{
    if (quiet(RPL_SIM_IRQ_MASK_CYCLES, cpu->primask != 0)) {
        cpu->now += RPL_SIM_IRQ_MASK_CYCLES;
        cpu->primask = 1;
        cpu->last_was_timer = 0;
        return;
    }
    host->irq_disable(node);
}
void cpu_irq_enable()
{
    if (quiet(RPL_SIM_IRQ_MASK_CYCLES, false)) {
        cpu->primask = 0;
        cpu->now += RPL_SIM_IRQ_MASK_CYCLES;
        cpu->last_was_timer = 0;
        return;
    }
    host->irq_enable(node);
}
void cpu_idle_hint() { host->idle(node); }

// NVIC and timer.

void nvic_enable_systick(uint32_t freq_hz, handler_t handler, handler_arg_t arg) {
    host->systick_enable(node, freq_hz, handler, arg);
}
void nvic_set_priority(nvic_irq_line_t line, uint8_t priority) {
    host->set_priority(node, line, priority);
}
uint16_t timer_time(hwtimer_t)
{
    // A read right after another one is a polling loop, which the engine
    // lets skip ahead.
    if (!cpu->last_was_timer && quiet(RPL_SIM_REGISTER_CYCLES, cpu->primask != 0)) {
        cpu->now += RPL_SIM_REGISTER_CYCLES;
        cpu->last_was_timer = 1;
        return cpu->tim3_running
                   ? static_cast<uint16_t>((cpu->now - cpu->tim3_start) / RPL_SIM_TIM3_CYCLES_PER_TICK)
                   : 0;
    }
    return host->timer_time(node);
}
void timer_set_channel_compare(hwtimer_t, timer_channel_t channel, uint16_t value,
                               timer_handler_t handler, handler_arg_t arg) {
    host->timer_set_compare(node, channel, value, handler, arg);
}

// Console.

void uart_set_rx_handler(uart_t, uart_handler_t handler, handler_arg_t arg) {
    host->uart_set_rx_handler(node, handler, arg);
}
void uart_set_irq_priority(uart_t, uint8_t priority) { host->uart_set_irq_priority(node, priority); }
void uart_transfer(uart_t, const uint8_t* data, uint32_t length) {
    host->uart_transfer(node, data, length);
}

// Watchdog and GPIO.

void watchdog_enable(watchdog_divider_t divider, uint16_t reload) {
    host->watchdog_enable(node, divider, reload);
}
void watchdog_clear()
{
    if (quiet(RPL_SIM_REGISTER_CYCLES, cpu->primask != 0)) {
        cpu->now += RPL_SIM_REGISTER_CYCLES;
        cpu->wdg_last_clear = cpu->now;
        cpu->last_was_timer = 0;
        return;
    }
    host->watchdog_clear(node);
}
void gpio_enable(gpio_t port) { host->gpio_enable(node, port->port); }
void gpio_set_output(gpio_t port, gpio_pin_t pin) { host->gpio_set_output(node, port->port, pin); }
void gpio_pin_set(gpio_t port, gpio_pin_t pin) { host->gpio_write(node, port->port, pin, 1); }
void gpio_pin_clear(gpio_t port, gpio_pin_t pin) { host->gpio_write(node, port->port, pin, 0); }

// Radio.

void rf2xx_reset(rf2xx_t) { host->rf_reset(node); }
uint8_t rf2xx_reg_read(rf2xx_t, uint8_t addr) { return host->rf_reg_read(node, addr); }
void rf2xx_reg_write(rf2xx_t, uint8_t addr, uint8_t value) { host->rf_reg_write(node, addr, value); }
uint8_t rf2xx_fifo_read_first(rf2xx_t) { return host->rf_fifo_read_first(node); }
void rf2xx_fifo_read_remaining(rf2xx_t, uint8_t* buffer, uint16_t length) {
    host->rf_fifo_read_remaining(node, buffer, length);
}
void rf2xx_fifo_write_first(rf2xx_t, uint8_t first) { host->rf_fifo_write_first(node, first); }
void rf2xx_fifo_write_remaining_async(rf2xx_t, const uint8_t* buffer, uint16_t length,
                                      handler_t handler, handler_arg_t arg) {
    host->rf_fifo_write_remaining_async(node, buffer, length, handler, arg);
}
void rf2xx_fifo_access_cancel(rf2xx_t) { host->rf_fifo_access_cancel(node); }
void rf2xx_irq_configure(rf2xx_t, handler_t handler, handler_arg_t arg) {
    host->rf_irq_configure(node, handler, arg);
}
void rf2xx_irq_enable(rf2xx_t) { host->rf_irq_enable(node, 1); }
void rf2xx_irq_disable(rf2xx_t) { host->rf_irq_enable(node, 0); }
void rf2xx_slp_tr_set(rf2xx_t) { host->rf_slp_tr(node, 1); }
void rf2xx_slp_tr_clear(rf2xx_t) { host->rf_slp_tr(node, 0); }
int rf2xx_has_pa(rf2xx_t) { return host->rf_has_pa(node); }
void rf2xx_pa_enable(rf2xx_t) { host->rf_pa_enable(node, 1); }
void rf2xx_pa_disable(rf2xx_t) { host->rf_pa_enable(node, 0); }
int rf2xx_has_dig2(rf2xx_t) { return host->rf_has_dig2(node); }
void rf2xx_dig2_disable(rf2xx_t) { host->rf_dig2_disable(node); }

// External flash: the raw SPI access, and the kit's helpers built on it.

void _n25xxx_cs_clear() { host->flash_cs(node, 1); }
void _n25xxx_cs_set() { host->flash_cs(node, 0); }
uint8_t _n25xxx_rw_byte(uint8_t byte) { return host->flash_rw_byte(node, byte); }

uint8_t n25xxx_read_status() {
    _n25xxx_cs_clear();
    _n25xxx_rw_byte(N25XXX_CMD_RDSR);
    const uint8_t status = _n25xxx_rw_byte(0);
    _n25xxx_cs_set();
    return status;
}

void n25xxx_write_enable() {
    do {
        _n25xxx_cs_clear();
        _n25xxx_rw_byte(N25XXX_CMD_WREN);
        _n25xxx_cs_set();
    } while (!(n25xxx_read_status() & N25XXX_STATUS_WEL));
}

void n25xxx_erase_sector(uint32_t address) {
    n25xxx_write_enable();
    _n25xxx_cs_clear();
    _n25xxx_rw_byte(N25XXX_CMD_SE);
    _n25xxx_rw_byte(static_cast<uint8_t>(address >> 16));
    _n25xxx_rw_byte(static_cast<uint8_t>(address >> 8));
    _n25xxx_rw_byte(static_cast<uint8_t>(address));
    _n25xxx_cs_set();
    while (n25xxx_read_status() & N25XXX_STATUS_WIP) {
        host->busy_wait(node, flash_poll_cycles);
    }
}

// Sensors.

void lsm303dlhc_powerdown() {
    host->sensor_powerdown(node, RPL_SIM_SENSOR_ACC);
    host->sensor_powerdown(node, RPL_SIM_SENSOR_MAG);
}
void lsm303dlhc_acc_config(lsm303dlhc_acc_datarate_t rate, lsm303dlhc_acc_scale_t scale,
                           lsm303dlhc_acc_update_t update) {
    host->sensor_config(node, RPL_SIM_SENSOR_ACC,
                        rate | (scale << 8) | (static_cast<uint32_t>(update) << 16));
}
void lsm303dlhc_mag_config(lsm303dlhc_mag_datarate_t rate, lsm303dlhc_mag_scale_t scale,
                           lsm303dlhc_mag_mode_t mode, lsm303dlhc_temp_mode_t temp) {
    host->sensor_config(node, RPL_SIM_SENSOR_MAG,
                        rate | (scale << 8) | (static_cast<uint32_t>(mode) << 16) |
                            (static_cast<uint32_t>(temp) << 24));
}
void lsm303dlhc_acc_set_drdy_int1(handler_t handler, handler_arg_t arg) {
    host->sensor_set_drdy(node, RPL_SIM_SENSOR_ACC, handler, arg);
}
void lsm303dlhc_mag_set_drdy_int(handler_t handler, handler_arg_t arg) {
    host->sensor_set_drdy(node, RPL_SIM_SENSOR_MAG, handler, arg);
}
int lsm303dlhc_acc_get_drdy_int1_pin_value() { return host->sensor_drdy(node, RPL_SIM_SENSOR_ACC); }
int lsm303dlhc_read_acc_async(int16_t* xyz, handler_t done, handler_arg_t arg) {
    return host->sensor_read_async(node, RPL_SIM_SENSOR_ACC, xyz, done, arg);
}
int lsm303dlhc_read_mag_async(int16_t* xyz, handler_t done, handler_arg_t arg) {
    return host->sensor_read_async(node, RPL_SIM_SENSOR_MAG, xyz, done, arg);
}

void l3g4200d_gyr_config(l3g4200d_datarate_t rate, l3g4200d_scale_t scale, int enable_axes) {
    host->sensor_config(node, RPL_SIM_SENSOR_GYR,
                        rate | (scale << 8) | ((enable_axes ? 1u : 0u) << 16));
}
void l3g4200d_set_drdy_int(handler_t handler, handler_arg_t arg) {
    host->sensor_set_drdy(node, RPL_SIM_SENSOR_GYR, handler, arg);
}
int l3g4200d_read_drdy() { return host->sensor_drdy(node, RPL_SIM_SENSOR_GYR); }
int l3g4200d_read_rot_speed_async(int16_t* xyz, handler_t done, handler_arg_t arg) {
    return host->sensor_read_async(node, RPL_SIM_SENSOR_GYR, xyz, done, arg);
}
void l3g4200d_powerdown() { host->sensor_powerdown(node, RPL_SIM_SENSOR_GYR); }

void lps331ap_set_datarate(lps331ap_datarate_t rate) {
    host->sensor_config(node, RPL_SIM_SENSOR_PRES, rate);
}
int lps331ap_read_pres(uint32_t* pres) {
    const int32_t raw = host->sensor_read(node, RPL_SIM_SENSOR_PRES);
    if (raw < 0) {
        return 1;
    }
    *pres = static_cast<uint32_t>(raw);
    return 0;
}
void lps331ap_powerdown() { host->sensor_powerdown(node, RPL_SIM_SENSOR_PRES); }

void isl29020_prepare(isl29020_light_t light, isl29020_resolution_t resolution,
                      isl29020_range_t range) {
    light_config = light | (resolution << 8) | (static_cast<uint32_t>(range) << 16);
}
void isl29020_sample_continuous() {
    host->sensor_config(node, RPL_SIM_SENSOR_LIGHT, light_config | (1u << 24));
}
float isl29020_read_sample() {
    return static_cast<float>(host->sensor_read(node, RPL_SIM_SENSOR_LIGHT)) / 1000.0f;
}
void isl29020_powerdown() { host->sensor_powerdown(node, RPL_SIM_SENSOR_LIGHT); }
