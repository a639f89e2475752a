/*
 * Passes bytes through a circular array whose indices wrap by masking. One slot stays unused, so
 * equal indices can only mean an empty buffer.
 */
#include "core/lib/ringbuf.h"

#include <atomic>

void ringbuf_init(struct ringbuf* r, uint8_t* data, uint8_t size) {
  r->data = data;
  r->mask = static_cast<uint8_t>(size - 1);
  r->put_ptr = 0;
  r->get_ptr = 0;
}

int ringbuf_put(struct ringbuf* r, uint8_t c) {
  const uint8_t put = r->put_ptr;
  // With size 8, put 2 and get 3 give (2 - 3) & 7 = 7, which is full.
  if (((put - r->get_ptr) & r->mask) == r->mask) {
    return 0;
  }
  r->data[put] = c;
  // The byte is in place before the consumer can see the new index.
  std::atomic_signal_fence(std::memory_order_release);
  r->put_ptr = static_cast<uint8_t>((put + 1) & r->mask);
  return 1;
}

int ringbuf_get(struct ringbuf* r) {
  const uint8_t get = r->get_ptr;
  if (((r->put_ptr - get) & r->mask) == 0) {
    return -1;
  }
  std::atomic_signal_fence(std::memory_order_acquire);
  const uint8_t c = r->data[get];
  std::atomic_signal_fence(std::memory_order_release);
  // Moving the index releases the slot, so the byte must be read before this or the producer could
  // overwrite it.
  r->get_ptr = static_cast<uint8_t>((get + 1) & r->mask);
  return c;
}

int ringbuf_size(const struct ringbuf* r) {
  return r->mask + 1;
}

int ringbuf_elements(const struct ringbuf* r) {
  return (r->put_ptr - r->get_ptr) & r->mask;
}
