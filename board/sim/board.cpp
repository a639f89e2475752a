// The simulated M3 board: the board primitives and the board/api operations
// that board/common does not build on them, forwarded to the simulator engine
// through the host table that rpl_sim_attach installs.
// This file is compiled into each image, so its globals exist once per node.
#include <cstdint>

#include "board/api/gpio.h"
#include "board/api/n25xxx.h"
#include "board/api/nvic.h"
#include "board/api/platform.h"
#include "board/api/rf2xx.h"
#include "board/api/timer.h"
#include "board/api/uart.h"
#include "board/api/watchdog.h"
#include "board/common/board.h"
#include "board/sim/sim-abi.h"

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
    return cpu->shortcuts != 0 && cpu->now + cost < cpu->horizon && (cpu->pending == 0 || masked);
}

// The clock moves on by a call the board layer served itself.
void spend(int64_t cost)
{
    cpu->now += cost;
    cpu->last_was_timer = 0;
}

// Whether a radio access costing cost cycles would, in the engine, only
// charge its SPI time on this node: SPI1 is free, and no CCA or ED result
// falls due during the access (reading it needs the other nodes first).
bool radio_quiet(int64_t cost)
{
    const rpl_sim_radio& r = cpu->radio;
    return r.mirrored && r.spi_busy_until <= cpu->now && (r.measure_done == 0 || r.measure_done > cpu->now + cost) &&
           quiet(cost, cpu->primask != 0);
}

constexpr board_gpio gpio_ports[4] = {{0}, {1}, {2}, {3}};
constexpr board_timer tim3{3};
constexpr board_uart usart1{1};
constexpr board_rf2xx radio_chip{0};

constexpr int64_t cycles_per_us = 72;

} // namespace

const gpio_t GPIO_A = &gpio_ports[0];
const gpio_t GPIO_B = &gpio_ports[1];
const gpio_t GPIO_C = &gpio_ports[2];
const gpio_t GPIO_D = &gpio_ports[3];
const uart_t uart_print = &usart1;
const rf2xx_t rf231 = &radio_chip;

extern "C" const uint32_t rpl_sim_abi_version = RPL_SIM_ABI_VERSION;

extern "C" void rpl_sim_attach(const rpl_sim_host* h, void* n) {
    host = h;
    node = n;
    cpu = h->cpu(n);
}

// Board and processor.

void board_bringup() { host->bringup(node); }

hwtimer_t board_soft_timer_start(timer_handler_t overflow, handler_arg_t arg) {
    host->timer_set_overflow(node, overflow, arg);
    return &tim3;
}

