// The entry point of every image.
#include <cstdint>

#include "board/api/platform.h"
#include "core/dev/watchdog.h"
#include "core/sys/process.h"
#include "platform/openlab/startup.h"

int main() {
  static uint32_t idle_count = 0; // main-loop passes that found no work left

  platform_startup();
  while (true) {
    watchdog_periodic();
    if (process_run() == 0) {
      idle_count = idle_count + 1;
      cpu_idle_hint();
    }
  }
}
