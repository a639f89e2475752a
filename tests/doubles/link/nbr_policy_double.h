// A neighbour removal policy for tests: answers what the test set.
#pragma once

#include "core/net/nbr-table.h"

namespace nbr_policy_double {

struct State {
    const linkaddr_t *answer = nullptr;  // what the policy names (null: nothing)
    int calls = 0;
    nbr_table_reason_t last_reason = NBR_TABLE_REASON_UNDEFINED;
    void *last_data = nullptr;
};

State &state();

} // namespace nbr_policy_double
