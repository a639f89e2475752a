// AT86RF231 radio driver: a state machine moved by the chip interrupt, a
// process that hands received frames up, and a synchronous transmit.
#include "platform/openlab/rf2xx-driver.h"

#include <cstdio>
#include <cstring>

#include "board/api/firmware-hooks.h"
#include "board/api/rf2xx.h"
#include "core/net/netstack.h"
#include "core/net/packetbuf.h"
#include "core/sys/build-options.h"
#include "core/sys/critical.h"
#include "core/sys/rtimer.h"

static_assert(RF2XX_MAX_PAYLOAD_LEN + 2 <= RF2XX_MAX_FRAME_LENGTH);
static_assert(RF2XX_MAX_PAYLOAD_LEN <= PACKETBUF_SIZE);

// Written by the interrupt handler and by the main loop. (The variable
// hides the enumeration's name; the type is spelt `enum rf2xx_state`.)
static volatile enum rf2xx_state rf2xx_state = RF_IDLE;

namespace {

constexpr uint8_t FCS_LEN = 2;
constexpr int CHANNEL_MIN = 11;
constexpr int CHANNEL_MAX = 26;

// Chip configuration written at start-up.
constexpr uint8_t TRX_CTRL_2_INIT = 0x80;   // receive safe mode, 250 kb/s
constexpr uint8_t PHY_TX_PWR_INIT = eval_legacy_log ? 0xC0 : 0xCC;  // +3 dBm / -7 dBm
constexpr uint8_t TRX_CTRL_0_INIT = 0x18;   // clock output pin off
constexpr uint8_t XOSC_CTRL_INIT = 0xF0;    // crystal oscillator, no trim
constexpr uint8_t PHY_CC_CCA_INIT = 0x2B;   // CCA mode 1, channel 11
constexpr uint8_t IRQ_MASK_INIT = RF2XX_IRQ_STATUS_MASK__RX_START | RF2XX_IRQ_STATUS_MASK__TRX_END;
constexpr uint8_t RX_PDT_LEVEL_INIT = eval_legacy_log ? 0x00 : 0x0B;  // -101 dBm / -60 dBm

// Time the chip gets to reach PLL_ON before a transmission (about 1 ms).
constexpr rtimer_clock_t TX_ENTER_TIMEOUT = 32;
// Bound on the wait for the end of a transmitted frame: the longest frame
// takes about 4.3 ms on the air, so 10 ms means the chip has failed.
constexpr rtimer_clock_t TX_END_TIMEOUT = 328;
// Bound on the TRX_STATUS reads of one CCA, which completes after about
// 140 us; a chip that never reports it is taken as a busy channel.
constexpr unsigned CCA_MAX_POLLS = 1000;

uint8_t tx_buf[RF2XX_MAX_PAYLOAD_LEN];
uint8_t tx_len;
volatile int rf2xx_on;
volatile int rf2xx_current_channel = CHANNEL_MIN;
volatile uint8_t poll_mode;
volatile rtimer_clock_t sfd_start_time;
// Whether the board has an external power amplifier, asked once at init.
bool has_pa;

void reg_write(uint8_t addr, uint8_t value) { rf2xx_reg_write(rf231, addr, value); }
uint8_t reg_read(uint8_t addr) { return rf2xx_reg_read(rf231, addr); }

void set_channel(int channel)
{
    critical_section cs;
    rf2xx_current_channel = channel;
    reg_write(RF2XX_REG__PHY_CC_CCA,
              static_cast<uint8_t>((channel & RF2XX_PHY_CC_CCA_MASK__CHANNEL) |
                                   RF2XX_PHY_CC_CCA_DEFAULT__CCA_MODE));
}

void pa_on()
{
    if (has_pa) {
        rf2xx_pa_enable(rf231);
        reg_write(RF2XX_REG__TRX_CTRL_1,
                  reg_read(RF2XX_REG__TRX_CTRL_1) | RF2XX_TRX_CTRL_1_MASK__PA_EXT_EN);
    }
}

void pa_off()
{
    if (has_pa) {
        rf2xx_pa_disable(rf231);
        reg_write(RF2XX_REG__TRX_CTRL_1,
                  reg_read(RF2XX_REG__TRX_CTRL_1) & ~RF2XX_TRX_CTRL_1_MASK__PA_EXT_EN);
    }
}

// Receiver on: pending chip interrupts are discarded first.
void listen()
{
    reg_read(RF2XX_REG__IRQ_STATUS);
    pa_on();
    rf2xx_irq_enable(rf231);
    critical_section cs;
    rf2xx_state = RF_LISTEN;
    reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__RX_ON);
}

