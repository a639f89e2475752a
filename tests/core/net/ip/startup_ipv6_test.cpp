// Start-up brings the IPv6 layer up with the node's own link address.
#include <gtest/gtest.h>

#include <cstring>

#include "board_fake.h"
#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/linkaddr.h"
#include "core/sys/autostart.h"
#include "doubles/rpl/rpl_double.h"
#include "platform/openlab/startup.h"

AUTOSTART_PROCESSES();

namespace {

TEST(StartupIpv6, StartsTheTcpIpProcessWithTheNodeAddress) {
  board_fake::state().uid = 0x1234;
  testing::internal::CaptureStdout();
  platform_startup();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(process_is_running(&tcpip_process));
  EXPECT_EQ(std::memcmp(qip_lladdr.addr, linkaddr_node_addr.u8, 8), 0);
  EXPECT_EQ(linkaddr_node_addr.u8[6], 0x12);
  EXPECT_EQ(rpl_double::state().init_calls, 1);
  // The link-local address is formed from that address.
  const qip_ds6_addr_t *ll = qip_ds6_get_link_local(ADDR_PREFERRED);
  ASSERT_NE(ll, nullptr);
  EXPECT_EQ(ll->ipaddr.u8[0], 0xfe);
  EXPECT_EQ(ll->ipaddr.u8[14], 0x12);
  EXPECT_EQ(ll->ipaddr.u8[15], 0x34);
}

}  // namespace
