// A scope with every maskable interrupt disabled. Scopes nest; only the
// outermost one re-enables interrupts when it ends.
#pragma once

#include "board/api/firmware-hooks.h"

class critical_section {
public:
  critical_section() { platform_enter_critical(); }
  ~critical_section() { platform_exit_critical(); }
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;
};
