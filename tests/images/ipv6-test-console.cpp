// A test image for the IPv6 stack in the simulator: the whole stack from the
// radio up to UDP sockets, driven by console commands, reporting every ICMPv6
// message and UDP datagram it receives in machine-readable lines.
//
// Commands (one per console line; ADDR is an IPv6 address, ID a node id):
//   addr ADDR                  add a global unicast address
//   nbr ADDR ID                put ADDR into the neighbour cache at node ID's link address
//   nbrs                       list the neighbour cache
//   route ADDR LEN NEXTHOP     add a route to ADDR/LEN via the neighbour NEXTHOP
//   listen PORT                open a UDP socket on PORT
//   udp ADDR PORT LEN          send LEN payload bytes from port 8765 to ADDR PORT
//   ping6 ADDR LEN SEQ         send an Echo Request with LEN data bytes
//   ns TARGET                  send a Neighbor Solicitation for TARGET to its
//                              solicited-node group, with our link address
// Output lines:
//   IP6;ready;LINKLOCAL
//   IP6;ok;WHAT | IP6;fail;WHAT;LINE  result of a command
//   NBR;ADDR;ID;STATE ... NBR;end;COUNT
//   ICMP6;recv;TYPE;CODE;SRC;DST;HOPLIMIT;LEN     every ICMPv6 message that arrives
//   PING;reply;SRC;ID;SEQ;LEN;ok|bad              an Echo Reply and whether its data is ours
//   ICMP6;error;TYPE;CODE;INNER_SRC;INNER_DST;INNER_PROTO;INNER_DPORT;QUOTED
//   ND;na;TARGET;FLAGS;ID                         a Neighbor Advertisement (ID of its TLLAO)
//   UDP;recv;SRC;SPORT;DPORT;LEN;HOPLIMIT;ok|bad  a datagram on an open socket
// UDP and echo data follow a fixed pattern so that the receiver can check it.
#include <cstdint>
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
#include "core/net/ipv6/qip.h"
#include "core/net/linkaddr.h"
#include "core/net/netstack.h"
#include "core/net/radio.h"
#include "core/sys/autostart.h"
#include "core/sys/process.h"

