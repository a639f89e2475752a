// Console output: every byte of formatted output, sent synchronously.
#include "board/api/firmware-hooks.h"
#include "board/api/uart.h"

void xputc(char c) {
  const auto byte = static_cast<uint8_t>(c);
  uart_transfer(uart_print, &byte, 1);
}
