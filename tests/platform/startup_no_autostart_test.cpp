/*
 * Boots the platform with an empty autostart list and checks that the banner then names no
 * process, while the watchdog still ends up enabled.
 */
#include <gtest/gtest.h>

#include "board_fake.h"
#include "core/sys/autostart.h"
#include "platform/openlab/startup.h"

AUTOSTART_PROCESSES();

namespace {

TEST(StartupWithoutApplications, BannerNamesNoProcess) {
  testing::internal::CaptureStdout();
  platform_startup();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[in clock_init() DEBUG] Starting systick timer at 100Hz\n"
            " Starting\n");
  EXPECT_TRUE(board_fake::state().watchdog_enabled);
}

} // namespace
