// A test image for the IPv6 layer in the simulator: the whole stack (6LoWPAN,
// IPv6, ICMPv6, UDP) over the real link layer and radio, with neighbours,
// routes and default routers set by console commands instead of RPL.
//
// Addresses in commands: "l ID" is fe80::ID, "g ID" is fd00::ID, "m 0" ff02::1.
// Commands (one per console line):
//   n ID               neighbour-cache entry fe80::ID at the node address of ID
//   g                  add the global address fd00::ID of this node
//   r ID VIA           route fd00::ID/128 via fe80::VIA
//   d VIA              default router fe80::VIA
//   p ADDR LEN         Echo Request with LEN data bytes
//   u ADDR PORT LEN    UDP datagram of LEN bytes from port 8765
//   s ID               Neighbor Solicitation for fe80::ID with our link address
//   w TICKS            wait TICKS clock ticks before the next command
// Lines are queued and run in order, so that a whole script can be typed
// before any traffic starts.
// Output lines:
//   IP;ready;ID
//   IP;cmd;LINE                      a command as it is run
//   IP;udp;SRC;SPORT;LEN;HLIM;SUM    datagram to port 5678 (SUM: byte sum mod 65536)
//   IP;icmp;TYPE;CODE;SRC;LEN        every ICMPv6 message received
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/dev/serial-line.h"
#include "core/net/ip/qip-debug.h"
#include "core/net/ip/qip-udp-packet.h"
#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/ipv6/qip-icmp6.h"
#include "core/net/ipv6/qip-nd6.h"
#include "core/net/linkaddr.h"
#include "core/net/netstack.h"
#include "core/sys/autostart.h"
#include "core/sys/etimer.h"
#include "core/sys/process.h"

