#include "core/dev/serial-line.h"

#include "core/lib/ringbuf.h"

process_event_t serial_line_event_message;

PROCESS(serial_line_process, "Serial driver");

namespace {
struct ringbuf rxbuf;
uint8_t rxbuf_data[SERIAL_LINE_BUFSIZE];
// Set when a byte was lost to a full rxbuf, until the end of that line is stored.
volatile uint8_t overflow;
} // namespace

int serial_line_input_byte(unsigned char c) {
  if (c == SERIAL_LINE_IGNORE) {
    return 0;
  }
  if (!overflow) {
    if (ringbuf_put(&rxbuf, c) == 0) {
      overflow = 1;
    }
  } else if (c == SERIAL_LINE_END && ringbuf_put(&rxbuf, c) != 0) {
    // The rest of the line was dropped; its end completes the partial line.
    overflow = 0;
  }
  process_poll(&serial_line_process);
  return 1;
}

PROCESS_THREAD(serial_line_process, ev, data) {
  static char buf[SERIAL_LINE_BUFSIZE];
  static unsigned ptr;
  static int c;

  PROCESS_BEGIN();
  serial_line_event_message = process_alloc_event();
  ptr = 0;

  while (true) {
    c = ringbuf_get(&rxbuf);
    if (c == -1) {
      PROCESS_YIELD();
    } else if (c != SERIAL_LINE_END) {
      if (ptr < SERIAL_LINE_BUFSIZE - 1) {
        buf[ptr++] = static_cast<char>(c);
      }
    } else {
      buf[ptr] = '\0';
      process_post(BROADCAST_TARGET, serial_line_event_message, buf);
      // The continue event queues behind the broadcast: once it arrives,
      // every process has seen the line and buf may be reused.
      if (process_post(PROCESS_CURRENT(), PROCESS_EV_RESUME, nullptr) == POST_OK) {
        PROCESS_WAIT_EVENT_UNTIL(ev == PROCESS_EV_RESUME);
      }
      ptr = 0;
    }
  }
  PROCESS_END();
}

void serial_line_init() {
  ringbuf_init(&rxbuf, rxbuf_data, SERIAL_LINE_BUFSIZE);
  process_start(&serial_line_process, nullptr);
}
