// The application processes that start-up launches last.
#pragma once

#include "core/sys/process.h"

// Null-terminated; defined by the application with AUTOSTART_PROCESSES.
extern struct process* const autostart_processes[];

#define AUTOSTART_PROCESSES(...)                               \
  extern struct process* const autostart_processes[];          \
  struct process* const autostart_processes[] = {__VA_OPT__(__VA_ARGS__, ) nullptr}

// Starts each process of the null-terminated array, in array order.
void autostart_start(struct process* const processes[]);
