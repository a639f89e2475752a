// The DIO that RPL's unit tests and fuzz targets hand to a node: from the DAG
// rooted at node 2 (DAG ID fd00::2, instance 30), with the root's parameters
// and the prefix fd00::/64.
#pragma once

#include "core/net/rpl/rpl-codec.h"
#include "core/net/rpl/rpl-private.h"

inline rpl_dio_t test_root_dio(rpl_rank_t rank, uint8_t version = RPL_LOLLIPOP_INIT) {
  rpl_dio_t d;
  rpl_dio_defaults(&d);
  d.instance_id = RPL_DEFAULT_INSTANCE;
  d.version = version;
  d.rank = rank;
  d.mop = RPL_MOP_STORING_NO_MULTICAST;
  d.dtsn = RPL_LOLLIPOP_INIT;
  qip_ip6addr(&d.dag_id, 0xfd00, 0, 0, 0, 0, 0, 0, 2);
  qip_ip6addr(&d.prefix_info.prefix, 0xfd00, 0, 0, 0, 0, 0, 0, 0);
  d.prefix_info.length = 64;
  d.prefix_info.flags = RPL_PREFIX_AUTONOMOUS;
  return d;
}
