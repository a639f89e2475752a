/*
 * Launches processes until the null entry; an empty list starts none.
 */
#include "core/sys/autostart.h"

void autostart_start(struct process* const processes[]) {
  for (unsigned i = 0; processes[i] != nullptr; ++i) {
    process_start(processes[i], nullptr);
  }
}
