/*
 * Turns IP packets into structs and back. Parse checks the IP header, steps over IPv6 extension
 * headers and hands what the IP length covers to ParseTransport, which fills in the TCP, UDP or
 * ICMP header and points the payload into the input. The builders size the buffer, write the IP
 * header and the transport part, and set the transport checksum last, since it covers the payload
 * too. No state is kept between calls.
 */
#include "lib/netstack/packet.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace lib::netstack {

namespace {

using common::Fail;
using common::IP;
using common::Result;

// Reading byte by byte gives network order on any machine and needs no alignment. Callers check
// the range first.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

constexpr size_t kIPv4Header = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTcpHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr size_t kIcmpHeader = 8;

// Walks the list by kind and length; of repeated options the last wins. An mss, scale or
// permission of unexpected length is skipped like an unknown kind, but a malformed SACK option
// fails the packet.
Result<void> ParseTcpOptions(std::span<const uint8_t> o, TcpOptions& out) {
  size_t i = 0;
  while (i < o.size()) {
    uint8_t kind = o[i];
    if (kind == 0) break;  // end of list
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= o.size()) return Fail("tcp: truncated option");
    uint8_t len = o[i + 1];
    // The length counts the kind and length bytes, so it is at least 2; a length of 0 would leave
    // i in place and loop forever.
    if (len < 2 || i + len > o.size()) return Fail("tcp: bad option length");
    const uint8_t* v = o.data() + i + 2;
    if (kind == 2 && len == 4) out.mss = Get16(v);
    if (kind == 3 && len == 3) out.window_scale = v[0];
    if (kind == 4 && len == 2) out.sack_permitted = true;
    if (kind == 5) {
      if (len < 10 || (len - 2) % 8 != 0) return Fail("tcp: bad SACK option length");
      // The caller passes at most 40 bytes, so the longest option accepted here is 34, and (34 -
      // 2) / 8 = 4 blocks just fill the array.
      out.sack_blocks = static_cast<uint8_t>((len - 2) / 8);  // at most 4 fit in 40 bytes
      for (size_t b = 0; b < out.sack_blocks; ++b) out.sack[b] = {Get32(v + 8 * b), Get32(v + 8 * b + 4)};
    }
    i += len;
  }
  return {};
}

// Needs p.src, p.dst and p.protocol set, and body cut to the IP payload, because its size enters
// the pseudo-header sum.
Result<void> ParseTransport(Packet& p, std::span<const uint8_t> body, bool verify) {
  switch (p.protocol) {
    case kProtoTCP: {
      if (body.size() < kTcpHeader) return Fail("tcp: short header");
      // The high four bits count 4-byte words: 5 gives 20 bytes and 15 gives 60, so options take
      // at most 40.
      size_t off = static_cast<size_t>(body[12] >> 4) * 4;
      if (off < kTcpHeader || off > body.size()) return Fail("tcp: bad data offset");
      // An intact segment summed with its stored checksum gives 0xffff, which FoldChecksum turns
      // into 0.
      if (verify &&
          FoldChecksum(SumBytes(body, PseudoHeaderSum(p.src, p.dst, kProtoTCP, body.size()))) != 0) {
        return Fail("tcp: bad checksum");
      }
      TcpHeader h;
      h.src_port = Get16(&body[0]);
      h.dst_port = Get16(&body[2]);
      h.seq = Get32(&body[4]);
      h.ack = Get32(&body[8]);
      h.flags = body[13] & 0x3f;
      h.window = Get16(&body[14]);
      if (auto r = ParseTcpOptions(body.subspan(kTcpHeader, off - kTcpHeader), h.options); !r) {
        return Fail(r.error());
      }
      p.tcp = h;
      p.payload = body.subspan(off);
      return {};
    }
    case kProtoUDP: {
      if (body.size() < kUdpHeader) return Fail("udp: short header");
      size_t len = Get16(&body[4]);
      if (len < kUdpHeader || len > body.size()) return Fail("udp: bad length");
      // Bytes past the UDP length are cut off before the sum, so they reach neither the checksum
      // nor the payload.
      body = body.first(len);
      uint16_t sum = Get16(&body[6]);
      // A zero checksum means none, allowed over IPv4 only.
      if (verify && (sum != 0 || p.dst.Is6())) {
        if (FoldChecksum(SumBytes(body, PseudoHeaderSum(p.src, p.dst, kProtoUDP, len))) != 0) {
          return Fail("udp: bad checksum");
        }
      }
      p.udp = UdpHeader{Get16(&body[0]), Get16(&body[2])};
      p.payload = body.subspan(kUdpHeader);
      return {};
    }
    case kProtoICMP:
    case kProtoICMPv6: {
      if ((p.protocol == kProtoICMP) != p.src.Is4()) return Fail("icmp: wrong family");
      if (body.size() < kIcmpHeader) return Fail("icmp: short header");
      uint32_t pseudo =
          p.protocol == kProtoICMPv6 ? PseudoHeaderSum(p.src, p.dst, kProtoICMPv6, body.size()) : 0;
      if (verify && FoldChecksum(SumBytes(body, pseudo)) != 0) return Fail("icmp: bad checksum");
      p.icmp = IcmpHeader{body[0], body[1], Get32(&body[4])};
      p.payload = body.subspan(kIcmpHeader);
      return {};
    }
    default:
      p.payload = body;
      return {};
  }
}

