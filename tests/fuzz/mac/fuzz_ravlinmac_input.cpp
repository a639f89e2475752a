// Any received frame through RavlinMAC's input: parsing, filtering, the
// duplicate filter and the acknowledgement it may send.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "board_fake.h"
#include "core/net/linkaddr.h"
#include "core/net/netstack.h"
#include "core/net/packetbuf.h"
#include "core/sys/ctimer.h"
#include "core/sys/etimer.h"
#include "core/sys/process.h"
#include "core/sys/rtimer.h"
#include "fake-radio.h"

// Operations that do nothing, so that no layer above the MAC reacts to a frame and changes the
// outcome.
const struct mac_driver csma_driver = {
    .name = "fuzz",
    .init = [] {},
    .send = [](mac_callback_t, void*) {},
    .input = [] {},
    .on = [] { return 1; },
    .off = [](int) { return 1; },
    .channel_check_interval = []() -> unsigned short { return 0; },
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Set up once per process; later inputs meet whatever state the MAC kept from earlier ones.
    // Processes are initialised before etimer_process is started.
    static bool started = [] {
        board_fake::reset();
        fake_radio::reset();
        process_init();
        rtimer_init();
        process_start(&etimer_process, nullptr);
        ctimer_init();
        linkaddr_node_addr = {{0x02, 0, 0, 0, 0, 0, 0x00, 0x01}};
        ravlinmac_driver.init();
        return true;
    }();
    (void)started;
    // Keeps the copy below within the packet buffer.
    if (size > PACKETBUF_SIZE) {
        return 0;
    }
    packetbuf_clear();
    // The bytes go straight into the buffer, and the length is set afterwards because the copy
    // itself does not record it.
    std::memcpy(packetbuf_dataptr(), data, size);
    packetbuf_set_datalen(static_cast<uint16_t>(size));
    ravlinmac_driver.input();
    // The scripted radio's logs, which would grow with every input.
    fake_radio::radio().sends.clear();
    fake_radio::radio().tx.clear();
    fake_radio::radio().cca_at.clear();
    return 0;
}
