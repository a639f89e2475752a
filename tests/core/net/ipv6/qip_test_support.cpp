/*
 * Builds IPv6 packets byte by byte, captures what the stack sends and logs, and takes the results
 * apart again. build() chains extension headers in front of an upper-layer part and fills in a
 * checksum from ref_sum(), which is separate from the stack's own arithmetic, so an error there
 * cannot hide itself; chksum_ok() applies the same reference to packets coming out. capture()
 * copies outgoing packets into the list behind sent(), while quiet() gathers console text that
 * logs() and console() then consume. Both stores outlive a single test and have to be emptied
 * between tests.
 */
#include "qip_test_support.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/sys/process.h"

namespace qiptest {

qip_ipaddr_t addr(const char *t) {
  qip_ipaddr_t a{};
  EXPECT_EQ(inet_pton(AF_INET6, t, a.u8), 1) << t;
  return a;
}

std::string text(const qip_ipaddr_t &a) {
  char out[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.u8, out, sizeof(out));
  return out;
}

linkaddr_t ll(uint16_t id) {
  linkaddr_t l{};
  // Forming an interface identifier inverts the 0x02 bit of the first byte, which leaves 0 here
  // and makes the link-local address simply fe80::id.
  l.u8[0] = 0x02;
  l.u8[6] = static_cast<uint8_t>(id >> 8);
  l.u8[7] = static_cast<uint8_t>(id);
  return l;
}

qip_lladdr_t qll(uint16_t id) {
  qip_lladdr_t q;
  const linkaddr_t l = ll(id);
  std::memcpy(q.addr, l.u8, 8);
  return q;
}

qip_ipaddr_t lladdr_ip(uint16_t id) {
  qip_ipaddr_t a = addr("fe80::");
  a.u8[14] = static_cast<uint8_t>(id >> 8);
  a.u8[15] = static_cast<uint8_t>(id);
  return a;
}

// Pads with zero bytes to a multiple of eight and derives the length byte, which leaves out the
// first eight bytes. Six option bytes give 8 bytes and length 0; fourteen give 16 and length 1.
static Ext options_header(uint8_t type, Bytes options) {
  Bytes b{0, 0};
  b.insert(b.end(), options.begin(), options.end());
  while(b.size() % 8 != 0) {
    b.push_back(0);  // Pad1
  }
  b[1] = static_cast<uint8_t>(b.size() / 8 - 1);
  return {type, b};
}

Ext hbh(Bytes options) { return options_header(QIP_PROTO_HBHO, std::move(options)); }
Ext desto(Bytes options) { return options_header(QIP_PROTO_DESTO, std::move(options)); }
Ext routing(uint8_t seg_left) { return {QIP_PROTO_ROUTING, {0, 0, 0, seg_left, 0, 0, 0, 0}}; }

// Ones' complement sum of big-endian words, with an odd last byte taken as a high half. Sums can
// be chained through acc only when every part but the last has an even length.
static uint16_t ref_sum(uint32_t acc, const uint8_t *p, size_t n) {
  for(size_t i = 0; i + 1 < n; i += 2) {
    acc += (p[i] << 8) | p[i + 1];
  }
  if(n % 2) {
    acc += p[n - 1] << 8;
  }
  while(acc >> 16) {
    acc = (acc & 0xffff) + (acc >> 16);
  }
  return static_cast<uint16_t>(acc);
}

// Covers the pseudo-header (length, protocol and the 32 address bytes at offset 8) and the bytes
// from off on. The result is not complemented, so a packet with a correct checksum gives 0xffff.
static uint16_t ref_chksum(const Bytes &pkt, size_t off, uint8_t proto) {
  const size_t len = pkt.size() - off;
  uint32_t acc = static_cast<uint32_t>(len + proto);
  acc = ref_sum(acc, &pkt[8], 32);
  return ref_sum(acc, &pkt[off], len);
}

// Offset of the checksum within the upper-layer header; 0 stands for a protocol that has none
// here.
static size_t chksum_field(uint8_t proto) {
  switch(proto) {
  case QIP_PROTO_UDP: return 6;
  case QIP_PROTO_TCP: return 16;
  case QIP_PROTO_ICMP6: return 2;
  default: return 0;
  }
}

Bytes build(const qip_ipaddr_t &src, const qip_ipaddr_t &dst, uint8_t hlim,
            const std::vector<Ext> &exts, uint8_t proto, Bytes upper, bool fix) {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = exts.empty() ? proto : exts[0].type;
  p[7] = hlim;
  std::memcpy(&p[8], src.u8, 16);
  std::memcpy(&p[24], dst.u8, 16);
  for(size_t i = 0; i < exts.size(); i++) {
    Bytes e = exts[i].bytes;
    // Each header names the one behind it, and the last one names the upper layer.
    e[0] = i + 1 < exts.size() ? exts[i + 1].type : proto;
    p.insert(p.end(), e.begin(), e.end());
  }
  const size_t off = p.size();
  p.insert(p.end(), upper.begin(), upper.end());
  // The payload length includes the extension headers.
  const size_t plen = p.size() - 40;
  p[4] = static_cast<uint8_t>(plen >> 8);
  p[5] = static_cast<uint8_t>(plen);
  const size_t field = chksum_field(proto);
  // An upper part too short to hold the field, such as a 12-byte TCP segment, is left as given.
  if(fix && field != 0 && upper.size() >= field + 2) {
    p[off + field] = p[off + field + 1] = 0;
    uint16_t c = static_cast<uint16_t>(~ref_chksum(p, off, proto));
    // A UDP checksum of 0 means that none was computed, so a computed 0 is sent as 0xffff.
    if(proto == QIP_PROTO_UDP && c == 0) {
      c = 0xffff;
    }
    p[off + field] = static_cast<uint8_t>(c >> 8);
    p[off + field + 1] = static_cast<uint8_t>(c);
  }
  return p;
}

Bytes icmp(uint8_t type, uint8_t code, Bytes body) {
  Bytes b{type, code, 0, 0};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes udp(uint16_t sport, uint16_t dport, Bytes payload) {
  // The UDP length includes its own eight-byte header.
  const size_t len = payload.size() + 8;
  Bytes b{static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport),
          static_cast<uint8_t>(dport >> 8), static_cast<uint8_t>(dport),
          static_cast<uint8_t>(len >> 8),   static_cast<uint8_t>(len),
          0,                                0};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags) {
  Bytes b(20, 0);
  b[0] = static_cast<uint8_t>(sport >> 8);
  b[1] = static_cast<uint8_t>(sport);
  b[2] = static_cast<uint8_t>(dport >> 8);
  b[3] = static_cast<uint8_t>(dport);
  for(int i = 0; i < 4; i++) {
    b[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  b[12] = 0x50;
  b[13] = flags;
  b[14] = 0x12;  // window 0x1234
  b[15] = 0x34;
  return b;
}

Bytes filler(size_t n, uint8_t first) {
  Bytes b(n);
  // Values wrap after 255, so long fillers repeat every 256 bytes.
  for(size_t i = 0; i < n; i++) {
    b[i] = static_cast<uint8_t>(first + i);
  }
  return b;
}

// Follows the next-header bytes as long as the two bytes needed for a step are present. The result
// can lie beyond the end of a truncated packet, so callers compare it with the size first.
size_t upper_offset(const Bytes &pkt, uint8_t *proto) {
  uint8_t next = pkt[6];
  size_t off = 40;
  while((next == QIP_PROTO_HBHO || next == QIP_PROTO_DESTO || next == QIP_PROTO_ROUTING) &&
        off + 2 <= pkt.size()) {
    next = pkt[off];
    off += (pkt[off + 1] + 1u) * 8u;
  }
  if(proto != nullptr) {
    *proto = next;
  }
  return off;
}

bool chksum_ok(const Bytes &pkt) {
  uint8_t proto;
  const size_t off = upper_offset(pkt, &proto);
  return off <= pkt.size() && ref_chksum(pkt, off, proto) == 0xffff;
}

std::vector<Frame> &sent() {
  static std::vector<Frame> frames;
  return frames;
}

namespace {

std::string captured;  // console output not yet taken as text or log lines

}  // namespace

// Calls must not be nested, because GoogleTest allows one stdout capture at a time.
void quiet(const std::function<void()> &f) {
  ::testing::internal::CaptureStdout();
  f();
  captured += ::testing::internal::GetCapturedStdout();
}

std::string console() {
  std::string s;
  s.swap(captured);
  return s;
}

// Moves finished lines into a list that grows until the caller clears it; text without a newline
// stays behind for a later call or for console().
std::vector<std::string> &logs() {
  static std::vector<std::string> lines;
  size_t nl;
  while((nl = captured.find('\n')) != std::string::npos) {
    lines.push_back(captured.substr(0, nl));
    captured.erase(0, nl + 1);
  }
  return lines;
}

// A null address means broadcast and leaves the destination all zero. The bytes are copied because
// the stack reuses its buffer.
uint8_t capture(const qip_lladdr_t *lladdr) {
  Frame f{};
  f.broadcast = lladdr == nullptr;
  if(lladdr != nullptr) {
    std::memcpy(f.to.u8, lladdr->addr, 8);
  }
  f.bytes.assign(qip_aligned_buf.u8, qip_aligned_buf.u8 + qip_len);
  sent().push_back(f);
  return 1;
}

// Reads past the end give 0 instead of failing, and get32() inherits this for each half.
uint16_t get16(const Bytes &b, size_t off) {
  return off + 2 <= b.size() ? static_cast<uint16_t>((b[off] << 8) | b[off + 1]) : 0;
}

uint32_t get32(const Bytes &b, size_t off) {
  return (uint32_t{get16(b, off)} << 16) | get16(b, off + 2);
}

qip_ipaddr_t src_of(const Bytes &pkt) {
  qip_ipaddr_t a{};
  if(pkt.size() >= 40) {
    std::memcpy(a.u8, &pkt[8], 16);
  }
  return a;
}

qip_ipaddr_t dst_of(const Bytes &pkt) {
  qip_ipaddr_t a{};
  if(pkt.size() >= 40) {
    std::memcpy(a.u8, &pkt[24], 16);
  }
  return a;
}

}  // namespace qiptest