void WriteIpHeader(uint8_t* out, const IP& src, const IP& dst, uint8_t proto, size_t payload_len,
                   uint8_t ttl) {
  // The family comes from src alone, so dst must match it: the same number of bytes is copied from
  // both.
  if (src.Is4()) {
    std::memset(out, 0, kIPv4Header);
    out[0] = 0x45;
    Put16(out + 2, static_cast<uint16_t>(kIPv4Header + payload_len));
    out[6] = 0x40;  // don't fragment
    out[8] = ttl;
    out[9] = proto;
    std::memcpy(out + 12, src.Bytes().data(), 4);
    std::memcpy(out + 16, dst.Bytes().data(), 4);
    // Done last, over the finished header; the memset left the checksum field 0, as the sum needs.
    Put16(out + 10, FoldChecksum(SumBytes({out, kIPv4Header})));
  } else {
    std::memset(out, 0, kIPv6Header);
    out[0] = 0x60;
    Put16(out + 4, static_cast<uint16_t>(payload_len));
    out[6] = proto;
    out[7] = ttl;
    std::memcpy(out + 8, src.Bytes().data(), 16);
    std::memcpy(out + 24, dst.Bytes().data(), 16);
  }
}

size_t IpHeaderLen(const IP& ip) { return ip.Is4() ? kIPv4Header : kIPv6Header; }

// The SACK blocks written: as many as the 40 bytes of options leave room for.
size_t SackBlocks(const TcpOptions& o) {
  size_t other = (o.mss ? 4 : 0) + (o.window_scale ? 4 : 0) + (o.sack_permitted ? 4 : 0);
  // A SACK option takes 4 bytes of NOPs, kind and length, plus 8 per block. Beside mss, scale and
  // permission, other is 12 and (40 - 12 - 4) / 8 = 3 blocks fit; alone, 36 / 8 = 4.
  size_t room = other + 12 > 40 ? 0 : (40 - other - 4) / 8;
  return std::min<size_t>({o.sack_blocks, kMaxSackBlocks, room});
}

// Must agree with the bytes BuildTcpHead writes, or the payload would be misplaced. Each term is a
// multiple of 4, as the data offset field needs.
size_t TcpOptionsLen(const TcpOptions& o) {
  size_t n = 0;
  if (o.mss) n += 4;
  if (o.window_scale) n += 4;                     // NOP + 3
  if (o.sack_permitted) n += 4;                   // NOP NOP + 2
  if (SackBlocks(o)) n += 4 + 8 * SackBlocks(o);  // NOP NOP + 2 + blocks
  return n;
}

}  // namespace

