// Console input assembled into lines, each broadcast as
// serial_line_event_message with the NUL-terminated text as data.
#pragma once

#include <cstdint>

#include "core/sys/process.h"

inline constexpr unsigned SERIAL_LINE_BUFSIZE = 128; // line and receive buffer
inline constexpr uint8_t SERIAL_LINE_END = 0x0a;     // line feed
inline constexpr uint8_t SERIAL_LINE_IGNORE = 0x0d;  // carriage return

extern process_event_t serial_line_event_message;
PROCESS_NAME(serial_line_process);

void serial_line_init();
// One received byte, from the receive interrupt; 0 when it was ignored.
int serial_line_input_byte(unsigned char c);