namespace {

constexpr uint16_t SEND_PORT = 8765;
constexpr uint16_t ECHO_ID = 0x4242;
constexpr uint8_t ICMP6_NS = 135;
constexpr uint8_t ICMP6_NA = 136;
constexpr uint8_t ND_HOP_LIMIT = 255;
constexpr uint8_t ND_OPT_SLLAO = 1;
constexpr uint8_t ND_OPT_TLLAO = 2;
// IPv6 header, ICMPv6 header, reserved, target, source link-layer address option.
constexpr uint16_t NS_LEN = 40 + 4 + 4 + 16 + 16;

struct qip_udp_conn *sender;

uint8_t pattern(unsigned i) { return static_cast<uint8_t>(i * 7 + 3); }

bool pattern_ok(const uint8_t *data, unsigned len)
{
    for (unsigned i = 0; i < len; ++i) {
        if (data[i] != pattern(i)) {
            return false;
        }
    }
    return true;
}

uint16_t id_of(const uint8_t *lladdr) { return static_cast<uint16_t>(lladdr[6] << 8 | lladdr[7]); }

void lladdr_of(uint16_t id, qip_lladdr_t *out)
{
    std::memcpy(out->addr, linkaddr_node_addr.u8, sizeof out->addr);
    out->addr[6] = static_cast<uint8_t>(id >> 8);
    out->addr[7] = static_cast<uint8_t>(id);
}

int hexval(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads a textual IPv6 address (groups of hex digits, at most one "::") up to
// the next blank; returns the position after it, or null if it is not one.
const char *parse_ipaddr(const char *s, qip_ipaddr_t *out)
{
    while (*s == ' ') {
        ++s;
    }
    uint16_t head[8] = {}, tail[8] = {};
    int nhead = 0, ntail = 0;
    bool gap = false;
    if (s[0] == ':' && s[1] == ':') {
        gap = true;
        s += 2;
    }
    while (*s != '\0' && *s != ' ') {
        unsigned v = 0;
        int digits = 0;
        for (int d; digits < 4 && (d = hexval(*s)) >= 0; ++s, ++digits) {
            v = v << 4 | static_cast<unsigned>(d);
        }
        if (digits == 0 || nhead + ntail == 8) {
            return nullptr;
        }
        (gap ? tail[ntail++] : head[nhead++]) = static_cast<uint16_t>(v);
        if (*s == ':') {
            ++s;
            if (*s == ':') {
                if (gap) {
                    return nullptr;
                }
                gap = true;
                ++s;
            } else if (*s == '\0' || *s == ' ') {
                return nullptr;
            }
        }
    }
    if (gap ? nhead + ntail > 7 : nhead != 8) {
        return nullptr;
    }
    std::memset(out->u8, 0, sizeof out->u8);
    for (int i = 0; i < nhead; ++i) {
        qip_write16(&out->u8[2 * i], head[i]);
    }
    for (int i = 0; i < ntail; ++i) {
        qip_write16(&out->u8[2 * (8 - ntail + i)], tail[i]);
    }
    return s;
}

const char *parse_uint(const char *s, unsigned long *out)
{
    char *end = nullptr;
    *out = strtoul(s, &end, 10);
    return end == s ? nullptr : end;
}

void print_addr(const qip_ipaddr_t *a) { qip_debug_ipaddr_print(a); }

// The command line being run, shown again when it fails.
const char *current_line = "";

void result(bool ok, const char *what)
{
    if (ok) {
        printf("IP6;ok;%s\n", what);
    } else {
        printf("IP6;fail;%s;%s\n", what, current_line);
    }
}

void cmd_addr(const char *args)
{
    qip_ipaddr_t a;
    result(parse_ipaddr(args, &a) && qip_ds6_addr_add(&a, 0, ADDR_MANUAL) != nullptr, "addr");
}

void cmd_nbr(const char *args)
{
    qip_ipaddr_t a;
    unsigned long id = 0;
    const char *s = parse_ipaddr(args, &a);
    if (s == nullptr || parse_uint(s, &id) == nullptr || id > 0xFFFF) {
        result(false, "nbr");
        return;
    }
    qip_lladdr_t ll;
    lladdr_of(static_cast<uint16_t>(id), &ll);
    result(qip_ds6_nbr_add(&a, &ll, 0, NBR_REACHABLE, NBR_TABLE_REASON_UNDEFINED, nullptr) != nullptr,
           "nbr");
}

void cmd_nbrs()
{
    int count = 0;
    for (auto *n = static_cast<qip_ds6_nbr_t *>(nbr_table_head(ds6_neighbors)); n != nullptr;
         n = static_cast<qip_ds6_nbr_t *>(nbr_table_next(ds6_neighbors, n))) {
        printf("NBR;");
        print_addr(&n->ipaddr);
        printf(";%u;%u\n", id_of(qip_ds6_nbr_get_ll(n)->addr), n->state);
        ++count;
    }
    printf("NBR;end;%d\n", count);
}

void cmd_route(const char *args)
{
    qip_ipaddr_t dest, via;
    unsigned long len = 0;
    const char *s = parse_ipaddr(args, &dest);
    s = s ? parse_uint(s, &len) : nullptr;
    s = s ? parse_ipaddr(s, &via) : nullptr;
    result(s != nullptr && len <= 128 &&
               qip_ds6_route_add(&dest, static_cast<uint8_t>(len), &via) != nullptr,
           "route");
}

void cmd_listen(const char *args)
{
    unsigned long port = 0;
    struct qip_udp_conn *c = nullptr;
    if (parse_uint(args, &port) != nullptr && port > 0 && port <= 0xFFFF) {
        c = udp_new(nullptr, 0, nullptr);
    }
    if (c != nullptr) {
        c->lport = qip_htons(static_cast<uint16_t>(port));
    }
    result(c != nullptr, "listen");
}

void cmd_udp(const char *args)
{
    static uint8_t data[QIP_UDP_MAX_PAYLOAD];
    qip_ipaddr_t to;
    unsigned long port = 0, len = 0;
    const char *s = parse_ipaddr(args, &to);
    s = s ? parse_uint(s, &port) : nullptr;
    s = s ? parse_uint(s, &len) : nullptr;
    if (s == nullptr || sender == nullptr || port > 0xFFFF || len > sizeof data) {
        result(false, "udp");
        return;
    }
    for (unsigned i = 0; i < len; ++i) {
        data[i] = pattern(i);
    }
    qip_udp_packet_sendto(sender, data, static_cast<int>(len), &to,
                          qip_htons(static_cast<uint16_t>(port)));
    result(true, "udp");
}

void cmd_ping6(const char *args)
{
    qip_ipaddr_t to;
    unsigned long len = 0, seq = 0;
    const char *s = parse_ipaddr(args, &to);
    s = s ? parse_uint(s, &len) : nullptr;
    s = s ? parse_uint(s, &seq) : nullptr;
    if (s == nullptr || len > QIP_LINK_MTU - QIP_IPICMPH_LEN - 4 || seq > 0xFFFF) {
        result(false, "ping6");
        return;
    }
    // Body: identifier, sequence number, data.
    qip_ext_len = 0;
    uint8_t *body = qip_icmp_payload();
    qip_write16(body, ECHO_ID);
    qip_write16(body + 2, static_cast<uint16_t>(seq));
    for (unsigned i = 0; i < len; ++i) {
        body[4 + i] = pattern(i);
    }
    qip_icmp6_send(&to, ICMP6_ECHO_REQUEST, 0, static_cast<int>(len + 4));
    result(true, "ping6");
}

// RFC 4861 4.3: from our link-local address to the target's solicited-node
// group, hop limit 255, with a source link-layer address option.
void cmd_ns(const char *args)
{
    qip_ipaddr_t target;
    const qip_ds6_addr_t *ll = qip_ds6_get_link_local(ADDR_PREFERRED);
    if (parse_ipaddr(args, &target) == nullptr || ll == nullptr) {
        result(false, "ns");
        return;
    }
    uint8_t *b = qip_aligned_buf.u8;
    std::memset(b, 0, NS_LEN);
    b[0] = 0x60;
    qip_ip_hdr *ip = qip_ip_buf();
    ip->proto = QIP_PROTO_ICMP6;
    ip->ttl = ND_HOP_LIMIT;
    qip_ipaddr_copy(&ip->srcipaddr, &ll->ipaddr);
    qip_create_solicited_node(&target, &ip->destipaddr);
    qip_set_ip_payload_len(NS_LEN - QIP_IPH_LEN);
    b[40] = ICMP6_NS;
    std::memcpy(&b[48], target.u8, 16);
    b[64] = ND_OPT_SLLAO;
    b[65] = 2;  // 16 bytes: the 8-byte address and 6 bytes of padding
    std::memcpy(&b[66], qip_lladdr.addr, sizeof qip_lladdr.addr);
    qip_ext_len = 0;
    qip_len = NS_LEN;
    qip_write_chksum(&b[42], qip_icmp6chksum());
    tcpip_ipv6_output();
    result(true, "ns");
}

void command(const char *line)
{
    struct Command {
        const char *name;
        void (*run)(const char *args);
    };
    static const Command commands[] = {
        {"addr", cmd_addr},   {"nbrs", [](const char *) { cmd_nbrs(); }},
        {"nbr", cmd_nbr},     {"route", cmd_route},
        {"listen", cmd_listen}, {"udp", cmd_udp},
        {"ping6", cmd_ping6}, {"ns", cmd_ns},
    };
    current_line = line;
    for (const auto &c : commands) {
        const size_t n = strlen(c.name);
        if (strncmp(line, c.name, n) == 0 && (line[n] == ' ' || line[n] == '\0')) {
            c.run(line + n);
            return;
        }
    }
    result(false, "command");
}

// An ICMPv6 message in the buffer, before the stack handles it.
void icmp6_received()
{
    const qip_ip_hdr *ip = qip_ip_buf();
    const qip_icmp_hdr *icmp = qip_icmp_buf();
    const uint8_t *body = qip_icmp_payload();
    const unsigned body_len = qip_len - QIP_IPICMPH_LEN - qip_ext_len;
    printf("ICMP6;recv;%u;%u;", icmp->type, icmp->icode);
    print_addr(&ip->srcipaddr);
    printf(";");
    print_addr(&ip->destipaddr);
    printf(";%u;%u\n", ip->ttl, qip_len);

    if (icmp->type == ICMP6_ECHO_REPLY && body_len >= 4) {
        printf("PING;reply;");
        print_addr(&ip->srcipaddr);
        printf(";%u;%u;%u;%s\n", qip_read16(body), qip_read16(body + 2), body_len - 4,
               qip_read16(body) == ECHO_ID && pattern_ok(body + 4, body_len - 4) ? "ok" : "bad");
    } else if (icmp->type < 128 && body_len >= 4 + QIP_IPUDPH_LEN) {
        // An error: the parameter, then the packet it is about.
        const auto *inner = reinterpret_cast<const qip_ip_hdr *>(body + 4);
        printf("ICMP6;error;%u;%u;", icmp->type, icmp->icode);
        print_addr(&inner->srcipaddr);
        printf(";");
        print_addr(&inner->destipaddr);
        printf(";%u;%u;%u\n", inner->proto, qip_read16(body + 4 + QIP_IPH_LEN + 2), body_len - 4);
    } else if (icmp->type == ICMP6_NA && body_len >= 20) {
        const qip_ipaddr_t *target = reinterpret_cast<const qip_ipaddr_t *>(body + 4);
        unsigned id = 0;
        if (body_len >= 20 + 10 && body[20] == ND_OPT_TLLAO && body[21] == 2) {
            id = id_of(body + 22);
        }
        printf("ND;na;");
        print_addr(target);
        printf(";0x%02x;%u\n", body[0], id);
    }
}

// A datagram delivered to one of our sockets; the headers are still in place.
void udp_received()
{
    const qip_ip_hdr *ip = qip_ip_buf();
    const qip_udp_hdr *udp = qip_udp_buf();
    printf("UDP;recv;");
    print_addr(&ip->srcipaddr);
    printf(";%u;%u;%u;%u;%s\n", qip_read16(udp->srcport), qip_read16(udp->destport), qip_len,
           ip->ttl, pattern_ok(static_cast<const uint8_t *>(qip_appdata), qip_len) ? "ok" : "bad");
}

}  // namespace

PROCESS(ipv6_test_process, "IPv6 test");
AUTOSTART_PROCESSES(&ipv6_test_process);

PROCESS_THREAD(ipv6_test_process, ev, data)
{
    PROCESS_BEGIN();

    NETSTACK_RADIO.set_value(RADIO_PARAM_CHANNEL, 16);
    sender = udp_new(nullptr, 0, nullptr);
    if (sender != nullptr) {
        sender->lport = qip_htons(SEND_PORT);
    }
    // Every ICMPv6 message that arrives is shown to this process first.
    qip_icmp6_conns.appstate.p = &ipv6_test_process;
    printf("IP6;ready;");
    print_addr(&qip_ds6_get_link_local(ADDR_PREFERRED)->ipaddr);
    printf("\n");

    for (;;) {
        PROCESS_WAIT_EVENT();
        if (ev == serial_line_event_message && data != nullptr) {
            command(static_cast<const char *>(data));
        } else if (ev == tcpip_icmp6_event) {
            icmp6_received();
        } else if (ev == tcpip_event) {
            udp_received();
        }
    }

    PROCESS_END();
}