void board_busy_wait_us(uint32_t us) { host->busy_wait(node, int64_t{us} * cycles_per_us); }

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
    // A read right after another one is a polling loop: the count cannot
    // change before its next tick, so the read skips ahead to it.
    int64_t cost = RPL_SIM_REGISTER_CYCLES;
    if (cpu->last_was_timer && cpu->tim3_running) {
        const int64_t next_tick = rpl_sim_tim3_next_tick(cpu->tim3_start, cpu->now);
        cost = next_tick - cpu->now > cost ? next_tick - cpu->now : cost;
    }
    if (quiet(cost, cpu->primask != 0)) {
        cpu->now += cost;
        cpu->last_was_timer = 1;
        return cpu->tim3_running
                   ? static_cast<uint16_t>((cpu->now - cpu->tim3_start) / RPL_SIM_TIM3_CYCLES_PER_TICK)
                   : 0;
    }
    return host->timer_time(node);
}
void timer_set_channel_compare(hwtimer_t, timer_channel_t channel, uint16_t value,
                               timer_handler_t handler, handler_arg_t arg)
{
    constexpr int64_t cost = 2 * RPL_SIM_REGISTER_CYCLES;
    if (!quiet(cost, cpu->primask != 0)) {
        host->timer_set_compare(node, channel, value, handler, arg);
        return;
    }
    spend(cost);
    const unsigned index = channel & 3u;
    rpl_sim_compare& ch = cpu->compare[index];
    ch.flag = 0;  // a new compare value clears the channel's old match
    ch.handler = handler;
    ch.arg = arg;
    ch.value = value;
    ch.armed = handler != nullptr && cpu->tim3_running;
    if (ch.armed) {
        // The match happens when the count next steps onto the value; it
        // goes behind every event already scheduled for that time.
        ch.at = rpl_sim_tim3_match_at(cpu->tim3_start, cpu->now, value);
        ch.seq = (*cpu->seq)++;
        if (ch.at < cpu->horizon) {
            cpu->horizon = ch.at;
        }
    }
    cpu->unsynced |= static_cast<uint8_t>(1u << index);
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
uint8_t rf2xx_reg_read(rf2xx_t, uint8_t addr)
{
    // Reading IRQ_STATUS when nothing is raised by the end of the access
    // returns what is raised now and clears it. With none of those bits
    // enabled (the pin stays low) that changes nothing but IRQ_STATUS
    // itself, which the chip takes back at its next access. (Asleep or off,
    // the chip answers 0 and keeps it.)
    constexpr int64_t cost = RPL_SIM_RF_REGISTER_CYCLES;
    rpl_sim_radio& r = cpu->radio;
    if ((addr & 0x3F) == RF2XX_REG__IRQ_STATUS && (r.irq_status == 0 || (r.awake && (r.irq_status & r.irq_mask) == 0)) &&
        r.next_irq_step > cpu->now + cost && radio_quiet(cost)) {
        spend(cost);
        const uint8_t v = r.irq_status;
        r.irq_status = 0;
        return v;
    }
    return host->rf_reg_read(node, addr);
}
namespace {

// The writes of a channel check, made while nothing but the chip's state
// machine is under way (no frame, measurement or PLL lock, no chip event
// armed): a switch between PLL_ON and RX_ON, and a CCA request on the
// channel the chip is on with its interrupt masked. They raise no status
// bit and arm no event; the chip carries them out, each at its time, when it
// is next entered or before this node lets the others run (the only ones
// that could look at it meanwhile). The copy's state moves on as the chip's
// will.
bool board_write(uint8_t addr, uint8_t value)
{
    constexpr int64_t cost = RPL_SIM_RF_REGISTER_CYCLES;
    rpl_sim_radio& r = cpu->radio;
    // (Only the chip sets plain, and not while a measurement is under way.)
    if (!r.plain || r.writes >= RPL_SIM_RF_WRITES || r.spi_busy_until > cpu->now ||
        !quiet(cost, cpu->primask != 0)) {
        return false;
    }
    const int64_t at = cpu->now + cost;
    const uint8_t state = r.auto_at > at ? r.state : r.auto_to;  // settled at the write
    addr &= 0x3F;
    if (addr == RF2XX_REG__TRX_STATE) {
        const uint8_t cmd = value & RF2XX_TRX_STATE_MASK__TRX_CMD;
        const bool rx_on = cmd == RF2XX_TRX_STATE__RX_ON;
        if (!rx_on && cmd != RF2XX_TRX_STATE__FORCE_PLL_ON) {
            return false;
        }
        const uint8_t target = rx_on ? RPL_SIM_RF_RX_ON : RPL_SIM_RF_PLL_ON;
        const uint8_t other = rx_on ? RPL_SIM_RF_PLL_ON : RPL_SIM_RF_RX_ON;
        if (state == other) {
            r.state = RPL_SIM_RF_TRANSITION;
            r.auto_to = target;
            r.auto_at = at + RPL_SIM_RF_SWITCH_CYCLES;
        } else if (state != target) {
            return false;
        }
    } else if (addr == RF2XX_REG__PHY_CC_CCA && (value & RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST) &&
               (value & RF2XX_PHY_CC_CCA_MASK__CHANNEL) == r.channel &&
               (r.irq_mask & (RF2XX_IRQ_STATUS_MASK__PLL_LOCK | RF2XX_IRQ_STATUS_MASK__CCA_ED_DONE)) == 0) {
        // The measurement starts once the receiver is on the channel.
        int64_t from = at;
        if (state == RPL_SIM_RF_TRANSITION && r.auto_to == RPL_SIM_RF_RX_ON) {
            from = r.auto_at;
        } else if (state != RPL_SIM_RF_RX_ON) {
            return false;
        }
        from = from > r.channel_ready_at ? from : r.channel_ready_at;
        r.measure_done = from + RPL_SIM_RF_CCA_CYCLES;
        r.next_irq_step = r.measure_done < r.next_irq_step ? r.measure_done : r.next_irq_step;
        r.plain = 0;
    } else {
        return false;
    }
    spend(cost);
    const unsigned i = r.writes++;
    r.write_at[i] = cpu->now;
    r.write_addr[i] = addr;
    r.write_value[i] = value;
    return true;
}

} // namespace

void rf2xx_reg_write(rf2xx_t, uint8_t addr, uint8_t value)
{
    if (!board_write(addr, value)) {
        host->rf_reg_write(node, addr, value);
    }
}
uint8_t rf2xx_fifo_read_first(rf2xx_t) { return host->rf_fifo_read_first(node); }
void rf2xx_fifo_read_remaining(rf2xx_t, uint8_t* buffer, uint16_t length) {
    host->rf_fifo_read_remaining(node, buffer, length);
}
void rf2xx_fifo_write_first(rf2xx_t, uint8_t first) { host->rf_fifo_write_first(node, first); }
void rf2xx_fifo_write_remaining_async(rf2xx_t, const uint8_t* buffer, uint16_t length,
                                      handler_t handler, handler_arg_t arg) {
    host->rf_fifo_write_remaining_async(node, buffer, length, handler, arg);
}
void rf2xx_fifo_access_cancel(rf2xx_t)
{
    // Nothing open to close.
    if (!cpu->radio.fifo_open && radio_quiet(RPL_SIM_SPI_SELECT_CYCLES)) {
        spend(RPL_SIM_SPI_SELECT_CYCLES);
        return;
    }
    host->rf_fifo_access_cancel(node);
}
void rf2xx_irq_configure(rf2xx_t, handler_t handler, handler_arg_t arg) {
    host->rf_irq_configure(node, handler, arg);
}
void rf2xx_irq_enable(rf2xx_t)
{
    if (quiet(RPL_SIM_REGISTER_CYCLES, cpu->primask != 0)) {
        spend(RPL_SIM_REGISTER_CYCLES);
        cpu->exti_enabled |= RPL_SIM_EXTI_RADIO;
        return;
    }
    host->rf_irq_enable(node, 1);
}
void rf2xx_irq_disable(rf2xx_t)
{
    if (quiet(RPL_SIM_REGISTER_CYCLES, cpu->primask != 0)) {
        spend(RPL_SIM_REGISTER_CYCLES);
        cpu->exti_enabled &= static_cast<uint8_t>(~RPL_SIM_EXTI_RADIO);
        cpu->exti_pending &= static_cast<uint8_t>(~RPL_SIM_EXTI_RADIO);
        return;
    }
    host->rf_irq_enable(node, 0);
}

namespace {

// SLP_TR set to the level it has changes nothing in the chip.
void slp_tr(int level)
{
    constexpr int64_t cost = RPL_SIM_RF_PIN_CYCLES;
    const rpl_sim_radio& r = cpu->radio;
    if (r.mirrored && r.slp_tr == level && (r.measure_done == 0 || r.measure_done > cpu->now + cost) &&
        quiet(cost, cpu->primask != 0)) {
        spend(cost);
        return;
    }
    host->rf_slp_tr(node, level);
}

} // namespace

void rf2xx_slp_tr_set(rf2xx_t) { slp_tr(1); }
void rf2xx_slp_tr_clear(rf2xx_t) { slp_tr(0); }
int rf2xx_has_pa(rf2xx_t) { return host->rf_has_pa(node); }
void rf2xx_pa_enable(rf2xx_t) { host->rf_pa_enable(node, 1); }
void rf2xx_pa_disable(rf2xx_t) { host->rf_pa_enable(node, 0); }
int rf2xx_has_dig2(rf2xx_t) { return host->rf_has_dig2(node); }
void rf2xx_dig2_disable(rf2xx_t) { host->rf_dig2_disable(node); }

// External flash: the raw SPI access (board/common builds the commands on it).

void _n25xxx_cs_clear() { host->flash_cs(node, 1); }
void _n25xxx_cs_set() { host->flash_cs(node, 0); }
uint8_t _n25xxx_rw_byte(uint8_t byte) { return host->flash_rw_byte(node, byte); }

// Sensors: the chip numbers and configuration words go to the engine as they are.

void board_sensor_config(board_sensor chip, uint32_t config_word) {
    host->sensor_config(node, chip, config_word);
}
void board_sensor_powerdown(board_sensor chip) { host->sensor_powerdown(node, chip); }
void board_sensor_set_drdy(board_sensor chip, handler_t handler, handler_arg_t arg) {
    host->sensor_set_drdy(node, chip, handler, arg);
}
int board_sensor_drdy(board_sensor chip) { return host->sensor_drdy(node, chip); }
int board_sensor_read_async(board_sensor chip, int16_t* xyz, handler_t done, handler_arg_t arg) {
    return host->sensor_read_async(node, chip, xyz, done, arg);
}
int32_t board_sensor_read(board_sensor chip) { return host->sensor_read(node, chip); }