// Receiver off, chip kept in PLL_ON so that a transmission can start at once.
void idle()
{
    rf2xx_irq_disable(rf231);
    rf2xx_fifo_access_cancel(rf231);
    rf2xx_slp_tr_clear(rf231);
    reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__FORCE_PLL_ON);
    pa_off();
}

// Ends an operation: back to listening if the upper layer wants the receiver
// on. Decided with interrupts masked, so that an on or off from an interrupt
// is not lost between the test and the change.
void restart()
{
    idle();
    critical_section cs;
    if (rf2xx_on) {
        listen();
    } else {
        rf2xx_state = RF_IDLE;
    }
}

void irq_handler(handler_arg_t)
{
    const enum rf2xx_state st = rf2xx_state;
    if (st != RF_TX && st != RF_LISTEN && st != RF_RX) {
        return;
    }
    const uint8_t irq = reg_read(RF2XX_REG__IRQ_STATUS);
    if ((irq & RF2XX_IRQ_STATUS_MASK__RX_START) && rf2xx_state == RF_LISTEN) {
        rf2xx_state = RF_RX;
        sfd_start_time = RTIMER_NOW();
    }
    if (irq & RF2XX_IRQ_STATUS_MASK__TRX_END) {
        if (rf2xx_state == RF_TX) {
            rf2xx_state = RF_TX_DONE;
        } else if (rf2xx_state == RF_LISTEN || rf2xx_state == RF_RX) {
            rf2xx_state = RF_RX_DONE;
            // Stops reception; the frame stays in the buffer.
            reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__PLL_ON);
            if (!poll_mode) {
                process_poll(&rf2xx_process);
            }
        }
    }
}

// Reads the frame waiting in the chip into buf: its length without the check
// sum, or 0 when it failed the check sum, has an impossible length or does not
// fit.
int read_frame(uint8_t* buf, uint8_t buf_len)
{
    if (!(reg_read(RF2XX_REG__PHY_RSSI) & RF2XX_PHY_RSSI_MASK__RX_CRC_VALID)) {
        return 0;
    }
    const uint8_t phy_len = rf2xx_fifo_read_first(rf231);
    const uint8_t len = static_cast<uint8_t>(phy_len - FCS_LEN);
    if (phy_len < FCS_LEN || phy_len > RF2XX_MAX_FRAME_LENGTH || len > buf_len) {
        rf2xx_fifo_read_remaining(rf231, buf, 0);
        return 0;
    }
    rf2xx_fifo_read_remaining(rf231, buf, len);
    return len;
}

int rf2xx_wr_init();

int rf2xx_wr_prepare(const void* payload, unsigned short payload_len)
{
    if (payload_len > RF2XX_MAX_PAYLOAD_LEN) {
        printf("radio-rf2xx: payload is too big");
        printf("\n");
        tx_len = 0;
        return 1;
    }
    std::memcpy(tx_buf, payload, payload_len);
    tx_len = static_cast<uint8_t>(payload_len);
    return 0;
}

int rf2xx_wr_transmit(unsigned short transmit_len)
{
    if (transmit_len != tx_len) {
        printf("radio-rf2xx: Length is has changed (was %u now %u)", unsigned{tx_len},
               unsigned{transmit_len});
        printf("\n");
        return RADIO_TX_ERR;
    }

    bool was_listening = false;
    {
        critical_section cs;
        if (rf2xx_state != RF_IDLE && rf2xx_state != RF_LISTEN) {
            // Receiving, holding a frame or being switched.
            return RADIO_TX_COLLISION;
        }
        was_listening = rf2xx_state == RF_LISTEN;
        rf2xx_state = RF_TX;
    }
    if (was_listening) {
        idle();
    }

    reg_read(RF2XX_REG__IRQ_STATUS);
    pa_on();

    const rtimer_clock_t wait_start = RTIMER_NOW();
    while ((reg_read(RF2XX_REG__TRX_STATUS) & RF2XX_TRX_STATUS_MASK__TRX_STATUS) !=
           RF2XX_TRX_STATUS__PLL_ON) {
        if (!RTIMER_CLOCK_LT(RTIMER_NOW(), static_cast<rtimer_clock_t>(wait_start + TX_ENTER_TIMEOUT))) {
            printf("radio-rf2xx: Failed to enter tx");
            printf("\n");
            restart();
            return RADIO_TX_ERR;
        }
    }

    // The chip starts sending while the DMA is still filling the buffer; the
    // PHY length counts the check sum that the chip appends.
    rf2xx_fifo_write_first(rf231, static_cast<uint8_t>(tx_len + FCS_LEN));
    rf2xx_fifo_write_remaining_async(rf231, tx_buf, tx_len, nullptr, nullptr);
    rf2xx_irq_enable(rf231);
    rf2xx_slp_tr_set(rf231);

    const rtimer_clock_t tx_start = RTIMER_NOW();
    while (rf2xx_state == RF_TX &&
           RTIMER_CLOCK_LT(RTIMER_NOW(), static_cast<rtimer_clock_t>(tx_start + TX_END_TIMEOUT))) {
    }

    const int result = rf2xx_state == RF_TX_DONE ? RADIO_TX_OK : RADIO_TX_ERR;
    restart();
    return result;
}

