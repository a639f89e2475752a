// A test image on the kernel that drives the state store's flash access
// from console lines (numbers in hexadecimal):
//   erase SIZE OFFSET     ->  erase RESULT
//   write OFFSET BYTES    ->  write RESULT         (BYTES: hex digits, two per byte)
//   read OFFSET COUNT     ->  read RESULT BYTES
// and prints "xmem-test id=ID" at start.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/api/platform.h"
#include "core/dev/serial-line.h"
#include "core/sys/autostart.h"
#include "core/sys/process.h"
#include "platform/openlab/xmem.h"

PROCESS(xmem_test_process, "xmem test");
AUTOSTART_PROCESSES(&xmem_test_process);

namespace {

constexpr int max_bytes = 64;
uint8_t bytes[max_bytes];

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// Parses hex digit pairs into bytes; the count, or -1 on a bad or long field.
int parse_bytes(const char* text) {
  int n = 0;
  while (text[0] != '\0' && text[1] != '\0') {
    const int hi = hex_digit(text[0]);
    const int lo = hex_digit(text[1]);
    if (hi < 0 || lo < 0 || n == max_bytes) {
      return -1;
    }
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    text += 2;
  }
  return text[0] == '\0' ? n : -1;
}

void run(const char* line) {
  char* rest = nullptr;
  if (std::strncmp(line, "erase ", 6) == 0) {
    const long size = std::strtol(line + 6, &rest, 16);
    const unsigned long offset = std::strtoul(rest, nullptr, 16);
    printf("erase %d\n", xmem_erase(static_cast<int>(size), static_cast<uint32_t>(offset)));
  } else if (std::strncmp(line, "write ", 6) == 0) {
    const unsigned long offset = std::strtoul(line + 6, &rest, 16);
    const int n = parse_bytes(rest[0] == ' ' ? rest + 1 : rest);
    printf("write %d\n", n < 0 ? -1 : xmem_pwrite(bytes, n, static_cast<uint32_t>(offset)));
  } else if (std::strncmp(line, "read ", 5) == 0) {
    const unsigned long offset = std::strtoul(line + 5, &rest, 16);
    const long n = std::strtol(rest, nullptr, 16);
    const int result = n < 0 || n > max_bytes ? -1 : xmem_pread(bytes, static_cast<int>(n), static_cast<uint32_t>(offset));
    printf("read %d ", result);
    for (int i = 0; i < result; ++i) {
      printf("%02x", bytes[i]);
    }
    printf("\n");
  }
}

} // namespace

PROCESS_THREAD(xmem_test_process, ev, data) {
  PROCESS_BEGIN();
  printf("xmem-test id=%u\n", platform_uid());
  for (;;) {
    PROCESS_WAIT_EVENT();
    if (ev == serial_line_event_message && data != nullptr) {
      run(static_cast<const char*>(data));
    }
  }
  PROCESS_END();
}
