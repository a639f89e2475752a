// The hardware watchdog: about 26 s without watchdog_periodic resets the node.
#pragma once

void watchdog_start();    // cannot be stopped again
void watchdog_periodic(); // refreshes the counter
