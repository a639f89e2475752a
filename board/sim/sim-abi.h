// The interface between an image's simulated board layer and the simulator
// engine that loads the image. The engine fills one rpl_sim_host table; the
// image exports rpl_sim_attach and rpl_sim_attach_libc, which the engine
// calls (with the node's context) before it starts the image's main on the
// node's fiber, and rpl_sim_abi_version, which the engine checks at load.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/api/handler.h"
#include "board/api/timer.h"
#include "board/api/uart.h"
#include "board/common/sensor-config.h"

// Changes whenever the table or the shared CPU state below changes.
constexpr uint32_t RPL_SIM_ABI_VERSION = 9;

// Modelled durations the board layer charges itself (CPU cycles at 72 MHz),
// the engine's models charge the same.
constexpr int64_t RPL_SIM_REGISTER_CYCLES = 24;   // a peripheral register access through the kit
constexpr int64_t RPL_SIM_IRQ_MASK_CYCLES = 4;    // cpsid/cpsie and the call
constexpr int64_t RPL_SIM_TIM3_CYCLES_PER_TICK = 72'000'000 / 32768;
// TIM3 counts these ticks from `start`: the time of the tick after `now`, and
// that of the next match of a compare value, when the count next steps onto
// it (a full turn on for the value it holds now). The board layer and the
// engine's TIM3 compute them alike.
constexpr int64_t rpl_sim_tim3_next_tick(int64_t start, int64_t now) {
    return start + ((now - start) / RPL_SIM_TIM3_CYCLES_PER_TICK + 1) * RPL_SIM_TIM3_CYCLES_PER_TICK;
}
constexpr int64_t rpl_sim_tim3_match_at(int64_t start, int64_t now, uint16_t value) {
    const int64_t ticks = (now - start) / RPL_SIM_TIM3_CYCLES_PER_TICK;
    int64_t ahead = (static_cast<int64_t>(value) - ticks) & 0xFFFF;
    if (ahead == 0) {
        ahead = 0x10000;
    }
    return start + (ticks + ahead) * RPL_SIM_TIM3_CYCLES_PER_TICK;
}
// One byte on SPI1 (radio) or SPI2 (flash): 9 MHz and the kit's overhead.
constexpr int64_t RPL_SIM_SPI_BYTE_CYCLES = 80;
constexpr int64_t RPL_SIM_SPI_SELECT_CYCLES = 24; // chip select around an access
// A radio register access: command byte and data byte.
constexpr int64_t RPL_SIM_RF_REGISTER_CYCLES = 2 * RPL_SIM_SPI_BYTE_CYCLES + RPL_SIM_SPI_SELECT_CYCLES;
constexpr int64_t RPL_SIM_RF_PIN_CYCLES = 8;      // a GPIO write to SLP_TR and the call

// A TIM3 compare channel. The board layer may set it itself: it then keeps
// the match it armed (time and place among the events at that time) until
// the engine takes it into its queue.
struct rpl_sim_compare {
    timer_handler_t handler;
    handler_arg_t arg;
    int64_t at;                      // the match set by the board layer, when armed
    uint64_t seq;
    uint16_t value;
    uint8_t flag;                    // matched, not yet served
    uint8_t armed;                   // set by the board layer: a match is due at `at`
};

// The AT86RF231's states as the board layer sees them (the model's numbering).
enum rpl_sim_rf_state : uint8_t {
    RPL_SIM_RF_PLL_ON = 4,
    RPL_SIM_RF_RX_ON = 5,
    RPL_SIM_RF_TRANSITION = 8,
};
// A switch between PLL_ON and RX_ON, normal or forced, takes 1 us.
constexpr int64_t RPL_SIM_RF_SWITCH_CYCLES = 72;
// The CCA result is readable this long after its measurement starts.
constexpr int64_t RPL_SIM_RF_CCA_CYCLES = 140 * 72;
// Register writes the board layer made itself; the chip carries them out,
// each at its time, when it is next entered, and before the node lets the
// other nodes run.
constexpr unsigned RPL_SIM_RF_WRITES = 3;