namespace {

constexpr uint16_t RECV_PORT = 5678;
constexpr uint16_t SEND_PORT = 8765;

struct qip_udp_conn *receiver;
struct qip_udp_conn *sender;
uint8_t payload[QIP_UDP_MAX_PAYLOAD];

// Queued command lines, each NUL-terminated, run from script_pos on.
char script[2048];
size_t script_len;
size_t script_pos;
struct etimer wait_timer;
bool waiting;

uint16_t own_id() { return static_cast<uint16_t>(linkaddr_node_addr.u8[6] << 8 | linkaddr_node_addr.u8[7]); }

qip_lladdr_t lladdr_of(uint16_t id) {
  qip_lladdr_t l{};
  std::memcpy(l.addr, linkaddr_node_addr.u8, 6);
  l.addr[6] = static_cast<uint8_t>(id >> 8);
  l.addr[7] = static_cast<uint8_t>(id);
  return l;
}

qip_ipaddr_t ip_of(char kind, uint16_t id) {
  qip_ipaddr_t a;
  switch(kind) {
  case 'g':
    qip_ip6addr(&a, 0xfd00, 0, 0, 0, 0, 0, 0, id);
    break;
  case 'm':
    qip_create_linklocal_allnodes_mcast(&a);
    break;
  default:
    qip_ip6addr(&a, 0xfe80, 0, 0, 0, 0, 0, 0, id);
    break;
  }
  return a;
}

// Reads "KIND ID" from *p.
qip_ipaddr_t parse_addr(char **p) {
  while(**p == ' ') {
    (*p)++;
  }
  const char kind = **p;
  if(kind != '\0') {
    (*p)++;
  }
  return ip_of(kind, static_cast<uint16_t>(strtoul(*p, p, 10)));
}

unsigned number(char **p) { return static_cast<unsigned>(strtoul(*p, p, 10)); }

void fill(unsigned len) {
  for(unsigned i = 0; i < len && i < sizeof(payload); i++) {
    payload[i] = static_cast<uint8_t>(i * 7 + 1);
  }
}

void echo_request(const qip_ipaddr_t &dest, unsigned len) {
  if(len + 4 > QIP_BUFSIZE - QIP_IPICMPH_LEN) {
    printf("IP;error;length\n");
    return;
  }
  qip_ext_len = 0;
  uint8_t *body = qip_icmp_payload();
  body[0] = 0x12;
  body[1] = 0x34;
  body[2] = 0;
  body[3] = 1;
  fill(len);
  std::memcpy(body + 4, payload, len);
  qip_icmp6_send(&dest, ICMP6_ECHO_REQUEST, 0, static_cast<int>(len + 4));
}

void solicit(uint16_t id) {
  const qip_ipaddr_t target = ip_of('l', id);
  qip_ipaddr_t dest;
  qip_create_solicited_node(&target, &dest);
  qip_ext_len = 0;
  uint8_t *body = qip_icmp_payload();
  std::memset(body, 0, 4);
  std::memcpy(body + 4, target.u8, 16);
  body[20] = ND6_OPT_SLLAO;
  body[21] = 2;
  std::memcpy(body + 22, qip_lladdr.addr, 8);
  std::memset(body + 30, 0, 6);
  // Solicitations travel with hop limit 255.
  const uint8_t hop_limit = qip_ds6_if.cur_hop_limit;
  qip_ds6_if.cur_hop_limit = ND6_HOP_LIMIT;
  qip_icmp6_send(&dest, ICMP6_NS, 0, 36);
  qip_ds6_if.cur_hop_limit = hop_limit;
}

void command(char *line) {
  char *p = line + 1;
  switch(line[0]) {
  case 'w':
    etimer_set(&wait_timer, static_cast<clock_time_t>(number(&p)));
    waiting = true;
    break;
  case 'n': {
    const auto id = static_cast<uint16_t>(number(&p));
    const qip_ipaddr_t ip = ip_of('l', id);
    const qip_lladdr_t ll = lladdr_of(id);
    qip_ds6_nbr_add(&ip, &ll, 0, NBR_REACHABLE, NBR_TABLE_REASON_UNDEFINED, nullptr);
    break;
  }
  case 'g': {
    const qip_ipaddr_t ip = ip_of('g', own_id());
    qip_ds6_addr_add(&ip, 0, ADDR_MANUAL);
    break;
  }
  case 'r': {
    const qip_ipaddr_t dest = ip_of('g', static_cast<uint16_t>(number(&p)));
    const qip_ipaddr_t via = ip_of('l', static_cast<uint16_t>(number(&p)));
    if(qip_ds6_route_add(&dest, 128, &via) == nullptr) {
      printf("IP;error;route\n");
    }
    break;
  }
  case 'd': {
    const qip_ipaddr_t via = ip_of('l', static_cast<uint16_t>(number(&p)));
    qip_ds6_defrt_add(&via, 0);
    break;
  }
  case 'p': {
    const qip_ipaddr_t dest = parse_addr(&p);
    echo_request(dest, number(&p));
    break;
  }
  case 'u': {
    const qip_ipaddr_t dest = parse_addr(&p);
    const unsigned port = number(&p);
    const unsigned len = number(&p);
    fill(len);
    qip_udp_packet_sendto(sender, payload, static_cast<int>(len), &dest,
                          qip_htons(static_cast<uint16_t>(port)));
    break;
  }
  case 's':
    solicit(static_cast<uint16_t>(number(&p)));
    break;
  default:
    printf("IP;error;command\n");
    break;
  }
}

void queue(const char *line) {
  const size_t n = std::strlen(line) + 1;
  if(script_len + n > sizeof(script)) {
    printf("IP;error;script\n");
    return;
  }
  std::memcpy(&script[script_len], line, n);
  script_len += n;
}

// Runs queued commands until a wait or the end of the queue.
void run_script() {
  while(!waiting && script_pos < script_len) {
    char *line = &script[script_pos];
    script_pos += std::strlen(line) + 1;
    printf("IP;cmd;%s\n", line);
    command(line);
  }
}

void report_udp() {
  const auto *data = static_cast<const uint8_t *>(qip_appdata);
  unsigned sum = 0;
  for(unsigned i = 0; i < qip_len; i++) {
    sum += data[i];
  }
  printf("IP;udp;");
  qip_debug_ipaddr_print(&qip_ip_buf()->srcipaddr);
  printf(";%u;%u;%u;%u\n", qip_ntohs(qip_read_port(qip_udp_buf()->srcport)), qip_len,
         qip_ip_buf()->ttl, sum & 0xffff);
}

void report_icmp(uint8_t type) {
  printf("IP;icmp;%u;%u;", type, qip_icmp_buf()->icode);
  qip_debug_ipaddr_print(&qip_ip_buf()->srcipaddr);
  printf(";%u\n", qip_len);
}

}  // namespace

PROCESS(ipv6_test_process, "IPv6 test");
AUTOSTART_PROCESSES(&ipv6_test_process);

PROCESS_THREAD(ipv6_test_process, ev, data) {
  PROCESS_BEGIN();

  NETSTACK_RADIO.set_value(RADIO_PARAM_CHANNEL, 16);
  qip_icmp6_conns.appstate.p = PROCESS_CURRENT();
  receiver = udp_new(nullptr, 0, nullptr);
  sender = udp_new(nullptr, 0, nullptr);
  receiver->lport = qip_htons(RECV_PORT);
  sender->lport = qip_htons(SEND_PORT);
  printf("IP;ready;%u\n", own_id());

  for(;;) {
    PROCESS_WAIT_EVENT();
    if(ev == serial_line_event_message && data != nullptr) {
      queue(static_cast<const char *>(data));
      run_script();
    } else if(ev == PROCESS_EV_TIMER_EXPIRED && data == &wait_timer) {
      waiting = false;
      run_script();
    } else if(ev == tcpip_event && qip_udp_conn == receiver) {
      report_udp();
    } else if(ev == tcpip_icmp6_event && data != nullptr) {
      report_icmp(*static_cast<const uint8_t *>(data));
    }
  }

  PROCESS_END();
}