// The result is at most 0xffff and can be carried into another call. Only the last span of such a
// chain may have an odd length, because its final byte is padded with zero.
uint32_t SumBytes(std::span<const uint8_t> data, uint32_t sum) {
  uint64_t s = sum;
  size_t i = 0;
  // Eight bytes at a time in the machine's order: the one's-complement sum does not depend on byte
  // order (RFC 1071), so the folded result is swapped to network order once.
  uint64_t wide = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, data.data() + i, 8);
    // Adding the halves separately keeps the carries: each step adds less than 2^33, so they
    // gather in the upper bits instead of being lost.
    wide += (w & 0xffffffff) + (w >> 32);
  }
  while (wide >> 16) wide = (wide & 0xffff) + (wide >> 16);
  // On a little-endian machine the bytes 00 01 were read as 0x0100; the swap gives 0x0001, the
  // order the tail loop uses.
  if constexpr (std::endian::native == std::endian::little) wide = ((wide & 0xff) << 8) | (wide >> 8);
  s += wide;
  for (; i + 1 < data.size(); i += 2) s += uint32_t{data[i]} << 8 | data[i + 1];
  if (i < data.size()) s += uint32_t{data[i]} << 8;
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint32_t>(s);
}

// For 0x1ddf2 the carry is added back to give 0xddf3, whose complement is 0x220c. It loops because
// adding the carry can carry again.
uint16_t FoldChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint32_t PseudoHeaderSum(const IP& src, const IP& dst, uint8_t proto, size_t len) {
  auto a = src.Bytes();
  auto b = dst.Bytes();
  uint32_t s = SumBytes({reinterpret_cast<const uint8_t*>(a.data()), a.size()});
  s = SumBytes({reinterpret_cast<const uint8_t*>(b.data()), b.size()}, s);
  // The length goes in as two 16-bit halves: 70000 is 0x11170 and adds 1 + 0x1170. Shorter lengths
  // have a zero upper half, so one sum serves both families.
  uint64_t t = uint64_t{s} + proto + (len >> 16) + (len & 0xffff);
  while (t >> 16) t = (t & 0xffff) + (t >> 16);
  return static_cast<uint32_t>(t);
}

Result<Packet> Parse(std::span<const uint8_t> data, bool verify_transport_sum) {
  if (data.empty()) return Fail("ip: empty packet");
  Packet p;
  int version = data[0] >> 4;
  if (version == 4) {
    if (data.size() < kIPv4Header) return Fail("ip: short header");
    size_t ihl = static_cast<size_t>(data[0] & 0x0f) * 4;
    size_t total = Get16(&data[2]);
    if (ihl < kIPv4Header || ihl > data.size()) return Fail("ip: bad header length");
    // Bytes after the total length are ignored. A total below ihl must be refused, or total - ihl
    // would wrap around.
    if (total < ihl || total > data.size()) return Fail("ip: bad total length");
    if (FoldChecksum(SumBytes(data.first(ihl))) != 0) return Fail("ip: bad header checksum");
    uint16_t frag = Get16(&data[6]);
    if ((frag & 0x1fff) != 0 || (frag & 0x2000) != 0) return Fail("ip: fragment");
    p.ttl = data[8];
    p.protocol = data[9];
    p.src = IP::V4({data[12], data[13], data[14], data[15]});
    p.dst = IP::V4({data[16], data[17], data[18], data[19]});
    p.ip_header_len = ihl;
    if (auto r = ParseTransport(p, data.subspan(ihl, total - ihl), verify_transport_sum); !r)
      return Fail(r.error());
    return p;
  }
  if (version == 6) {
    if (data.size() < kIPv6Header) return Fail("ip: short header");
    size_t plen = Get16(&data[4]);
    if (kIPv6Header + plen > data.size()) return Fail("ip: bad payload length");
    std::array<uint8_t, 16> s, d;
    std::memcpy(s.data(), &data[8], 16);
    std::memcpy(d.data(), &data[24], 16);
    p.src = IP::V6(s);
    p.dst = IP::V6(d);
    p.ttl = data[7];
    uint8_t next = data[6];
    size_t off = kIPv6Header;
    size_t end = kIPv6Header + plen;
    // Hop-by-hop, routing and destination options are skipped; fragments are refused.
    while (next == 0 || next == 43 || next == 60 || next == 51) {
      if (off + 8 > end) return Fail("ip: truncated extension header");
      // Header 51 counts 4-byte words less two, the others 8-byte units less one: a length byte of
      // 1 means 12 bytes or 16. Either way off grows by at least 8, so the loop ends.
      size_t len = next == 51 ? (size_t{data[off + 1]} + 2) * 4 : (size_t{data[off + 1]} + 1) * 8;
      if (off + len > end) return Fail("ip: truncated extension header");
      next = data[off];
      off += len;
    }
    if (next == 44) return Fail("ip: fragment");
    p.protocol = next;
    p.ip_header_len = off;
    if (auto r = ParseTransport(p, data.subspan(off, end - off), verify_transport_sum); !r)
      return Fail(r.error());
    return p;
  }
  return Fail("ip: unknown version");
}

