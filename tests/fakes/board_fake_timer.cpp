// The fake timer's count, apart from the rest of the board fake so that a test
// whose fake chip keeps the time can link its own instead.
#include "board_fake.h"

#include "board/api/timer.h"

using board_fake::state;

uint16_t timer_time(hwtimer_t) {
  return state().timer_count;
}
