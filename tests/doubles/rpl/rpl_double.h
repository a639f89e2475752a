// A stand-in for the routing protocol's side of the IPv6 layer's hooks: records
// every call and answers as the test sets it up.
#pragma once

#include <cstdint>
#include <vector>

#include "core/net/ipv6/qip-rpl.h"
#include "core/net/linkaddr.h"

namespace rpl_double {

struct LinkCall {
  linkaddr_t addr;
  int status;
  int numtx;
};

struct State {
  int verify_result = 1;  // answer of rpl_verify_hbh_header
  int update_result = 1;  // answer of rpl_update_header
  const linkaddr_t *removable = nullptr;  // answer of the neighbour removal policy
  uint8_t dag_instance_id = 0;

  int init_calls = 0;
  int update_calls = 0;
  int remove_header_calls = 0;
  std::vector<int> verify_offsets;
  std::vector<struct qip_ds6_nbr *> neighbor_callbacks;
  std::vector<LinkCall> link_callbacks;
  std::vector<uint8_t> repairs;
};

// The one state of this double; reset() restores the defaults.
State &state();
void reset();

}  // namespace rpl_double
