// Prints an address with the first run of zero groups as "::".
#include "core/net/ip/qip-debug.h"

#include <cstdio>

void qip_debug_ipaddr_print(const qip_ipaddr_t *addr) {
  if(addr == nullptr) {
    printf("(NULL IP addr)");
    return;
  }
  static constexpr uint8_t v4mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if(std::memcmp(addr->u8, v4mapped_prefix, sizeof(v4mapped_prefix)) == 0) {
    printf("::FFFF:%u.%u.%u.%u", addr->u8[12], addr->u8[13], addr->u8[14], addr->u8[15]);
    return;
  }
  // f: 0 before any zero group, > 0 inside the first run, < 0 after it.
  int f = 0;
  for(int i = 0; i < 16; i += 2) {
    const unsigned a = qip_read16(&addr->u8[i]);
    if(a == 0 && f >= 0) {
      if(f++ == 0) {
        printf("::");
      }
    } else {
      if(f > 0) {
        f = -1;
      } else if(i > 0) {
        printf(":");
      }
      printf("%x", a);
    }
  }
}
