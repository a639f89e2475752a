// Interface data: addresses, groups, prefixes, source selection and the
// periodic ageing of addresses and default routers.
#include "core/net/ipv6/qip-ds6.h"

#include <cstddef>

#include "core/lib/random.h"
#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6-route.h"

// Holds the interface's addresses, groups and prefixes in fixed arrays, where a slot is in use
// while isused is set. Additions share one search that reports a match, a free slot or a full
// list, so a duplicate is refused, not stored twice. qip_ds6_init must come first: it clears the
// arrays, sets up the neighbour cache and the routes, and starts the timer whose expiries
// qip_ds6_periodic serves. The preferred addresses are the candidates when a source is chosen for
// an outgoing packet.
qip_ds6_netif_t qip_ds6_if;
qip_ds6_prefix_t qip_ds6_prefix_list[QIP_DS6_PREFIX_NB];
struct etimer qip_ds6_timer_periodic;

namespace {

constexpr uint32_t BASE_REACHABLE_TIME_MS = 30000;
constexpr uint32_t RETRANS_TIMER_MS = 1000;
constexpr uint8_t DEFAULT_HOP_LIMIT = 64;
constexpr uint8_t FULL_ADDRESS_BITS = 128;

// The generic search over one of the typed lists.
template <typename T, size_t N>
uint8_t list_loop(T (&list)[N], const qip_ipaddr_t *ipaddr, uint8_t len, T **out) {
  // The search takes the list size and counts slots as uint8_t.
  static_assert(N <= UINT8_MAX);
  qip_ds6_element_t *element;
  // The cast relies on each record type starting with the same two members as qip_ds6_element_t;
  // sizeof(T) gives the step to the next record.
  const uint8_t r = qip_ds6_list_loop(reinterpret_cast<qip_ds6_element_t *>(list), N, sizeof(T),
                                      ipaddr, len, &element);
  // Back from the common head to the typed record, by position.
  *out = element == nullptr ? nullptr
                            : &list[(reinterpret_cast<uint8_t *>(element) -
                                     reinterpret_cast<uint8_t *>(list)) /
                                    sizeof(T)];
  return r;
}

// Number of leading bits two addresses share.
uint8_t matching_prefix_len(const qip_ipaddr_t *a, const qip_ipaddr_t *b) {
  // Equal bytes add 8 each, and the first differing byte adds its equal leading bits. For 0x20 and
  // 0x28 the XOR is 0x08, which takes four shifts to reach the top bit, so 4 is added. Identical
  // addresses give 128.
  uint8_t len = 0;
  for(int i = 0; i < 16; i++) {
    if(a->u8[i] == b->u8[i]) {
      len = static_cast<uint8_t>(len + 8);
      continue;
    }
    uint8_t x = static_cast<uint8_t>(a->u8[i] ^ b->u8[i]);
    // Ends because x is not zero: this point is reached only when the two bytes differ.
    while((x & 0x80) == 0) {
      len++;
      x = static_cast<uint8_t>(x << 1);
    }
    break;
  }
  return len;
}

}  // namespace

uint8_t qip_ds6_list_loop(qip_ds6_element_t *list, uint8_t size, uint16_t elementsize,
                          const qip_ipaddr_t *ipaddr, uint8_t ipaddrlen,
                          qip_ds6_element_t **out_element) {
  *out_element = nullptr;
  uint8_t *record = reinterpret_cast<uint8_t *>(list);
  for(uint8_t i = 0; i < size; i++, record += elementsize) {
    auto *element = reinterpret_cast<qip_ds6_element_t *>(record);
    if(element->isused) {
      // Only the first ipaddrlen bits count: 128 asks for one exact address, 64 for anything under
      // the same /64. A match returns at once and replaces a free slot noted earlier.
      if(qip_ipaddr_prefixcmp(&element->ipaddr, ipaddr, ipaddrlen)) {
        *out_element = element;
        return FOUND;
      }
    } else {
      // A new entry takes the last free slot.
      *out_element = element;
    }
  }
  return *out_element != nullptr ? FREESPACE : NOSPACE;
}

