// Answers Neighbor Solicitations for the node's own addresses and learns the
// sender's link-layer address from them. Nothing is ever solicited.
#include "core/net/ipv6/qip-nd6.h"

#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/ipv6/qip-icmp6.h"

namespace {

constexpr uint16_t ND6_NS_BODY_LEN = sizeof(qip_nd6_ns);
constexpr uint16_t ND6_NA_LEN = QIP_IPICMPH_LEN + sizeof(qip_nd6_na) + 16;  // 80
constexpr uint8_t ND6_OPT_LLAO_LEN = 16;  // type, length, 8 address bytes, 6 padding bytes
constexpr uint8_t ND6_OPT_HDR_LEN = 2;

// Offset of the option being examined, from the start of the message body. Wider
// than a byte so that a long option list cannot wrap it round to earlier bytes.
uint16_t nd6_opt_offset;
const uint8_t *nd6_opt_llao;
qip_ds6_nbr_t *nbr;
qip_ds6_addr_t *addr;

void discard() {
  qip_len = 0;
  qip_ext_len = 0;
}

// Learns the sender's link-layer address; false when the message must be discarded.
bool source_lladdr_option(const uint8_t *opt, unsigned optlen) {
  qip_ip_hdr *ip = qip_ip_buf();
  nd6_opt_llao = opt;
  // No option is allowed in a duplicate-address probe.
  if(qip_is_addr_unspecified(&ip->srcipaddr)) {
    return false;
  }
  if(optlen < ND6_OPT_HDR_LEN + sizeof(qip_lladdr_t)) {
    return false;
  }
  qip_lladdr_t lladdr;
  std::memcpy(lladdr.addr, opt + ND6_OPT_HDR_LEN, sizeof(lladdr.addr));
  nbr = qip_ds6_nbr_lookup(&ip->srcipaddr);
  if(nbr == nullptr) {
    qip_ds6_nbr_add(&ip->srcipaddr, &lladdr, 0, NBR_STALE, NBR_TABLE_REASON_IPV6_ND, nullptr);
    return true;
  }
  const qip_lladdr_t *known = qip_ds6_nbr_get_ll(nbr);
  if(known == nullptr) {
    return false;
  }
  if(std::memcmp(known->addr, lladdr.addr, sizeof(lladdr.addr)) != 0) {
    const qip_lladdr_t old = *known;
    if(!nbr_table_update_lladdr(qip_lladdr_as_linkaddr(&old), qip_lladdr_as_linkaddr(&lladdr), 1)) {
      return false;
    }
    nbr->state = NBR_STALE;
  } else if(nbr->state == NBR_INCOMPLETE) {
    nbr->state = NBR_STALE;
  }
  return true;
}

void ns_input() {
  qip_ip_hdr *ip = qip_ip_buf();
  const unsigned body = QIP_IPICMPH_LEN + qip_ext_len;
  if(qip_len < body + ND6_NS_BODY_LEN) {
    discard();
    return;
  }
  auto *ns = reinterpret_cast<qip_nd6_ns *>(&qip_aligned_buf.u8[body]);
  if(ip->ttl != ND6_HOP_LIMIT || qip_is_addr_mcast(&ns->tgtipaddr) || qip_icmp_buf()->icode != 0) {
    discard();
    return;
  }

  nd6_opt_llao = nullptr;
  nd6_opt_offset = ND6_NS_BODY_LEN;
  while(body + nd6_opt_offset < qip_len) {
    const unsigned pos = body + nd6_opt_offset;
    const uint8_t *opt = &qip_aligned_buf.u8[pos];
    if(pos + ND6_OPT_HDR_LEN > qip_len) {
      discard();
      return;
    }
    const auto *hdr = reinterpret_cast<const qip_nd6_opt_hdr *>(opt);
    const unsigned optlen = hdr->len * 8u;
    if(optlen == 0 || pos + optlen > qip_len) {
      discard();
      return;
    }
    if(hdr->type == ND6_OPT_SLLAO && !source_lladdr_option(opt, optlen)) {
      discard();
      return;
    }
    nd6_opt_offset = static_cast<uint16_t>(nd6_opt_offset + optlen);
  }

  addr = qip_ds6_addr_lookup(&ns->tgtipaddr);
  if(addr == nullptr) {
    discard();
    return;
  }
  // The node never defends its addresses, and does not answer itself.
  if(qip_is_addr_unspecified(&ip->srcipaddr) || qip_ds6_addr_lookup(&ip->srcipaddr) != nullptr) {
    discard();
    return;
  }
  if(!qip_is_addr_solicited_node(&ip->destipaddr) &&
     qip_ds6_addr_lookup(&ip->destipaddr) != addr) {
    discard();
    return;
  }

  // The advertisement, built in place.
  qip_ipaddr_copy(&ip->destipaddr, &ip->srcipaddr);
  qip_ipaddr_copy(&ip->srcipaddr, &addr->ipaddr);
  qip_ext_len = 0;
  ip->vtc = 0x60;
  ip->tcflow = 0;
  ip->flow[0] = 0;
  ip->flow[1] = 0;
  qip_set_ip_payload_len(ND6_NA_LEN - QIP_IPH_LEN);
  ip->proto = QIP_PROTO_ICMP6;
  ip->ttl = ND6_HOP_LIMIT;
  qip_icmp_hdr *icmp = qip_icmp_buf();
  icmp->type = ICMP6_NA;
  icmp->icode = 0;
  auto *na = reinterpret_cast<qip_nd6_na *>(qip_icmp_payload());
  na->flagsreserved = ND6_NA_FLAG_ROUTER | ND6_NA_FLAG_SOLICITED | ND6_NA_FLAG_OVERRIDE;
  std::memset(na->reserved, 0, sizeof(na->reserved));
  qip_ipaddr_copy(&na->tgtipaddr, &addr->ipaddr);
  uint8_t *tllao = &qip_aligned_buf.u8[QIP_IPICMPH_LEN + sizeof(qip_nd6_na)];
  tllao[0] = ND6_OPT_TLLAO;
  tllao[1] = ND6_OPT_LLAO_LEN / 8;
  std::memcpy(&tllao[2], qip_lladdr.addr, sizeof(qip_lladdr.addr));
  std::memset(&tllao[2 + sizeof(qip_lladdr.addr)], 0, ND6_OPT_LLAO_LEN - 2 - sizeof(qip_lladdr.addr));
  std::memset(icmp->icmpchksum, 0, 2);
  qip_len = ND6_NA_LEN;
  qip_write_chksum(icmp->icmpchksum, qip_icmp6chksum());
}

qip_icmp6_input_handler_t ns_input_handler = {
    .next = nullptr, .type = ICMP6_NS, .icode = QIP_ICMP6_HANDLER_CODE_ANY, .handler = &ns_input};

}  // namespace

void qip_nd6_init() { qip_icmp6_register_input_handler(&ns_input_handler); }
