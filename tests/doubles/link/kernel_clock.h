// Starts the kernel's timer services on the fake board and moves its clock.
#pragma once

#include "core/sys/clock.h"
#include "core/sys/ctimer.h"
#include "core/sys/etimer.h"
#include "core/sys/process.h"
#include "board_fake.h"

namespace kernel_clock {

inline void run()
{
    while (process_run() > 0) {
    }
}

inline void start()
{
    board_fake::reset();
    process_init();
    process_start(&etimer_process, nullptr);
    ctimer_init();
    clock_init();
    run();
}

// Lets `ticks` system ticks pass, running every process after each.
inline void advance(clock_time_t ticks)
{
    for (clock_time_t i = 0; i < ticks; i++) {
        board_fake::systick(1);
        run();
    }
}

} // namespace kernel_clock
