/*
 * Builds and parses rtnetlink messages as plain bytes, in the host's byte order. An encoder starts
 * a Writer with the netlink header and a zeroed fixed header, fills that in, appends attributes
 * and lets Finish write the total length. For reading, Split cuts a buffer into messages, and a
 * decoder checks the fixed header's size before it walks the attributes. Messages and attributes
 * are views into the caller's buffer, which must outlive them. No state is kept between calls.
 */
#include "listener/tun/rtnetlink.h"

#include <cstring>

namespace listener::tun::rtnl {

namespace {

// Kernel layouts, written out so that the codec builds and fuzzes without the Linux headers.
constexpr size_t kHeaderLen = 16;  // nlmsghdr
constexpr size_t kIfinfoLen = 16;  // ifinfomsg
constexpr size_t kIfaddrLen = 8;   // ifaddrmsg
constexpr size_t kRtmsgLen = 12;   // rtmsg and fib_rule_hdr alike
constexpr uint16_t kAfInet = 2;
constexpr uint16_t kAfInet6 = 10;
constexpr uint32_t kIffUp = 1;

// Link attributes.
constexpr uint16_t kIflaIfname = 3;
constexpr uint16_t kIflaMtu = 4;
// Address attributes.
constexpr uint16_t kIfaAddress = 1;
constexpr uint16_t kIfaLocal = 2;
// IFA_F_NODAD: the kernel skips duplicate address detection for the address.
constexpr uint8_t kIfaNoDad = 0x02;
// Route attributes.
constexpr uint16_t kRtaDst = 1;
constexpr uint16_t kRtaOif = 4;
constexpr uint16_t kRtaGateway = 5;
constexpr uint16_t kRtaPriority = 6;
constexpr uint16_t kRtaTable = 15;
// Rule attributes.
constexpr uint16_t kFraDst = 1;
constexpr uint16_t kFraSrc = 2;
constexpr uint16_t kFraIifname = 3;
constexpr uint16_t kFraPriority = 6;
constexpr uint16_t kFraFwmark = 10;
constexpr uint16_t kFraTable = 15;
constexpr uint16_t kFraFwmask = 16;
constexpr uint16_t kFraOifname = 17;
constexpr uint16_t kFraSuppressPrefixlen = 14;
constexpr uint16_t kFraUidRange = 20;
constexpr uint16_t kFraIpProto = 22;
constexpr uint16_t kFraSportRange = 23;
constexpr uint16_t kFraDportRange = 24;
constexpr uint8_t kFibRuleInvert = 0x2;

// Rounds up to the 4-byte boundary netlink wants between messages and attributes: 9 becomes 12, 12
// stays 12.
size_t Align(size_t n) { return (n + 3) & ~size_t{3}; }

// Copies the bytes, because a pointer into a byte buffer need not be aligned for a 16-bit read.
uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One message under construction: netlink header, fixed header, then attributes. Finish empties
// it, so a Writer makes a single message.
class Writer {
 public:
  // The length at offset 0 stays zero until Finish knows it; the port id at offset 12 stays zero
  // too.
  Writer(uint16_t type, uint16_t flags, uint32_t seq, size_t fixed) {
    uint8_t hdr[kHeaderLen] = {};
    std::memcpy(hdr + 4, &type, 2);
    std::memcpy(hdr + 6, &flags, 2);
    std::memcpy(hdr + 8, &seq, 4);
    out_.assign(hdr, hdr + kHeaderLen);
    out_.resize(kHeaderLen + fixed, 0);
  }
  // The pointer is good until the next Put, which may reallocate the buffer. The encoders
  // therefore fill in the fixed header before they add attributes.
  uint8_t* Fixed() { return &out_[kHeaderLen]; }
  // The attribute's length field counts its 4-byte header and the data but not the padding. The
  // name eth0 with its terminator is 5 bytes, so the field says 9 while the buffer grows by 12.
  void Put(uint16_t type, const void* data, size_t len) {
    size_t at = out_.size();
    out_.resize(at + Align(4 + len), 0);
    uint16_t alen = static_cast<uint16_t>(4 + len);
    std::memcpy(&out_[at], &alen, 2);
    std::memcpy(&out_[at + 2], &type, 2);
    if (len) std::memcpy(&out_[at + 4], data, len);
  }
  void Put32(uint16_t type, uint32_t v) { Put(type, &v, 4); }
  // The terminating NUL is part of the data, as the kernel expects of interface names.
  void PutString(uint16_t type, const std::string& s) { Put(type, s.c_str(), s.size() + 1); }
  void PutIP(uint16_t type, const common::IP& ip) { Put(type, ip.Bytes().data(), ip.Bytes().size()); }
  std::vector<uint8_t> Finish() {
    uint32_t len = static_cast<uint32_t>(out_.size());
    std::memcpy(&out_[0], &len, 4);
    return std::move(out_);
  }

