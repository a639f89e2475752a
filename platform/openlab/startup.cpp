#include "platform/openlab/startup.h"

#include <cstdio>
#include <cstring>

#include "board/api/platform.h"
#include "board/api/uart.h"
#include "core/dev/serial-line.h"
#include "core/dev/watchdog.h"
#include "core/lib/sensors.h"
#include "core/net/ip/tcpip.h"
#include "core/net/linkaddr.h"
#include "core/net/netstack.h"
#include "core/sys/autostart.h"
#include "core/sys/clock.h"
#include "core/sys/ctimer.h"
#include "core/sys/etimer.h"
#include "core/sys/process.h"
#include "core/sys/rtimer.h"
#include "platform/iotlab/nodra-addr.h"
#include "platform/openlab/board-glue.h"

namespace {
constexpr uint8_t console_rx_priority = 0; // the highest
}

void platform_startup() {
  platform_init();
  clock_init();
  process_init();
  rtimer_init();
  process_start(&etimer_process, nullptr);
  ctimer_init();
  process_start(&sensors_process, nullptr);
  // No layer's initialisation may rely on the node address, set just after.
  netstack_init();
  set_nodra_addr();
  // The IPv6 layer's copy of the node address, then the IPv6 stack and RPL.
  std::memcpy(qip_lladdr.addr, linkaddr_node_addr.u8, sizeof(qip_lladdr.addr));
  process_start(&tcpip_process, nullptr);

  serial_line_init();
  uart_set_rx_handler(uart_print, char_rx, nullptr);
  uart_set_irq_priority(uart_print, console_rx_priority);

  printf(" Starting");
  for (unsigned i = 0; autostart_processes[i] != nullptr; ++i) {
    printf(" '%s'", autostart_processes[i]->name);
  }
  printf("\n");

  // The applications' start events run here, before the watchdog limits them.
  autostart_start(autostart_processes);
  watchdog_start();
}
