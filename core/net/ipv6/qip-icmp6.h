// ICMPv6: handlers by type and code, sending, error messages and echo.
#pragma once

#include <cstdint>

#include "core/net/ipv6/qip.h"

inline constexpr uint8_t ICMP6_DST_UNREACH = 1;
inline constexpr uint8_t ICMP6_PACKET_TOO_BIG = 2;
inline constexpr uint8_t ICMP6_TIME_EXCEEDED = 3;
inline constexpr uint8_t ICMP6_PARAM_PROB = 4;
inline constexpr uint8_t ICMP6_ECHO_REQUEST = 128;
inline constexpr uint8_t ICMP6_ECHO_REPLY = 129;
inline constexpr uint8_t ICMP6_RPL = 155;

inline constexpr uint8_t ICMP6_DST_UNREACH_BEYONDSCOPE = 2;
inline constexpr uint8_t ICMP6_DST_UNREACH_NOPORT = 4;
inline constexpr uint8_t ICMP6_TIME_EXCEED_TRANSIT = 0;
inline constexpr uint8_t ICMP6_PARAMPROB_HEADER = 0;
inline constexpr uint8_t ICMP6_PARAMPROB_NEXTHEADER = 1;
inline constexpr uint8_t ICMP6_PARAMPROB_OPTION = 2;

inline constexpr uint8_t QIP_ICMP6_HANDLER_CODE_ANY = 255;
inline constexpr uint8_t QIP_ICMP6_ERROR_LEN = 4;  // the 32-bit parameter

// Body of an error message: the parameter, then as much of the offending packet as fits.
struct qip_icmp6_error {
  uint8_t param[4];
};

struct qip_icmp6_input_handler {
  struct qip_icmp6_input_handler *next;
  uint8_t type;
  uint8_t icode;
  void (*handler)();
};
using qip_icmp6_input_handler_t = qip_icmp6_input_handler;

void qip_icmp6_init();
void qip_icmp6_register_input_handler(qip_icmp6_input_handler_t *handler);
// 0 when a handler ran, 1 when none is registered for the type and code.
uint8_t qip_icmp6_input(uint8_t type, uint8_t icode);
// Sends a message whose body the caller wrote at byte 44 + qip_ext_len.
void qip_icmp6_send(const qip_ipaddr_t *dest, int type, int code, int payload_len);
// Turns the packet in the buffer into an error message about it, or empties the buffer.
void qip_icmp6_error_output(uint8_t type, uint8_t code, uint32_t param);
