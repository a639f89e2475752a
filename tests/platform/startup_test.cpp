/*
 * Boots the platform on the board fake and checks what startup leaves behind: console output,
 * running processes, watchdog settings, node address and serial input. The autostarted process
 * supplies part of the evidence: it notes the watchdog state when it first runs, then collects
 * console lines in a shared vector, which the last test reads after draining the event queue.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fake.h"
#include "core/dev/serial-line.h"
#include "core/lib/sensors.h"
#include "core/sys/autostart.h"
#include "core/sys/ctimer.h"
#include "core/sys/etimer.h"
#include "core/net/linkaddr.h"
#include "doubles/link/fake_network.h"
#include "platform/openlab/startup.h"

namespace {

// Begins as true, so the expectation of false fails unless the process has run and found the
// watchdog still off.
bool watchdog_running_at_start = true;
std::vector<std::string> lines;

PROCESS(app, "RPL print process");
PROCESS_THREAD(app, ev, data) {
  PROCESS_BEGIN();
  watchdog_running_at_start = board_fake::state().watchdog_enabled;
  while (true) {
    PROCESS_WAIT_EVENT();
    if (ev == serial_line_event_message) {
      lines.emplace_back(static_cast<const char*>(data));
    }
  }
  PROCESS_END();
}

} // namespace

AUTOSTART_PROCESSES(&app);

namespace {

TEST(Startup, PrintsClockLineThenBannerWithTheApplicationName) {
  testing::internal::CaptureStdout();
  platform_startup();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[in clock_init() DEBUG] Starting systick timer at 100Hz\n"
            " Starting 'RPL print process'\n");
}

TEST(Startup, StartsServicesAndApplicationBeforeTheWatchdog) {
  platform_startup();
  const board_fake::State& board = board_fake::state();
  EXPECT_EQ(board.platform_init_calls, 1);
  EXPECT_EQ(board.systick_hz, 100u);
  EXPECT_NE(board.systick_handler, nullptr);
  EXPECT_EQ(board.irq_priority[NVIC_IRQ_LINE_TIM3], 255);
  EXPECT_EQ(board.uart_priority, 0);
  for (const struct process* p :
       {&etimer_process, &ctimer_process, &sensors_process, &serial_line_process, &app}) {
    EXPECT_TRUE(process_is_running(p)) << p->name;
  }
  EXPECT_EQ(sensors_event, 0x8a); // the first event number handed out
  EXPECT_FALSE(watchdog_running_at_start);
  EXPECT_TRUE(board.watchdog_enabled);
  EXPECT_EQ(board.watchdog_divider, WATCHDOG_DIVIDER_256);
  EXPECT_EQ(board.watchdog_reload, 4095);
}

TEST(Startup, StartsTheNetworkStackThenSetsTheNodeAddress) {
  board_fake::state().uid = 0x0A0B;
  platform_startup();
  EXPECT_EQ(fake_network::state().inits, 1);
  // The uid 0x0A0B fills the last two bytes, high byte first, behind a leading 0x02 and five
  // zeros.
  const linkaddr_t expected = {{0x02, 0, 0, 0, 0, 0, 0x0A, 0x0B}};
  EXPECT_EQ(linkaddr_cmp(&linkaddr_node_addr, &expected), 1);
}

TEST(Startup, ConsoleBytesReachTheSerialLineByDefault) {
  platform_startup();
  board_fake::uart_receive("ab\r\n");
  // Keeps going until process_run returns 0, so the received line has been delivered before the
  // check.
  while (process_run() > 0) {
  }
  EXPECT_EQ(lines, std::vector<std::string>{"ab"});
}

} // namespace
