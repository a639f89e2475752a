// The operations table of a radio driver and the radio-level result codes.
#pragma once

#include <cstddef>

enum {
    RADIO_TX_OK = 0,
    RADIO_TX_ERR = 1,
    RADIO_TX_COLLISION = 2,
    RADIO_TX_NOACK = 3,
};

enum radio_result_t {
    RADIO_RESULT_OK = 0,
    RADIO_RESULT_NOT_SUPPORTED = 1,
    RADIO_RESULT_INVALID_VALUE = 2,
    RADIO_RESULT_ERROR = 3,
};

typedef unsigned radio_param_t;
typedef int radio_value_t;

enum : radio_param_t {
    RADIO_PARAM_POWER_MODE = 0,
    RADIO_PARAM_CHANNEL = 1,
    RADIO_PARAM_PAN_ID = 2,
    RADIO_PARAM_16BIT_ADDR = 3,
    RADIO_PARAM_RX_MODE = 4,
    RADIO_PARAM_TX_MODE = 5,
    RADIO_PARAM_TXPOWER = 6,
    RADIO_PARAM_CCA_THRESHOLD = 7,
    RADIO_PARAM_RSSI = 8,
    RADIO_PARAM_LAST_RSSI = 9,
    RADIO_PARAM_LAST_LINK_QUALITY = 10,
    RADIO_PARAM_64BIT_ADDR = 11,
    RADIO_PARAM_LAST_PACKET_TIMESTAMP = 12,
    RADIO_CONST_CHANNEL_MIN = 13,
    RADIO_CONST_CHANNEL_MAX = 14,
    RADIO_CONST_TXPOWER_MIN = 15,
    RADIO_CONST_TXPOWER_MAX = 16,
};

struct radio_driver {
    int (*init)();
    // Copies a frame into the transmit buffer: 0 on success, 1 if too long.
    int (*prepare)(const void *payload, unsigned short len);
    // Sends the prepared frame; len must equal the prepared length. RADIO_TX_ code.
    int (*transmit)(unsigned short len);
    int (*send)(const void *payload, unsigned short len);
    // Copies a received frame out: its length, or 0 if none.
    int (*read)(void *buf, unsigned short bufsize);
    int (*channel_clear)();
    int (*receiving_packet)();
    int (*pending_packet)();
    int (*on)();
    int (*off)();
    radio_result_t (*get_value)(radio_param_t param, radio_value_t *value);
    radio_result_t (*set_value)(radio_param_t param, radio_value_t value);
    radio_result_t (*get_object)(radio_param_t param, void *dest, size_t size);
    radio_result_t (*set_object)(radio_param_t param, const void *src, size_t size);
};