void qip_ds6_init() {
  qip_ds6_neighbors_init();
  qip_ds6_route_init();

  for(auto &p : qip_ds6_prefix_list) {
    p = qip_ds6_prefix_t{};
  }
  qip_ds6_if = qip_ds6_netif_t{};
  qip_ds6_if.cur_hop_limit = DEFAULT_HOP_LIMIT;
  qip_ds6_if.link_mtu = QIP_LINK_MTU;
  qip_ds6_if.base_reachable_time = BASE_REACHABLE_TIME_MS;
  // Needs base_reachable_time, so it has to follow that assignment.
  qip_ds6_if.reachable_time = qip_ds6_compute_reachable_time();
  qip_ds6_if.retrans_timer = RETRANS_TIMER_MS;
  qip_ds6_if.maxdadns = 0;

  qip_ipaddr_t addr;
  qip_create_linklocal_prefix(&addr);
  // addr serves twice: first as the bare /64 prefix, then, once its low 8 bytes are filled from
  // the link-layer address, as the node's own link-local address.
  qip_ds6_prefix_add(&addr, 64, 0, 0, 0, 0);
  qip_ds6_set_addr_iid(&addr, &qip_lladdr);
  qip_ds6_addr_add(&addr, 0, ADDR_AUTOCONF);

  qip_create_linklocal_allnodes_mcast(&addr);
  qip_ds6_maddr_add(&addr);
  qip_create_linklocal_allrouters_mcast(&addr);
  qip_ds6_maddr_add(&addr);

  etimer_set(&qip_ds6_timer_periodic, QIP_DS6_PERIOD);
}

// Removing an address only clears its isused flag, so the loop may go on over the array.
void qip_ds6_periodic() {
  for(auto &a : qip_ds6_if.addr_list) {
    if(a.isused && !a.isinfinite && stimer_expired(&a.vlifetime)) {
      qip_ds6_addr_rm(&a);
    }
  }
  qip_ds6_defrt_periodic();
  // The timer fires once per setting; without this the ageing would stop after the first round.
  etimer_reset(&qip_ds6_timer_periodic);
}

qip_ds6_prefix_t *qip_ds6_prefix_add(const qip_ipaddr_t *ipaddr, uint8_t ipaddrlen,
                                     uint8_t advertise, uint8_t flags, unsigned long vtime,
                                     unsigned long ptime) {
  qip_ds6_prefix_t *p;
  // The comparison uses the new prefix's length, so a /48 is refused when a /64 inside it is
  // already stored. A full list gives null as well.
  if(list_loop(qip_ds6_prefix_list, ipaddr, ipaddrlen, &p) != FREESPACE) {
    return nullptr;
  }
  p->isused = 1;
  qip_ipaddr_copy(&p->ipaddr, ipaddr);
  p->length = ipaddrlen;
  p->advertise = advertise;
  p->vlifetime = static_cast<uint32_t>(vtime);
  p->plifetime = static_cast<uint32_t>(ptime);
  p->l_a_reserved = flags;
  return p;
}

// Each prefix is compared over its own length. The link-local prefix added by qip_ds6_init makes
// link-local destinations count as on-link.
int qip_ds6_is_addr_onlink(const qip_ipaddr_t *ipaddr) {
  for(const auto &p : qip_ds6_prefix_list) {
    if(p.isused && qip_ipaddr_prefixcmp(&p.ipaddr, ipaddr, p.length)) {
      return 1;
    }
  }
  return 0;
}

// A vlifetime of 0 means the address does not expire. Returns null if the address exists already
// or no slot is free; an existing address is left unchanged, its lifetime included.
qip_ds6_addr_t *qip_ds6_addr_add(const qip_ipaddr_t *ipaddr, unsigned long vlifetime, uint8_t type) {
  qip_ds6_addr_t *a;
  if(list_loop(qip_ds6_if.addr_list, ipaddr, FULL_ADDRESS_BITS, &a) != FREESPACE) {
    return nullptr;
  }
  a->isused = 1;
  qip_ipaddr_copy(&a->ipaddr, ipaddr);
  a->type = type;
  if(vlifetime != 0) {
    a->isinfinite = 0;
    stimer_set(&a->vlifetime, vlifetime);
  } else {
    a->isinfinite = 1;
  }
  // The address is usable at once; no tentative phase comes before this.
  a->state = ADDR_PREFERRED;
  qip_ipaddr_t snaddr;
  qip_create_solicited_node(ipaddr, &snaddr);
  qip_ds6_maddr_add(&snaddr);
  return a;
}

