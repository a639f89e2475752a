// IEEE 802.15.4 MAC header codec: frame versions 0, 1 and 2 read, any written
// as the record says. No auxiliary security header is ever written or read.
#pragma once

#include <cstdint>

// Frame types (frame control bits 0-2).
enum : uint8_t {
    FRAME802154_BEACONFRAME = 0,
    FRAME802154_DATAFRAME = 1,
    FRAME802154_ACKFRAME = 2,
    FRAME802154_CMDFRAME = 3,
};

// Addressing modes.
enum : uint8_t {
    FRAME802154_NOADDR = 0,
    FRAME802154_RESERVEDADDRMODE = 1,
    FRAME802154_SHORTADDRMODE = 2,
    FRAME802154_LONGADDRMODE = 3,
};

// Frame versions.
enum : uint8_t {
    FRAME802154_IEEE802154_2003 = 0,
    FRAME802154_IEEE802154_2006 = 1,
    FRAME802154_IEEE802154_2015 = 2,
};

inline constexpr uint16_t FRAME802154_BROADCASTPANDID = 0xFFFF;
inline constexpr uint16_t FRAME802154_BROADCASTADDR = 0xFFFF;
// The PAN of this system's network.
inline constexpr uint16_t IEEE802154_PANID = 0xABCD;
// Largest header without security: control, sequence, two PANs, two long addresses.
inline constexpr int FRAME802154_MAX_HDR_LEN = 2 + 1 + 2 + 8 + 2 + 8;

struct frame802154_fcf_t {
    uint8_t frame_type;
    uint8_t security_enabled;
    uint8_t frame_pending;
    uint8_t ack_required;
    uint8_t panid_compression;
    uint8_t sequence_number_suppression;
    uint8_t ie_list_present;
    uint8_t dest_addr_mode;
    uint8_t frame_version;
    uint8_t src_addr_mode;
};

// Auxiliary security header; never filled in this system.
struct frame802154_aux_hdr_t {
    uint8_t security_level;
    uint8_t key_id_mode;
    uint32_t frame_counter;
    uint8_t key_index;
};

struct frame802154_t {
    uint8_t dest_addr[8];  // most significant byte first; a short address in [0..1]
    uint8_t src_addr[8];
    frame802154_fcf_t fcf;
    uint8_t seq;
    uint16_t dest_pid;
    uint16_t src_pid;
    frame802154_aux_hdr_t aux_hdr;
    uint8_t *payload;
    int payload_len;
};

// Lengths in bytes of the optional header fields of one frame.
struct field_length_t {
    uint8_t seqno_len;
    uint8_t dest_pid_len;
    uint8_t src_pid_len;
    uint8_t dest_addr_len;
    uint8_t src_addr_len;
    uint8_t aux_sec_len;
};

uint16_t frame802154_get_pan_id();
// Which PAN identifier fields the frame carries; either out-pointer may be null.
void frame802154_has_panid(frame802154_fcf_t *fcf, int *has_src_pan_id, int *has_dest_pan_id);
// 1 if the 2 (mode 2) or 8 (other modes) bytes of addr are all 0xFF.
int frame802154_is_broadcast_addr(uint8_t mode, uint8_t *addr);
// Header length of the frame; recomputes PAN ID compression for versions 0 and 1.
int frame802154_hdrlen(frame802154_t *p);
void frame802154_create_fcf(frame802154_fcf_t *fcf, uint8_t *buf);
// Writes the header (frame802154_hdrlen(p) bytes) to buf; returns its length.
int frame802154_create(frame802154_t *p, uint8_t *buf);
void frame802154_parse_fcf(uint8_t *data, frame802154_fcf_t *pfcf);
// Parses the header of the len bytes at data: its length, or 0 if the frame
// is too short for the fields its frame control announces.
int frame802154_parse(uint8_t *data, int len, frame802154_t *pf);