// What the board layer needs of the AT86RF231 to serve, by itself, the
// accesses that change nothing in the chip, IRQ_STATUS reads that clear
// only bits that do not drive the pin, and the TRX_STATE and CCA writes of
// a channel check while nothing but the state machine is under way. The
// chip keeps it up to date.
struct rpl_sim_radio {
    int64_t next_irq_step;           // its next timed step that raises an interrupt status bit
    int64_t measure_done;            // when the CCA or ED under way has its result; 0: none
    int64_t spi_busy_until;          // a DMA transfer keeps SPI1 busy until then
    int64_t auto_at;                 // the state switch under way ends then (INT64_MAX: none)
    int64_t channel_ready_at;        // a channel switch is over then
    uint8_t irq_status;              // the chip takes it back at its next access (the board layer may clear it)
    uint8_t slp_tr;
    uint8_t fifo_open;               // a frame buffer access is open, or a transmission waits for bytes
    uint8_t mirrored;                // the chip keeps this up to date (otherwise: ask the engine)
    uint8_t irq_mask;
    uint8_t awake;                   // SPI is served (neither off nor asleep)
    uint8_t state;                   // rpl_sim_rf_state, or another of the model's
    uint8_t auto_to;                 // ... and the one it switches to at auto_at
    uint8_t plain;                   // no frame, measurement, PLL lock, deferred command or chip event under way
    uint8_t channel;
    uint8_t writes;                  // entries in the log below
    uint8_t write_addr[RPL_SIM_RF_WRITES];
    uint8_t write_value[RPL_SIM_RF_WRITES];
    int64_t write_at[RPL_SIM_RF_WRITES];
};

// The radio's interrupt input among the external ones.
constexpr uint8_t RPL_SIM_EXTI_RADIO = 1;

// The part of a node's state that the image's board layer shares with the
// engine. The cheapest board calls (PRIMASK, reading TIM3, refreshing the
// watchdog, setting a compare channel, enabling the radio's interrupt line,
// radio accesses that change nothing) are done by the board layer itself
// when the engine would do nothing but advance the clock: the call's cost
// keeps the clock short of the horizon, and no unmasked interrupt is
// pending. Otherwise they go through the host table. Whatever the board
// layer arms or moves it marks in `unsynced`; the engine looks at it
// whenever it is entered. With `shortcuts` clear every call goes through
// the host table, which must give the same run.
struct rpl_sim_cpu {
    int64_t now;                     // the node's clock
    int64_t horizon;                 // the node runs on at least until its clock reaches it
    uint64_t* seq;                   // the engine's count that orders events at the same time
    uint32_t pending;                // NVIC lines pending
    uint8_t primask;
    uint8_t last_was_timer;          // the latest board call read TIM3
    uint8_t tim3_running;
    uint8_t unsynced;                // bit i: compare channel i has a change the engine has not taken
    uint8_t exti_enabled;            // external interrupt inputs enabled (RPL_SIM_EXTI_RADIO, ...)
    uint8_t exti_pending;            // ... and with an edge latched
    uint8_t shortcuts;               // the board layer may serve calls itself (else all go to the host)
    int64_t tim3_start;
    int64_t wdg_last_clear;
    // The radio's copy comes before the compare channels: a channel check
    // touches it and the first channel (the real-time timer's), which then
    // share three cache lines with the fields above.
    rpl_sim_radio radio;
    rpl_sim_compare compare[4];
};
static_assert(offsetof(rpl_sim_cpu, compare) + sizeof(rpl_sim_compare) <= 3 * 64);

// Sensor chips, for the generic sensor entries of the table: the board's
// own numbering.
enum rpl_sim_sensor : uint8_t {
    RPL_SIM_SENSOR_ACC = BOARD_SENSOR_ACC,
    RPL_SIM_SENSOR_MAG = BOARD_SENSOR_MAG,
    RPL_SIM_SENSOR_GYR = BOARD_SENSOR_GYR,
    RPL_SIM_SENSOR_PRES = BOARD_SENSOR_PRES,
    RPL_SIM_SENSOR_LIGHT = BOARD_SENSOR_LIGHT,
    RPL_SIM_SENSOR_COUNT = BOARD_SENSOR_COUNT,
};

struct rpl_sim_host {
    uint32_t version;

    // Board and processor.
    void (*bringup)(void* node);                   // reset state of every block, TIM3 running
    void (*busy_wait)(void* node, int64_t cycles); // spins, taking interrupts
    uint16_t (*uid16)(void* node);
    void (*uid96)(void* node, uint8_t out[12]);
    void (*irq_disable)(void* node);
    void (*irq_enable)(void* node);
    void (*idle)(void* node);
    void (*log)(void* node, const char* text);     // a line for the events log