void qip_ds6_addr_rm(qip_ds6_addr_t *addr) {
  if(addr == nullptr) {
    return;
  }
  qip_ipaddr_t snaddr;
  qip_create_solicited_node(&addr->ipaddr, &snaddr);
  qip_ds6_maddr_rm(qip_ds6_maddr_lookup(&snaddr));
  addr->isused = 0;
}

qip_ds6_addr_t *qip_ds6_addr_lookup(const qip_ipaddr_t *ipaddr) {
  qip_ds6_addr_t *a;
  return list_loop(qip_ds6_if.addr_list, ipaddr, FULL_ADDRESS_BITS, &a) == FOUND ? a : nullptr;
}

// Returns the first link-local address in the given state; -1 accepts any state.
qip_ds6_addr_t *qip_ds6_get_link_local(int8_t state) {
  for(auto &a : qip_ds6_if.addr_list) {
    if(a.isused && (state == -1 || a.state == state) && qip_is_addr_linklocal(&a.ipaddr)) {
      return &a;
    }
  }
  return nullptr;
}

qip_ds6_maddr_t *qip_ds6_maddr_add(const qip_ipaddr_t *ipaddr) {
  qip_ds6_maddr_t *m;
  if(list_loop(qip_ds6_if.maddr_list, ipaddr, FULL_ADDRESS_BITS, &m) != FREESPACE) {
    return nullptr;
  }
  m->isused = 1;
  qip_ipaddr_copy(&m->ipaddr, ipaddr);
  return m;
}

// Accepts null, so the result of a failed lookup can be passed straight in, as qip_ds6_addr_rm
// does.
void qip_ds6_maddr_rm(qip_ds6_maddr_t *maddr) {
  if(maddr != nullptr) {
    maddr->isused = 0;
  }
}

qip_ds6_maddr_t *qip_ds6_maddr_lookup(const qip_ipaddr_t *ipaddr) {
  qip_ds6_maddr_t *m;
  return list_loop(qip_ds6_if.maddr_list, ipaddr, FULL_ADDRESS_BITS, &m) == FOUND ? m : nullptr;
}

void qip_ds6_set_addr_iid(qip_ipaddr_t *ipaddr, const qip_lladdr_t *lladdr) {
  std::memcpy(&ipaddr->u8[8], lladdr->addr, 8);
  // A link-layer address starting with 0x00 gives an identifier starting with 0x02, and the
  // reverse.
  ipaddr->u8[8] ^= 0x02;
}

// Link-local and multicast destinations get the preferred link-local address. Others get the
// preferred non-link-local address sharing the most leading bits with dst; since best starts at 0
// and ties count, even one with no common bits is taken. With no candidate, src becomes the
// unspecified address.
void qip_ds6_select_src(qip_ipaddr_t *src, const qip_ipaddr_t *dst) {
  const qip_ds6_addr_t *match = nullptr;
  if(qip_is_addr_linklocal(dst) || qip_is_addr_mcast(dst)) {
    match = qip_ds6_get_link_local(ADDR_PREFERRED);
  } else {
    uint8_t best = 0;
    for(const auto &a : qip_ds6_if.addr_list) {
      if(a.isused && a.state == ADDR_PREFERRED && !qip_is_addr_linklocal(&a.ipaddr)) {
        const uint8_t n = matching_prefix_len(dst, &a.ipaddr);
        // Among equal matches the later address wins.
        if(n >= best) {
          best = n;
          match = &a;
        }
      }
    }
  }
  if(match != nullptr) {
    qip_ipaddr_copy(src, &match->ipaddr);
  } else {
    qip_create_unspecified(src);
  }
}

uint32_t qip_ds6_compute_reachable_time() {
  const uint32_t base = qip_ds6_if.base_reachable_time;
  // Also keeps the modulo below from dividing by zero.
  if(base == 0) {
    return 0;
  }
  const uint32_t r1 = random_rand();
  const uint32_t r2 = random_rand();
  // Spreads the result from half the base to just under one and a half times it: 15000 to 44999
  // for 30000. With r1 = 1 and r2 = 40000 the sum 40256 leaves 10256, giving 25256.
  return base / 2 + (((r1 << 8) & 0xffff) + r2) % base;
}
