// Local continuations: the saved resume point of a stackless coroutine, kept
// as the source line of the wait point and resumed with a switch on it.
#pragma once

#include <cstdint>

typedef uint16_t lc_t;

#define LC_INIT(s) s = 0;

// An lc value that matches no case label falls out of the switch, which the
// thread treats as its end.
#define LC_RESUME(s) switch (s) { case 0:

#define LC_SET(s) \
  s = __LINE__;   \
  [[fallthrough]]; \
  case __LINE__:

#define LC_END(s) }
