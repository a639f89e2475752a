/*
 * Keeps each call's arguments, then returns the preset answer; cannot be linked with
 * rpl_double.cpp, which defines the same function.
 */
#include "doubles/link/nbr_policy_double.h"

namespace nbr_policy_double {

State &state()
{
    static State s;
    return s;
}

} // namespace nbr_policy_double

const linkaddr_t *rpl_nbr_policy_find_removable(nbr_table_reason_t reason, void *data)
{
    auto &s = nbr_policy_double::state();
    s.calls++;
    s.last_reason = reason;
    s.last_data = data;
    return s.answer;
}