size_t BuildTcpHead(std::vector<uint8_t>& out, size_t at, const IP& src, const IP& dst, const TcpHeader& h,
                    size_t payload_len, uint8_t ttl) {
  size_t ipl = IpHeaderLen(src);
  size_t hl = kTcpHeader + TcpOptionsLen(h.options);
  size_t seg = hl + payload_len;
  out.resize(at + ipl + seg);
  uint8_t* t = out.data() + at + ipl;
  WriteIpHeader(out.data() + at, src, dst, kProtoTCP, seg, ttl);
  Put16(t, h.src_port);
  Put16(t + 2, h.dst_port);
  Put32(t + 4, h.seq);
  Put32(t + 8, h.ack);
  // With 12 bytes of options hl is 32, or 8 words, stored as 0x80.
  t[12] = static_cast<uint8_t>((hl / 4) << 4);
  t[13] = h.flags;
  Put16(t + 14, h.window);
  // A reused buffer may hold old bytes here, so the checksum and urgent pointer are cleared
  // explicitly.
  Put16(t + 16, 0);
  Put16(t + 18, 0);
  uint8_t* o = t + kTcpHeader;
  if (h.options.mss) {
    o[0] = 2, o[1] = 4;
    Put16(o + 2, *h.options.mss);
    o += 4;
  }
  if (h.options.window_scale) {
    o[0] = 1, o[1] = 3, o[2] = 3, o[3] = *h.options.window_scale;
    o += 4;
  }
  if (h.options.sack_permitted) {
    o[0] = 1, o[1] = 1, o[2] = 4, o[3] = 2;
    o += 4;
  }
  if (size_t n = SackBlocks(h.options)) {
    o[0] = 1, o[1] = 1, o[2] = 5, o[3] = static_cast<uint8_t>(2 + 8 * n);
    o += 4;
    for (size_t b = 0; b < n; ++b, o += 8) {
      Put32(o, h.options.sack[b].left);
      Put32(o + 4, h.options.sack[b].right);
    }
  }
  // o now stands just past the options, at + ipl + hl, where the payload starts.
  return static_cast<size_t>(o - out.data());
}

// The span must hold exactly one packet, without any device header in front, as the TCP length is
// taken from its size.
void SealTcp(std::span<uint8_t> packet, const IP& src, const IP& dst, bool partial) {
  std::span<uint8_t> t = packet.subspan(IpHeaderLen(src));
  Put16(&t[16], 0);
  uint32_t pseudo = PseudoHeaderSum(src, dst, kProtoTCP, t.size());
  // For partial, the outer complement undoes the one in FoldChecksum: a sum of 0x1234 becomes
  // 0xedcb, then 0x1234 again. Summing the segment later then takes in the pseudo-header through
  // this field.
  Put16(&t[16], partial ? static_cast<uint16_t>(~FoldChecksum(pseudo)) : FoldChecksum(SumBytes(t, pseudo)));
}

