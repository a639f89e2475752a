// A byte FIFO of power-of-two size for one producer and one consumer in
// different contexts (an interrupt handler and the main loop). A buffer of
// size n holds at most n - 1 bytes.
#pragma once

#include <cstdint>

struct ringbuf {
  uint8_t* data;
  uint8_t mask;
  volatile uint8_t put_ptr; // written by the producer only
  volatile uint8_t get_ptr; // written by the consumer only
};

// size: a power of two from 2 to 128.
void ringbuf_init(struct ringbuf* r, uint8_t* data, uint8_t size);
int ringbuf_put(struct ringbuf* r, uint8_t c); // 1, or 0 when full (c dropped)
int ringbuf_get(struct ringbuf* r);            // 0..255, or -1 when empty
int ringbuf_size(const struct ringbuf* r);
int ringbuf_elements(const struct ringbuf* r);