int rf2xx_wr_send(const void* payload, unsigned short payload_len)
{
    if (rf2xx_wr_prepare(payload, payload_len)) {
        return RADIO_TX_ERR;
    }
    return rf2xx_wr_transmit(payload_len);
}

int rf2xx_wr_read(void* buf, unsigned short buf_len)
{
    {
        critical_section cs;
        if (rf2xx_state != RF_RX_DONE) {
            return 0;
        }
        rf2xx_state = RF_RX_READ;
    }
    const int len = read_frame(static_cast<uint8_t*>(buf), static_cast<uint8_t>(buf_len));
    restart();
    return len;
}

int rf2xx_wr_channel_clear()
{
    const enum rf2xx_state st = rf2xx_state;
    if (st != RF_LISTEN) {
        return st == RF_RX ? 0 : 1;
    }
    {
        critical_section cs;
        reg_write(RF2XX_REG__PHY_CC_CCA,
                  static_cast<uint8_t>((rf2xx_current_channel & RF2XX_PHY_CC_CCA_MASK__CHANNEL) |
                                       RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST |
                                       RF2XX_PHY_CC_CCA_DEFAULT__CCA_MODE));
    }
    uint8_t status = 0;
    for (unsigned polls = 0; polls < CCA_MAX_POLLS; ++polls) {
        {
            critical_section cs;
            status = reg_read(RF2XX_REG__TRX_STATUS);
        }
        if ((status & RF2XX_TRX_STATUS_MASK__CCA_DONE) || rf2xx_state != RF_LISTEN) {
            return (status & RF2XX_TRX_STATUS_MASK__CCA_STATUS) ? 1 : 0;
        }
    }
    return 0;
}

int rf2xx_wr_receiving_packet() { return rf2xx_state == RF_RX ? 1 : 0; }

int rf2xx_wr_pending_packet() { return rf2xx_state == RF_RX_DONE ? 1 : 0; }

int rf2xx_wr_on()
{
    platform_enter_critical();
    if (!rf2xx_on) {
        rf2xx_on = 1;
        if (rf2xx_state == RF_IDLE) {
            rf2xx_state = RF_BUSY;
            platform_exit_critical();
            listen();
            // An interrupt may have switched the receiver off meanwhile.
            critical_section cs;
            if (!rf2xx_on && rf2xx_state == RF_LISTEN) {
                rf2xx_state = RF_BUSY;
                idle();
                rf2xx_state = RF_IDLE;
            }
            return 1;
        }
    }
    platform_exit_critical();
    return 1;
}

int rf2xx_wr_off()
{
    platform_enter_critical();
    if (rf2xx_on) {
        rf2xx_on = 0;
        if (rf2xx_state == RF_LISTEN) {
            rf2xx_state = RF_BUSY;
            platform_exit_critical();
            idle();
            // An interrupt may have asked for the receiver again meanwhile.
            critical_section cs;
            if (rf2xx_on) {
                listen();
            } else {
                rf2xx_state = RF_IDLE;
            }
            return 1;
        }
    }
    // Any other operation finishes first; its restart leaves the receiver off.
    platform_exit_critical();
    return 1;
}

radio_result_t get_value(radio_param_t param, radio_value_t* value)
{
    if (value == nullptr) {
        return RADIO_RESULT_INVALID_VALUE;
    }
    switch (param) {
    case RADIO_PARAM_CHANNEL: {
        critical_section cs;
        *value = reg_read(RF2XX_REG__PHY_CC_CCA) & RF2XX_PHY_CC_CCA_MASK__CHANNEL;
        return RADIO_RESULT_OK;
    }
    case RADIO_PARAM_RX_MODE:
        *value = poll_mode ? RADIO_RX_MODE_POLL_MODE : 0;
        return RADIO_RESULT_OK;
    case RADIO_PARAM_TX_MODE:
        *value = 0;
        return RADIO_RESULT_OK;
    default:
        return RADIO_RESULT_NOT_SUPPORTED;
    }
}

