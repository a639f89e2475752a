/*
 * Exercises the board glue against a fake board: each test calls the glue, then compares recorded
 * state, a counter or captured output with the expected result. The fake's state, the input
 * handler and the timer counter are globals that outlive a test, so several tests set, clear or
 * restore them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/api/firmware-hooks.h"
#include "board/api/timer.h"
#include "board_fake.h"
#include "core/dev/watchdog.h"
#include "core/sys/critical.h"
#include "platform/openlab/board-glue.h"

void qip_log(const char* msg);

namespace {

TEST(CriticalSection, OnlyTheOutermostExitReenablesInterrupts) {
  const board_fake::State& board = board_fake::state();
  platform_enter_critical();
  platform_enter_critical();
  EXPECT_TRUE(board.irq_disabled);
  platform_exit_critical();
  EXPECT_TRUE(board.irq_disabled);
  platform_exit_critical();
  EXPECT_FALSE(board.irq_disabled);
}

TEST(CriticalSection, GuardsNestWithTheKitsOwnCalls) {
  const board_fake::State& board = board_fake::state();
  {
    critical_section outer;
    platform_enter_critical(); // as the kit's DMA driver would
    {
      critical_section inner;
    }
    EXPECT_TRUE(board.irq_disabled);
    // Closes the middle of three levels; outer still holds one, so interrupts stay off until its
    // destructor runs.
    platform_exit_critical();
    EXPECT_TRUE(board.irq_disabled);
  }
  EXPECT_FALSE(board.irq_disabled);
}

// Never cleared, so the exact comparison below holds for only one run of that test per process.
std::vector<unsigned char> handled;
int record_byte(unsigned char c) {
  handled.push_back(c);
  return 7;
}

TEST(CharRx, DeliversEachByteToTheInstalledHandler) {
  int (*const saved)(unsigned char) = uart1_input_handler;
  uart1_input_handler = record_byte;
  char_rx(nullptr, 'x');
  char_rx(nullptr, 0xff);
  uart1_input_handler = saved;
  EXPECT_EQ(handled, (std::vector<unsigned char>{'x', 0xff}));
}

TEST(SoftTimerUpdate, CountsOverflows) {
  // One step below the wrap: the updates take the unsigned counter to 0, then 1, whatever the
  // second argument.
  softtim.update_count = 0xffffffffu;
  soft_timer_update(nullptr, 0);
  EXPECT_EQ(softtim.update_count, 0u);
  soft_timer_update(nullptr, 123);
  EXPECT_EQ(softtim.update_count, 1u);
}

TEST(Console, XputcSendsBytesUntranslated) {
  board_fake::state().uart_out.clear();
  // Expanding the newline to CR LF would give five bytes instead of four.
  for (char c : std::string("a\nb\xff", 4)) {
    xputc(c);
  }
  EXPECT_EQ(board_fake::state().uart_out, std::string("a\nb\xff", 4));
}

TEST(Console, QipLogPrintsTheMessageAndANewline) {
  testing::internal::CaptureStdout();
  qip_log("ip: drop");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ip: drop\n");
}

TEST(Watchdog, StartsWithAbout26SecondsAndIsRefreshed) {
  watchdog_start();
  watchdog_periodic();
  watchdog_periodic();
  const board_fake::State& board = board_fake::state();
  EXPECT_TRUE(board.watchdog_enabled);
  EXPECT_EQ(board.watchdog_divider, WATCHDOG_DIVIDER_256);
  // 4095 * 256 = 1,048,320 input ticks, about 26 s at 40 kHz.
  EXPECT_EQ(board.watchdog_reload, 4095);
  EXPECT_EQ(board.watchdog_clears, 2);
}

} // namespace