// The payload must not point into out, which is resized before the copy.
void BuildTcpInto(std::vector<uint8_t>& out, const IP& src, const IP& dst, const TcpHeader& h,
                  std::span<const uint8_t> payload, uint8_t ttl) {
  size_t at = BuildTcpHead(out, 0, src, dst, h, payload.size(), ttl);
  if (!payload.empty()) std::memcpy(out.data() + at, payload.data(), payload.size());
  SealTcp(out, src, dst, false);
}

std::vector<uint8_t> BuildTcp(const IP& src, const IP& dst, const TcpHeader& h,
                              std::span<const uint8_t> payload, uint8_t ttl) {
  std::vector<uint8_t> out;
  BuildTcpInto(out, src, dst, h, payload, ttl);
  return out;
}

std::vector<uint8_t> BuildUdp(const IP& src, const IP& dst, const UdpHeader& h,
                              std::span<const uint8_t> payload, uint8_t ttl) {
  size_t ipl = IpHeaderLen(src);
  size_t len = kUdpHeader + payload.size();
  std::vector<uint8_t> out(ipl + len);
  WriteIpHeader(out.data(), src, dst, kProtoUDP, len, ttl);
  uint8_t* u = out.data() + ipl;
  Put16(u, h.src_port);
  Put16(u + 2, h.dst_port);
  Put16(u + 4, static_cast<uint16_t>(len));
  if (!payload.empty()) std::memcpy(u + kUdpHeader, payload.data(), payload.size());
  uint16_t sum = FoldChecksum(SumBytes({u, len}, PseudoHeaderSum(src, dst, kProtoUDP, len)));
  // A stored 0 would mean no checksum, so 0xffff goes out instead; both count as zero in
  // one's-complement arithmetic.
  Put16(u + 6, sum == 0 ? 0xffff : sum);
  return out;
}

std::vector<uint8_t> BuildIcmp(const IP& src, const IP& dst, const IcmpHeader& h,
                               std::span<const uint8_t> payload, uint8_t ttl) {
  size_t ipl = IpHeaderLen(src);
  size_t len = kIcmpHeader + payload.size();
  uint8_t proto = src.Is4() ? kProtoICMP : kProtoICMPv6;
  std::vector<uint8_t> out(ipl + len);
  WriteIpHeader(out.data(), src, dst, proto, len, ttl);
  uint8_t* m = out.data() + ipl;
  m[0] = h.type;
  m[1] = h.code;
  Put32(m + 4, h.rest);
  if (!payload.empty()) std::memcpy(m + kIcmpHeader, payload.data(), payload.size());
  uint32_t pseudo = src.Is4() ? 0 : PseudoHeaderSum(src, dst, proto, len);
  // The new buffer starts zeroed, so the checksum field adds nothing to its own sum.
  Put16(m + 2, FoldChecksum(SumBytes({m, len}, pseudo)));
  return out;
}

VnetHeader ReadVnetHeader(const uint8_t* p) {
  VnetHeader h;
  h.flags = p[0];
  h.gso_type = p[1];
  // Unlike Get16, memcpy keeps the machine's byte order.
  std::memcpy(&h.hdr_len, p + 2, 2);
  std::memcpy(&h.gso_size, p + 4, 2);
  std::memcpy(&h.csum_start, p + 6, 2);
  std::memcpy(&h.csum_offset, p + 8, 2);
  return h;
}

void WriteVnetHeader(uint8_t* p, const VnetHeader& h) {
  p[0] = h.flags;
  p[1] = h.gso_type;
  std::memcpy(p + 2, &h.hdr_len, 2);
  std::memcpy(p + 4, &h.gso_size, 2);
  std::memcpy(p + 6, &h.csum_start, 2);
  std::memcpy(p + 8, &h.csum_offset, 2);
}

uint16_t MssForMtu(const IP& ip, size_t mtu) {
  size_t over = IpHeaderLen(ip) + kTcpHeader;
  // Testing before the subtraction keeps a small mtu from wrapping: over IPv4, 48 gives 8 and 49
  // gives 9. TCP options are not deducted.
  if (mtu <= over + 8) return 8;
  return static_cast<uint16_t>(std::min<size_t>(mtu - over, 65535));
}

}  // namespace lib::netstack
