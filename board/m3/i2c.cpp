// I2C1 in standard mode (100 kHz) on PB6/PB7, as a polled master. Every wait
// has a time limit, after which the transfer stops and the block is reset,
// so that a missing or stuck chip cannot hang the node.
#include "board/m3/i2c.h"

#include "board/m3/m3.h"

namespace m3 {

namespace {

constexpr uint32_t scl_hz = 100'000;
// A byte takes 90 us at 100 kHz; a chip may stretch the clock a little.
constexpr uint32_t step_timeout_us = 1000;
constexpr unsigned bus_recovery_pulses = 9;

bool sr1_has(uint32_t flags) { return (mmio(i2c1::sr1) & flags) != 0; }

bool wait_sr1(uint32_t flag) {
    return wait_for([flag] { return sr1_has(flag | i2c1::sr1_af | i2c1::sr1_berr | i2c1::sr1_arlo); },
                    step_timeout_us) &&
           sr1_has(flag);
}

void configure_block() {
    mmio(i2c1::cr1) = i2c1::cr1_swrst;
    mmio(i2c1::cr1) = 0;
    mmio(i2c1::cr2) = clk.pclk1_hz / 1'000'000; // FREQ: the bus clock in MHz
    mmio(i2c1::ccr) = clock_math::i2c_ccr_standard(clk.pclk1_hz, scl_hz);
    mmio(i2c1::trise) = clock_math::i2c_trise_standard(clk.pclk1_hz);
    mmio(i2c1::cr1) = i2c1::cr1_pe;
}

// A chip that was reset in the middle of a read may hold SDA low; clocking
// SCL by hand until it lets go frees the bus.
void recover_bus() {
    pin_high(pins::i2c1_scl);
    pin_high(pins::i2c1_sda);
    pin_configure(pins::i2c1_scl, gpio_regs::output_open_drain);
    pin_configure(pins::i2c1_sda, gpio_regs::output_open_drain);
    for (unsigned i = 0; i < bus_recovery_pulses && !pin_read(pins::i2c1_sda); ++i) {
        pin_low(pins::i2c1_scl);
        spin_us(5);
        pin_high(pins::i2c1_scl);
        spin_us(5);
    }
    pin_configure(pins::i2c1_scl, gpio_regs::alt_open_drain);
    pin_configure(pins::i2c1_sda, gpio_regs::alt_open_drain);
}

bool fail() {
    mmio(i2c1::cr1) = mmio(i2c1::cr1) | i2c1::cr1_stop;
    recover_bus();
    configure_block();
    return false;
}

// START and the address byte; read selects the direction.
bool address(uint8_t dev, bool read) {
    mmio(i2c1::cr1) = mmio(i2c1::cr1) | i2c1::cr1_start;
    if (!wait_sr1(i2c1::sr1_sb)) {
        return false;
    }
    mmio(i2c1::dr) = static_cast<uint32_t>(dev << 1) | (read ? 1u : 0u);
    return wait_sr1(i2c1::sr1_addr);
}

void clear_addr() {
    mmio_touch(i2c1::sr1);
    mmio_touch(i2c1::sr2);
}

bool send(uint8_t byte) {
    mmio(i2c1::dr) = byte;
    return wait_sr1(i2c1::sr1_txe);
}

bool wait_idle() {
    return wait_for([] { return !(mmio(i2c1::sr2) & i2c1::sr2_busy); }, step_timeout_us);
}

uint8_t take() { return static_cast<uint8_t>(mmio(i2c1::dr)); }

// Receiving length bytes after the address was sent, in the order the block
// needs to acknowledge all but the last and stop right after it.
bool receive(uint8_t* out, uint8_t length) {
    if (length == 1) {
        mmio(i2c1::cr1) = mmio(i2c1::cr1) & ~i2c1::cr1_ack;
        {
            irq_guard guard; // STOP must follow the ADDR clear at once
            clear_addr();
            mmio(i2c1::cr1) = mmio(i2c1::cr1) | i2c1::cr1_stop;
        }
        if (!wait_sr1(i2c1::sr1_rxne)) {
            return false;
        }
        out[0] = take();
        return true;
    }
    if (length == 2) {
        // No acknowledge for the byte after the next, then the address
        // phase ends and both bytes come in.
        mmio(i2c1::cr1) = (mmio(i2c1::cr1) & ~i2c1::cr1_ack) | i2c1::cr1_pos;
        clear_addr();
        if (!wait_sr1(i2c1::sr1_btf)) {
            return false;
        }
        {
            irq_guard guard;
            mmio(i2c1::cr1) = mmio(i2c1::cr1) | i2c1::cr1_stop;
            out[0] = take();
        }
        out[1] = take();
        mmio(i2c1::cr1) = mmio(i2c1::cr1) & ~i2c1::cr1_pos;
        return true;
    }
    clear_addr();
    uint8_t i = 0;
    while (length - i > 3) {
        if (!wait_sr1(i2c1::sr1_rxne)) {
            return false;
        }
        out[i++] = take();
    }
    // Three left: byte n-2 in DR, n-1 in the shift register.
    if (!wait_sr1(i2c1::sr1_btf)) {
        return false;
    }
    mmio(i2c1::cr1) = mmio(i2c1::cr1) & ~i2c1::cr1_ack;
    out[i++] = take();
    if (!wait_sr1(i2c1::sr1_btf)) {
        return false;
    }
    {
        irq_guard guard;
        mmio(i2c1::cr1) = mmio(i2c1::cr1) | i2c1::cr1_stop;
        out[i++] = take();
    }
    if (!wait_sr1(i2c1::sr1_rxne)) {
        return false;
    }
    out[i] = take();
    return true;
}

} // namespace

void i2c_init() {
    mmio(rcc::apb1enr) = mmio(rcc::apb1enr) | rcc::apb1enr_i2c1;
    mmio(rcc::apb1rstr) = mmio(rcc::apb1rstr) | rcc::apb1rstr_i2c1;
    mmio(rcc::apb1rstr) = mmio(rcc::apb1rstr) & ~rcc::apb1rstr_i2c1;
    port_clock_on(PORT_B);
    recover_bus();
    configure_block();
    pin_configure(pins::acc_int1, gpio_regs::input_floating);
    pin_configure(pins::mag_drdy, gpio_regs::input_floating);
    port_clock_on(PORT_C);
    pin_configure(pins::gyr_drdy, gpio_regs::input_floating);
}

namespace i2c {

bool write_reg(uint8_t dev, uint8_t reg, uint8_t value) {
    if (!wait_idle() || !address(dev, false)) {
        return fail();
    }
    clear_addr();
    if (!send(reg) || !send(value) || !wait_sr1(i2c1::sr1_btf)) {
        return fail();
    }
    mmio(i2c1::cr1) = mmio(i2c1::cr1) | i2c1::cr1_stop;
    return true;
}

bool read_regs(uint8_t dev, uint8_t reg, uint8_t* out, uint8_t length) {
    if (length == 0) {
        return true;
    }
    mmio(i2c1::cr1) = mmio(i2c1::cr1) | i2c1::cr1_ack;
    if (!wait_idle() || !address(dev, false)) {
        return fail();
    }
    clear_addr();
    if (!send(reg) || !wait_sr1(i2c1::sr1_btf)) {
        return fail();
    }
    // Repeated START, then the read.
    if (!address(dev, true) || !receive(out, length)) {
        return fail();
    }
    return true;
}

} // namespace i2c

} // namespace m3
