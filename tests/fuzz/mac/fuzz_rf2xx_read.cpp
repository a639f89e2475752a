// Frame-buffer contents from the air (PHY length byte first, any value)
// through the radio driver's reception: nothing is read past the chip's
// buffer or written past the packet buffer, and what is handed up fits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "board_fake.h"
#include "core/net/netstack.h"
#include "core/net/packetbuf.h"
#include "core/sys/process.h"
#include "fake-at86rf231.h"

namespace {
void input()
{
    if (packetbuf_datalen() > PACKETBUF_SIZE) {
        std::abort();
    }
}
}  // namespace

const struct rdc_driver ravlinmac_driver = {
    .name = "fuzz",
    .init = [] {},
    .send = [](mac_callback_t, void*) {},
    .send_list = [](mac_callback_t, void*, rdc_buf_list*) {},
    .input = input,
    .on = [] { return 1; },
    .off = [](int) { return 1; },
    .channel_check_interval = []() -> unsigned short { return 0; },
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = [] {
        board_fake::reset();
        fake_rf::reset();
        process_init();
        rf2xx_driver.init();
        rf2xx_driver.on();
        return true;
    }();
    (void)started;
    if (size == 0 || size > 128) {
        return 0;
    }
    fake_rf::frame_start();
    fake_rf::frame_end_raw(std::vector<uint8_t>(data, data + size));
    while (process_run() > 0) {
    }
    // The fake chip logs every register write and frame sent, for tests to
    // read; kept across millions of inputs, the logs would fill the memory.
    fake_rf::Chip& chip = fake_rf::chip();
    chip.writes.clear();
    chip.sent.clear();
    chip.sent_at.clear();
    return 0;
}
