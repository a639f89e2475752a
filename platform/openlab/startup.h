// The start-up sequence of every image, run once by main.
#pragma once

// Brings the board up, starts the kernel and its services, prints the banner,
// starts the autostart processes and finally the watchdog.
void platform_startup();