    // NVIC and timers.
    void (*systick_enable)(void* node, uint32_t freq_hz, handler_t handler, handler_arg_t arg);
    void (*set_priority)(void* node, uint8_t line, uint8_t priority);
    uint16_t (*timer_time)(void* node);
    void (*timer_set_compare)(void* node, uint8_t channel, uint16_t value, timer_handler_t handler,
                              handler_arg_t arg);
    void (*timer_set_overflow)(void* node, timer_handler_t handler, handler_arg_t arg);

    // Console.
    void (*uart_set_rx_handler)(void* node, uart_handler_t handler, handler_arg_t arg);
    void (*uart_set_irq_priority)(void* node, uint8_t priority);
    void (*uart_transfer)(void* node, const uint8_t* data, uint32_t length);

    // Watchdog and GPIO.
    void (*watchdog_enable)(void* node, uint8_t divider, uint16_t reload);
    void (*watchdog_clear)(void* node);
    void (*gpio_enable)(void* node, uint8_t port);
    void (*gpio_set_output)(void* node, uint8_t port, uint8_t pin);
    void (*gpio_write)(void* node, uint8_t port, uint8_t pin, int level);

    // Radio (AT86RF231 on SPI1).
    void (*rf_reset)(void* node);
    uint8_t (*rf_reg_read)(void* node, uint8_t addr);
    void (*rf_reg_write)(void* node, uint8_t addr, uint8_t value);
    uint8_t (*rf_fifo_read_first)(void* node);
    void (*rf_fifo_read_remaining)(void* node, uint8_t* buffer, uint16_t length);
    void (*rf_fifo_write_first)(void* node, uint8_t first);
    void (*rf_fifo_write_remaining_async)(void* node, const uint8_t* buffer, uint16_t length,
                                          handler_t handler, handler_arg_t arg);
    void (*rf_fifo_access_cancel)(void* node);
    void (*rf_irq_configure)(void* node, handler_t handler, handler_arg_t arg);
    void (*rf_irq_enable)(void* node, int enable);
    void (*rf_slp_tr)(void* node, int level);
    int (*rf_has_pa)(void* node);
    void (*rf_pa_enable)(void* node, int enable);
    int (*rf_has_dig2)(void* node);
    void (*rf_dig2_disable)(void* node);

    // External flash (N25Q128 on SPI2).
    void (*flash_cs)(void* node, int selected);
    uint8_t (*flash_rw_byte)(void* node, uint8_t byte);

    // Sensor chips (I2C). The configuration words are those of
    // board/common/sensor-config.h.
    void (*sensor_config)(void* node, uint8_t sensor, uint32_t config);
    void (*sensor_powerdown)(void* node, uint8_t sensor);
    void (*sensor_set_drdy)(void* node, uint8_t sensor, handler_t handler, handler_arg_t arg);
    int (*sensor_drdy)(void* node, uint8_t sensor);
    int (*sensor_read_async)(void* node, uint8_t sensor, int16_t* xyz, handler_t done,
                             handler_arg_t arg);
    int32_t (*sensor_read)(void* node, uint8_t sensor); // pressure raw, light in milli-lux

    // The node's shared CPU state (stays at the same address for the node's life).
    rpl_sim_cpu* (*cpu)(void* node);

    // The node's heap, behind the image's malloc and operator new (firmware
    // has none; test code may): every block is freed when the node resets
    // or loses power, as its RAM would be. heap_alloc returns null when the
    // node's share is used up, or stops the run then if required is set;
    // heap_free stops the run for a block that is not the node's (a double
    // free); heap_size gives a block's size (0 if it is not the node's).
    void* (*heap_alloc)(void* node, uint64_t size, uint64_t align, int required);
    void (*heap_free)(void* node, void* block);
    uint64_t (*heap_size)(void* node, const void* block);
};

// The interface version the image was built for: RPL_SIM_ABI_VERSION then.
extern "C" const uint32_t rpl_sim_abi_version;
extern "C" void rpl_sim_attach(const rpl_sim_host* host, void* node);
using rpl_sim_attach_fn = void (*)(const rpl_sim_host*, void*);
// The image's C library part: its heap goes to the node's from now on.
extern "C" void rpl_sim_attach_libc(const rpl_sim_host* host, void* node);
// Heap blocks the image took before any node was attached: while it was
// loaded, by static constructors. Those would outlive every reset of the
// node, so an image with any is refused.
extern "C" uint32_t rpl_sim_load_allocations;
