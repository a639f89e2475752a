// The console UART (USART1, 8N1, 500000 baud).
#pragma once

#include <cstdint>

#include "handler.h"

struct board_uart;
typedef const struct board_uart* uart_t;

extern const uart_t uart_print;

// Called in interrupt context for every received byte.
typedef void (*uart_handler_t)(handler_arg_t arg, uint8_t c);

void uart_set_rx_handler(uart_t uart, uart_handler_t handler, handler_arg_t arg);
void uart_set_irq_priority(uart_t uart, uint8_t priority);

// Sends length bytes; returns once the last byte has left the UART.
void uart_transfer(uart_t uart, const uint8_t* data, uint32_t length);
