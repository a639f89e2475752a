// The N25Q flash commands the firmware uses, built on chip select and the
// one-byte SPI exchange of the board.
#include "board/api/n25xxx.h"

#include "board/common/board.h"

namespace {

// Status polling interval while a sector erase runs (it takes about 0.7 s).
constexpr uint32_t erase_poll_us = 1000;

void send_address(uint32_t address) {
    _n25xxx_rw_byte(static_cast<uint8_t>(address >> 16));
    _n25xxx_rw_byte(static_cast<uint8_t>(address >> 8));
    _n25xxx_rw_byte(static_cast<uint8_t>(address));
}

} // namespace

uint8_t n25xxx_read_status() {
    _n25xxx_cs_clear();
    _n25xxx_rw_byte(N25XXX_CMD_RDSR);
    const uint8_t status = _n25xxx_rw_byte(0);
    _n25xxx_cs_set();
    return status;
}

void n25xxx_write_enable() {
    // While a program or erase runs the chip ignores WREN, and its write
    // enable latch still reads set: only once it is idle does WEL mean ours.
    while (n25xxx_read_status() & N25XXX_STATUS_WIP) {
    }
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
    send_address(address);
    _n25xxx_cs_set();
    while (n25xxx_read_status() & N25XXX_STATUS_WIP) {
        board_busy_wait_us(erase_poll_us);
    }
}
