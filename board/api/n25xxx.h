// The N25Q128 NOR flash on SPI2 (16 MiB, 64 KiB sectors, 256-byte pages).
#pragma once

#include <cstdint>

enum : uint8_t {
    N25XXX_CMD_READ = 0x03,
    N25XXX_CMD_FAST_READ = 0x0B,
    N25XXX_CMD_PP = 0x02,
    N25XXX_CMD_SSE = 0x20,
    N25XXX_CMD_SE = 0xD8,
    N25XXX_CMD_BE = 0xC7,
    N25XXX_CMD_WREN = 0x06,
    N25XXX_CMD_WRDI = 0x04,
    N25XXX_CMD_RDSR = 0x05,
    N25XXX_CMD_RDID = 0x9F,
};

enum : uint8_t {
    N25XXX_STATUS_WIP = 0x01, // write (program or erase) in progress
    N25XXX_STATUS_WEL = 0x02, // write enabled
};

constexpr uint32_t N25XXX_SIZE = 16u * 1024 * 1024;
constexpr uint32_t N25XXX_SECTOR_SIZE = 0x10000;
constexpr uint32_t N25XXX_PAGE_SIZE = 256;

uint8_t n25xxx_read_status();
void n25xxx_write_enable();                 // returns once WEL is set
void n25xxx_erase_sector(uint32_t address); // returns once the erase has finished

// Raw access: select, exchange bytes, deselect.
void _n25xxx_cs_clear();
void _n25xxx_cs_set();
uint8_t _n25xxx_rw_byte(uint8_t byte);
