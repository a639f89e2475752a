// Byte-addressed access to the external flash for the state store. Every
// byte is stored inverted, so erased flash reads as 0x00 and writing over a
// written byte yields the OR of the two values.
#pragma once

#include <cstdint>

#include "board/api/n25xxx.h"

// The erase unit: a 64 KiB sector.
inline constexpr uint32_t XMEM_ERASE_UNIT = N25XXX_SECTOR_SIZE;

void xmem_init();

// Each returns size, or -1 when the range does not lie within the flash
// (nothing is read or written then).
int xmem_pread(void* buf, int size, uint32_t offset);
int xmem_pwrite(const void* buf, int size, uint32_t offset);
// Erases the sectors of the range, feeding the watchdog after each; -1 also
// when size or offset is not a multiple of XMEM_ERASE_UNIT.
int xmem_erase(int size, uint32_t offset);