 private:
  std::vector<uint8_t> out_;
};

struct Attr {
  uint16_t type;
  std::span<const uint8_t> data;
};

// Walks the attributes of a message body. One to three bytes left at the end cannot hold an
// attribute header and are ignored.
common::Result<std::vector<Attr>> Attrs(std::span<const uint8_t> data) {
  std::vector<Attr> out;
  size_t at = 0;
  while (at + 4 <= data.size()) {
    uint16_t len = Get16(&data[at]);
    uint16_t type = Get16(&data[at + 2]) & 0x3fff;  // without the nested and byte-order bits
    // A length below 4 would make the subtraction below wrap, and a length of 0 would keep the
    // loop in place.
    if (len < 4 || len > data.size() - at) return common::Fail("rtnetlink: attribute runs past its message");
    out.push_back({type, data.subspan(at + 4, len - 4)});
    // If the last attribute comes without its padding, this steps past the end, and the loop
    // condition then stops the walk.
    at += Align(len);
  }
  return out;
}

// The decoders call this for its length check; after it succeeds they may index the first `len`
// bytes of the body directly.
common::Result<std::span<const uint8_t>> Fixed(const Message& m, size_t len) {
  if (m.body.size() < len) return common::Fail("rtnetlink: message too short");
  return m.body;
}

// Cuts at the first NUL, so the terminator that PutString sends does not end up in the name;
// without a NUL the whole data is taken.
std::string Text(std::span<const uint8_t> d) {
  std::string s(reinterpret_cast<const char*>(d.data()), d.size());
  if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

common::Result<uint32_t> U32(std::span<const uint8_t> d) {
  if (d.size() < 4) return common::Fail("rtnetlink: short attribute");
  return Get32(d.data());
}

// The size must fit the family, so a family other than IPv4 or IPv6 fails here as well.
common::Result<common::IP> AddrOf(std::span<const uint8_t> d, uint8_t family) {
  if ((family == kAfInet && d.size() == 4) || (family == kAfInet6 && d.size() == 16)) {
    return common::IP::FromBytes({reinterpret_cast<const char*>(d.data()), d.size()});
  }
  return common::Fail("rtnetlink: address of the wrong size");
}

common::Result<common::Prefix> PrefixOf(std::span<const uint8_t> d, uint8_t family, uint8_t bits) {
  auto ip = AddrOf(d, family);
  if (!ip) return common::Unexpected(ip.error());
  if (bits > ip->BitLen()) return common::Fail("rtnetlink: prefix longer than its address");
  return common::Prefix(*ip, bits);
}

common::IP Unspecified(uint8_t family) {
  return family == kAfInet6 ? common::IP::V6({}) : common::IP::V4(0, 0, 0, 0);
}

// The family of a prefix or address record, as the kernel numbers it.
uint8_t FamilyOf(const common::IP& ip) { return ip.Is4() ? kAfInet : kAfInet6; }

}  // namespace

std::vector<uint8_t> EncodeDump(uint16_t type, uint8_t family, uint32_t seq) {
  // rtgenmsg is one byte; padded to the larger of the headers the kernel may read for the type.
  Writer w(type, kFlagRequest | kFlagDump, seq, type == kGetLink ? kIfinfoLen : kRtmsgLen);
  w.Fixed()[0] = family;
  return w.Finish();
}

// Sets the up state and, if `mtu` is not 0, the MTU; an MTU of 0 leaves the link's value alone.
std::vector<uint8_t> EncodeSetLink(uint32_t seq, int index, uint32_t mtu, bool up) {
  Writer w(kNewLink, kFlagRequest | kFlagAck, seq, kIfinfoLen);
  uint8_t* f = w.Fixed();
  int32_t idx = index;
  std::memcpy(f + 4, &idx, 4);
  // The change mask names IFF_UP alone, so the link's other flags keep their state. With `up`
  // false the flag is in the mask but not in the flags, which takes the link down.
  uint32_t flags = up ? kIffUp : 0, change = kIffUp;
  std::memcpy(f + 8, &flags, 4);
  std::memcpy(f + 12, &change, 4);
  if (mtu) w.Put32(kIflaMtu, mtu);
  return w.Finish();
}

std::vector<uint8_t> EncodeAddress(uint16_t type, uint32_t seq, const Address& a) {
  // Create with replace lets an address that is already present be set again without an error; a
  // delete carries neither flag.
  uint16_t flags = kFlagRequest | kFlagAck | (type == kNewAddr ? kFlagCreate | kFlagReplace : 0);
  Writer w(type, flags, seq, kIfaddrLen);
  uint8_t* f = w.Fixed();
  f[0] = FamilyOf(a.prefix.Addr());
  f[1] = static_cast<uint8_t>(a.prefix.Bits());
  f[2] = kIfaNoDad;  // usable at once: the stack's listener binds it
  uint32_t idx = static_cast<uint32_t>(a.index);
  std::memcpy(f + 4, &idx, 4);
  // The same address goes into both attributes, so no separate point-to-point peer is declared.
  w.PutIP(kIfaLocal, a.prefix.Addr());
  w.PutIP(kIfaAddress, a.prefix.Addr());
  return w.Finish();
}

std::vector<uint8_t> EncodeRoute(uint16_t type, uint32_t seq, const Route& r) {
  // Replace makes adding a route that exists succeed, unlike EncodeRule, whose exclusive flag
  // refuses a duplicate.
  uint16_t flags = kFlagRequest | kFlagAck | (type == kNewRoute ? kFlagCreate | kFlagReplace : 0);
  Writer w(type, flags, seq, kRtmsgLen);
  uint8_t* f = w.Fixed();
  f[0] = r.family;
  f[1] = static_cast<uint8_t>(r.destination.IsValid() ? r.destination.Bits() : 0);
  f[4] = static_cast<uint8_t>(r.table < 256 ? r.table : 252);  // RT_TABLE_COMPAT beyond a byte
  f[5] = 3;                                                    // RTPROT_BOOT
  // RT_SCOPE_NOWHERE matches any scope on delete; a device route is RT_SCOPE_LINK.
  f[6] = type == kDelRoute ? 255 : (r.type == kRouteUnicast && r.oif && !r.gateway ? 253 : 0);
  f[7] = r.type;
  // A default route has no destination attribute: the prefix length of 0 says it, and DecodeRoute
  // puts the unspecified address back. Other destinations are masked, so no bits beyond the prefix
  // are sent.
  if (r.destination.IsValid() && r.destination.Bits() > 0) w.PutIP(kRtaDst, r.destination.Masked().Addr());
  if (r.oif) w.Put32(kRtaOif, static_cast<uint32_t>(r.oif));
  if (r.gateway) w.PutIP(kRtaGateway, *r.gateway);
  if (r.priority) w.Put32(kRtaPriority, r.priority);
  // The full table number. For table 2022 the byte above holds 252 and this attribute holds 2022.
  w.Put32(kRtaTable, r.table);
  return w.Finish();
}

std::vector<uint8_t> EncodeRule(uint16_t type, uint32_t seq, const Rule& r) {
  // Create with exclusive makes the kernel answer EEXIST when the same rule is already there,
  // instead of adding a second copy.
  uint16_t flags = kFlagRequest | kFlagAck | (type == kNewRule ? kFlagCreate | kFlagExcl : 0);
  Writer w(type, flags, seq, kRtmsgLen);
  uint8_t* f = w.Fixed();
  f[0] = r.family;
  if (r.destination) f[1] = static_cast<uint8_t>(r.destination->Bits());
  if (r.source) f[2] = static_cast<uint8_t>(r.source->Bits());
  f[4] = static_cast<uint8_t>(r.table < 256 ? r.table : 252);
  f[7] = r.action;
  uint32_t fl = r.invert ? kFibRuleInvert : 0;
  std::memcpy(f + 8, &fl, 4);
  if (r.destination) w.PutIP(kFraDst, r.destination->Masked().Addr());
  if (r.source) w.PutIP(kFraSrc, r.source->Masked().Addr());
  if (!r.iif.empty()) w.PutString(kFraIifname, r.iif);
  if (!r.oif.empty()) w.PutString(kFraOifname, r.oif);
  w.Put32(kFraPriority, r.priority);
  if (r.fwmark) w.Put32(kFraFwmark, *r.fwmark);
  if (r.fwmask) w.Put32(kFraFwmask, *r.fwmask);
  // Table 0 means no table, as in an unreachable rule, and the attribute is left out.
  if (r.table) w.Put32(kFraTable, r.table);
  // The sentinel is UINT32_MAX because 0 is a real setting: it suppresses matches on default
  // routes.
  if (r.suppress_prefixlen != UINT32_MAX) w.Put32(kFraSuppressPrefixlen, r.suppress_prefixlen);
  if (r.uid_range) {
    // The kernel reads the range as two 32-bit ids, first and last, both included.
    uint32_t v[2] = {r.uid_range->start, r.uid_range->end};
    w.Put(kFraUidRange, v, sizeof v);
  }
  if (r.ip_proto) w.Put(kFraIpProto, &r.ip_proto, 1);
  // Port ranges are two 16-bit values in host order, not network order; an unset range sends no
  // attribute, which matches all ports.
  for (auto [attr, range] : {std::pair{kFraSportRange, &r.sport_range}, {kFraDportRange, &r.dport_range}}) {
    if (!*range) continue;
    uint16_t v[2] = {static_cast<uint16_t>((*range)->start), static_cast<uint16_t>((*range)->end)};
    w.Put(attr, v, sizeof v);
  }
  return w.Finish();
}

// The message bodies point into `data`, so the buffer has to stay unchanged while they are in use.
common::Result<std::vector<Message>> Split(std::span<const uint8_t> data) {
  std::vector<Message> out;
  size_t at = 0;
  while (at < data.size()) {
    // Unlike the attribute walk, leftover bytes too few for a header are an error here.
    if (data.size() - at < kHeaderLen) return common::Fail("rtnetlink: truncated message header");
    uint32_t len = Get32(&data[at]);
    // The lower bound also guarantees progress, since a length of 0 would leave `at` where it is.
    if (len < kHeaderLen || len > data.size() - at)
      return common::Fail("rtnetlink: message length out of range");
    Message m;
    m.type = Get16(&data[at + 4]);
    m.flags = Get16(&data[at + 6]);
    m.seq = Get32(&data[at + 8]);
    m.body = data.subspan(at + kHeaderLen, len - kHeaderLen);
    out.push_back(m);
    at += Align(len);
  }
  return out;
}

// The kernel sends the errno negated; the sign is dropped, so -17 comes back as 17.
common::Result<int> DecodeError(const Message& m) {
  if (m.type != kError) return common::Fail("rtnetlink: not an error message");
  if (m.body.size() < 4) return common::Fail("rtnetlink: message too short");
  int32_t e;
  std::memcpy(&e, m.body.data(), 4);
  return e < 0 ? -e : e;
}

common::Result<Link> DecodeLink(const Message& m) {
  auto f = Fixed(m, kIfinfoLen);
  if (!f) return common::Unexpected(f.error());
  Link l;
  l.index = static_cast<int32_t>(Get32(&m.body[4]));
  l.flags = Get32(&m.body[8]);
  auto attrs = Attrs(m.body.subspan(kIfinfoLen));
  if (!attrs) return common::Unexpected(attrs.error());
  // Attributes other than the name and the MTU are skipped, and a missing one leaves the field at
  // its default.
  for (const auto& a : *attrs) {
    if (a.type == kIflaIfname) l.name = Text(a.data);
    if (a.type == kIflaMtu) {
      auto v = U32(a.data);
      if (!v) return common::Unexpected(v.error());
      l.mtu = *v;
    }
  }
  return l;
}

common::Result<Address> DecodeAddress(const Message& m) {
  auto f = Fixed(m, kIfaddrLen);
  if (!f) return common::Unexpected(f.error());
  uint8_t family = m.body[0], bits = m.body[1];
  Address out;
  out.index = static_cast<int>(Get32(&m.body[4]));
  auto attrs = Attrs(m.body.subspan(kIfaddrLen));
  if (!attrs) return common::Unexpected(attrs.error());
  // Both candidates are collected before choosing, so the order of the attributes does not matter.
  std::optional<common::Prefix> address, local;
  for (const auto& a : *attrs) {
    if (a.type != kIfaAddress && a.type != kIfaLocal) continue;
    auto p = PrefixOf(a.data, family, bits);
    if (!p) return common::Unexpected(p.error());
    (a.type == kIfaLocal ? local : address) = *p;
  }
  if (!local && !address) return common::Fail("rtnetlink: address without an address");
  // The local address wins: on a point-to-point link the other attribute holds the peer's address.
  out.prefix = local ? *local : *address;
  return out;
}

common::Result<Route> DecodeRoute(const Message& m) {
  auto f = Fixed(m, kRtmsgLen);
  if (!f) return common::Unexpected(f.error());
  Route r;
  r.family = m.body[0];
  uint8_t bits = m.body[1];
  // A first value from the one-byte field; a table attribute, if present, replaces it below, which
  // is how numbers above 255 arrive.
  r.table = m.body[4];
  r.type = m.body[7];
  // Comes before the length check, which treats any family that is not IPv4 as having 128 bits.
  if (r.family != kAfInet && r.family != kAfInet6) return common::Fail("rtnetlink: route of another family");
  // Checked here as well as in PrefixOf, because a message without a destination attribute does
  // not get there.
  if (bits > (r.family == kAfInet ? 32 : 128))
    return common::Fail("rtnetlink: prefix longer than its address");
  r.destination = common::Prefix(Unspecified(r.family), bits);
  auto attrs = Attrs(m.body.subspan(kRtmsgLen));
  if (!attrs) return common::Unexpected(attrs.error());
  for (const auto& a : *attrs) {
    switch (a.type) {
      case kRtaDst: {
        auto p = PrefixOf(a.data, r.family, bits);
        if (!p) return common::Unexpected(p.error());
        r.destination = *p;
        break;
      }
      case kRtaGateway: {
        auto ip = AddrOf(a.data, r.family);
        if (!ip) return common::Unexpected(ip.error());
        r.gateway = *ip;
        break;
      }
      case kRtaOif:
      case kRtaPriority:
      case kRtaTable: {
        auto v = U32(a.data);
        if (!v) return common::Unexpected(v.error());
        if (a.type == kRtaOif) r.oif = static_cast<int>(*v);
        if (a.type == kRtaPriority) r.priority = *v;
        if (a.type == kRtaTable) r.table = *v;
        break;
      }
      default:
        break;
    }
  }
  return r;
}

// The mirror of EncodeRule. A selector whose attribute is absent stays unset in the result, so an
// encoded rule decodes to an equal one.
common::Result<Rule> DecodeRule(const Message& m) {
  auto f = Fixed(m, kRtmsgLen);
  if (!f) return common::Unexpected(f.error());
  Rule r;
  r.family = m.body[0];
  // The prefix lengths sit in the fixed header while the addresses come as attributes; the two are
  // joined in PrefixOf.
  uint8_t dst_bits = m.body[1], src_bits = m.body[2];
  r.table = m.body[4];
  r.action = m.body[7];
  r.invert = (Get32(&m.body[8]) & kFibRuleInvert) != 0;
  auto attrs = Attrs(m.body.subspan(kRtmsgLen));
  if (!attrs) return common::Unexpected(attrs.error());
  // The two ports are in host order, as EncodeRule writes them.
  auto range16 = [](std::span<const uint8_t> d) -> common::Result<Range> {
    if (d.size() < 4) return common::Fail("rtnetlink: short attribute");
    return Range{Get16(d.data()), Get16(d.data() + 2)};
  };
  for (const auto& a : *attrs) {
    switch (a.type) {
      case kFraDst:
      case kFraSrc: {
        auto p = PrefixOf(a.data, r.family, a.type == kFraDst ? dst_bits : src_bits);
        if (!p) return common::Unexpected(p.error());
        (a.type == kFraDst ? r.destination : r.source) = *p;
        break;
      }
      case kFraIifname:
        r.iif = Text(a.data);
        break;
      case kFraOifname:
        r.oif = Text(a.data);
        break;
      case kFraPriority:
      case kFraFwmark:
      case kFraFwmask:
      case kFraTable:
      case kFraSuppressPrefixlen: {
        auto v = U32(a.data);
        if (!v) return common::Unexpected(v.error());
        if (a.type == kFraPriority) r.priority = *v;
        if (a.type == kFraFwmark) r.fwmark = *v;
        if (a.type == kFraFwmask) r.fwmask = *v;
        if (a.type == kFraTable) r.table = *v;
        if (a.type == kFraSuppressPrefixlen) r.suppress_prefixlen = *v;
        break;
      }
      case kFraUidRange: {
        if (a.data.size() < 8) return common::Fail("rtnetlink: short attribute");
        r.uid_range = Range{Get32(a.data.data()), Get32(a.data.data() + 4)};
        break;
      }
      case kFraIpProto:
        if (a.data.empty()) return common::Fail("rtnetlink: short attribute");
        r.ip_proto = a.data[0];
        break;
      case kFraSportRange:
      case kFraDportRange: {
        auto v = range16(a.data);
        if (!v) return common::Unexpected(v.error());
        (a.type == kFraSportRange ? r.sport_range : r.dport_range) = *v;
        break;
      }
      // Attributes this codec does not know are passed over, so a rule that carries more selectors
      // still decodes.
      default:
        break;
    }
  }
  return r;
}

}  // namespace listener::tun::rtnl