radio_result_t set_value(radio_param_t param, radio_value_t value)
{
    switch (param) {
    case RADIO_PARAM_CHANNEL:
        if (value < CHANNEL_MIN || value > CHANNEL_MAX) {
            return RADIO_RESULT_INVALID_VALUE;
        }
        set_channel(value);
        return RADIO_RESULT_OK;
    case RADIO_PARAM_RX_MODE:
        if (value != 0 && value != RADIO_RX_MODE_POLL_MODE) {
            return RADIO_RESULT_INVALID_VALUE;
        }
        poll_mode = (value & RADIO_RX_MODE_POLL_MODE) ? 1 : 0;
        return RADIO_RESULT_OK;
    case RADIO_PARAM_TX_MODE:
        return value == 0 ? RADIO_RESULT_OK : RADIO_RESULT_INVALID_VALUE;
    default:
        return RADIO_RESULT_NOT_SUPPORTED;
    }
}

radio_result_t get_object(radio_param_t param, void* dest, size_t size)
{
    if (param != RADIO_PARAM_LAST_PACKET_TIMESTAMP) {
        return RADIO_RESULT_NOT_SUPPORTED;
    }
    if (dest == nullptr || size < sizeof(rtimer_clock_t)) {
        return RADIO_RESULT_INVALID_VALUE;
    }
    const rtimer_clock_t stamp = sfd_start_time;
    std::memcpy(dest, &stamp, sizeof stamp);
    return RADIO_RESULT_OK;
}

radio_result_t set_object(radio_param_t, const void*, size_t) { return RADIO_RESULT_NOT_SUPPORTED; }

}  // namespace

PROCESS(rf2xx_process, "rf2xx driver");

PROCESS_THREAD(rf2xx_process, ev, data)
{
    PROCESS_BEGIN();
    for (;;) {
        PROCESS_WAIT_EVENT_UNTIL(ev == PROCESS_EV_POLLED && poll_mode == 0);
        bool take = false;
        {
            critical_section cs;
            if (rf2xx_state == RF_RX_DONE) {
                rf2xx_state = RF_RX_READ;
                take = true;
            }
        }
        if (take) {
            packetbuf_clear();
            const int len = read_frame(static_cast<uint8_t*>(packetbuf_dataptr()),
                                       RF2XX_MAX_PAYLOAD_LEN);
            restart();
            if (len > 0) {
                packetbuf_set_datalen(static_cast<uint16_t>(len));
                NETSTACK_RDC.input();
            }
        }
    }
    PROCESS_END();
}

namespace {

int rf2xx_wr_init()
{
    rf2xx_on = 0;
    tx_len = 0;
    rf2xx_state = RF_IDLE;
    rf2xx_fifo_access_cancel(rf231);
    rf2xx_irq_disable(rf231);
    rf2xx_irq_configure(rf231, irq_handler, nullptr);
    if (rf2xx_has_dig2(rf231)) {
        rf2xx_dig2_disable(rf231);
    }
    rf2xx_slp_tr_clear(rf231);
    rf2xx_reset(rf231);
    has_pa = rf2xx_has_pa(rf231) != 0;

    reg_write(RF2XX_REG__TRX_CTRL_2, TRX_CTRL_2_INIT);
    reg_write(RF2XX_REG__PHY_TX_PWR, PHY_TX_PWR_INIT);
    reg_write(RF2XX_REG__TRX_CTRL_0, TRX_CTRL_0_INIT);
    reg_write(RF2XX_REG__XOSC_CTRL, XOSC_CTRL_INIT);
    reg_write(RF2XX_REG__PHY_CC_CCA, PHY_CC_CCA_INIT);
    reg_write(RF2XX_REG__IRQ_MASK, IRQ_MASK_INIT);
    reg_write(RF2XX_REG__RX_SYN,
              static_cast<uint8_t>((reg_read(RF2XX_REG__RX_SYN) & ~RF2XX_RX_SYN_MASK__RX_PDT_LEVEL) |
                                   RX_PDT_LEVEL_INIT));
    set_channel(CHANNEL_MIN);

    idle();
    process_start(&rf2xx_process, nullptr);
    return 1;
}

}  // namespace

const struct radio_driver rf2xx_driver = {
    .init = rf2xx_wr_init,
    .prepare = rf2xx_wr_prepare,
    .transmit = rf2xx_wr_transmit,
    .send = rf2xx_wr_send,
    .read = rf2xx_wr_read,
    .channel_clear = rf2xx_wr_channel_clear,
    .receiving_packet = rf2xx_wr_receiving_packet,
    .pending_packet = rf2xx_wr_pending_packet,
    .on = rf2xx_wr_on,
    .off = rf2xx_wr_off,
    .get_value = get_value,
    .set_value = set_value,
    .get_object = get_object,
    .set_object = set_object,
};
