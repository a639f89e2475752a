// The store's flash access over the kit's n25xxx operations: reads and page
// programs clocked out byte by byte, sector erases through the kit.
#include "platform/openlab/xmem.h"

#include "core/dev/watchdog.h"

namespace {

bool in_flash(int size, uint32_t offset)
{
    return size >= 0 && offset <= N25XXX_SIZE && static_cast<uint32_t>(size) <= N25XXX_SIZE - offset;
}

// The chip ignores every command but a status read while it programs or
// erases, so each access starts and ends with the chip idle.
void wait_ready()
{
    while ((n25xxx_read_status() & N25XXX_STATUS_WIP) != 0) {
    }
}

void send_command(uint8_t cmd, uint32_t address)
{
    _n25xxx_rw_byte(cmd);
    _n25xxx_rw_byte(static_cast<uint8_t>(address >> 16));
    _n25xxx_rw_byte(static_cast<uint8_t>(address >> 8));
    _n25xxx_rw_byte(static_cast<uint8_t>(address));
}

}  // namespace

void xmem_init() {}

int xmem_pread(void* buf, int size, uint32_t offset)
{
    if (!in_flash(size, offset) || (buf == nullptr && size > 0)) {
        return -1;
    }
    if (size == 0) {
        return 0;
    }
    auto* out = static_cast<uint8_t*>(buf);
    wait_ready();
    _n25xxx_cs_clear();
    send_command(N25XXX_CMD_READ, offset);
    for (int i = 0; i < size; ++i) {
        out[i] = static_cast<uint8_t>(~_n25xxx_rw_byte(0));
    }
    _n25xxx_cs_set();
    wait_ready();
    return size;
}

int xmem_pwrite(const void* buf, int size, uint32_t offset)
{
    if (!in_flash(size, offset) || (buf == nullptr && size > 0)) {
        return -1;
    }
    const auto* in = static_cast<const uint8_t*>(buf);
    // One page program per piece of the range within a 256-byte page: the
    // chip would wrap a longer one to the page's start.
    for (int done = 0; done < size;) {
        const uint32_t at = offset + static_cast<uint32_t>(done);
        const uint32_t room = N25XXX_PAGE_SIZE - at % N25XXX_PAGE_SIZE;
        const int piece = static_cast<uint32_t>(size - done) < room ? size - done : static_cast<int>(room);
        wait_ready();
        n25xxx_write_enable();
        _n25xxx_cs_clear();
        send_command(N25XXX_CMD_PP, at);
        for (int i = 0; i < piece; ++i) {
            _n25xxx_rw_byte(static_cast<uint8_t>(~in[done + i]));
        }
        _n25xxx_cs_set();
        wait_ready();
        done += piece;
    }
    return size;
}

int xmem_erase(int size, uint32_t offset)
{
    if (!in_flash(size, offset) || size % XMEM_ERASE_UNIT != 0 || offset % XMEM_ERASE_UNIT != 0) {
        return -1;
    }
    for (uint32_t sector = 0; sector < static_cast<uint32_t>(size) / XMEM_ERASE_UNIT; ++sector) {
        wait_ready();
        n25xxx_write_enable();
        n25xxx_erase_sector(offset + sector * XMEM_ERASE_UNIT);
        watchdog_periodic();
    }
    return size;
}
