/*
 * Converts DHCPv4 messages to bytes and back. Parse reads the fixed header by offset and then
 * hands each option to AddOption, which joins pieces of the same code; Pack writes the same layout
 * and splits long options again, so a joined value survives the round trip. The typed getters and
 * NewDiscovery work through Option and AddOption, so they see whole options and never the pieces.
 */
#include "lib/dns/dhcpv4.h"

#include <algorithm>

namespace lib::dns {

namespace {

constexpr uint8_t kMagic[4] = {99, 130, 83, 99};
// Pad and end are single bytes with no length after them, so Parse must handle them before it
// reads a length.
constexpr uint8_t kPad = 0;
constexpr uint8_t kEnd = 255;

}  // namespace

// Null means the option is absent; one that is present but empty gives a pointer to an empty
// vector. Adding a new option can move the storage and leave the pointer dangling.
const std::vector<uint8_t>* DHCPv4::Option(uint8_t code) const {
  for (const auto& [c, data] : options)
    if (c == code) return &data;
  return nullptr;
}

void DHCPv4::AddOption(uint8_t code, std::span<const uint8_t> data) {
  // Keeps a code from appearing twice, which Option relies on when it returns the first match as
  // the whole value.
  for (auto& [c, existing] : options) {
    if (c == code) {
      existing.insert(existing.end(), data.begin(), data.end());
      return;
    }
  }
  options.emplace_back(code, std::vector<uint8_t>(data.begin(), data.end()));
}

uint8_t DHCPv4::MessageType() const {
  const auto* o = Option(DHCPOptionMessageType);
  return o && o->size() == 1 ? (*o)[0] : 0;
}

std::vector<std::array<uint8_t, 4>> DHCPv4::DNS() const {
  std::vector<std::array<uint8_t, 4>> out;
  const auto* o = Option(DHCPOptionDomainNameServer);
  if (!o) return out;
  // Thirteen bytes give three addresses; the thirteenth byte fails the bound and is left out.
  for (size_t i = 0; i + 4 <= o->size(); i += 4)
    out.push_back({(*o)[i], (*o)[i + 1], (*o)[i + 2], (*o)[i + 3]});
  return out;
}

std::vector<uint8_t> DHCPv4::Pack() const {
  std::vector<uint8_t> w;
  w.reserve(DHCPv4MinSize + 64);
  w.push_back(op);
  w.push_back(htype);
  w.push_back(hlen);
  w.push_back(hops);
  for (int s = 24; s >= 0; s -= 8) w.push_back(static_cast<uint8_t>(xid >> s));
  w.push_back(static_cast<uint8_t>(secs >> 8));
  w.push_back(static_cast<uint8_t>(secs));
  w.push_back(static_cast<uint8_t>(flags >> 8));
  w.push_back(static_cast<uint8_t>(flags));
  // The four addresses fill bytes 12 to 27, followed by chaddr at 28, sname at 44, file at 108 and
  // the cookie at 236, the offsets Parse uses.
  for (const auto* a : {&ciaddr, &yiaddr, &siaddr, &giaddr}) w.insert(w.end(), a->begin(), a->end());
  w.insert(w.end(), chaddr.begin(), chaddr.end());
  w.insert(w.end(), sname.begin(), sname.end());
  w.insert(w.end(), file.begin(), file.end());
  w.insert(w.end(), std::begin(kMagic), std::end(kMagic));
  for (const auto& [code, data] : options) {
    size_t at = 0;
    // The test comes last so that an empty option still writes its code and a zero length. A
    // 300-byte option goes out as 255 and then 45 bytes.
    do {
      const size_t n = std::min<size_t>(255, data.size() - at);
      w.push_back(code);
      w.push_back(static_cast<uint8_t>(n));
      w.insert(w.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    } while (at < data.size());
  }
  w.push_back(kEnd);
  return w;
}

common::Result<DHCPv4> DHCPv4::Parse(std::span<const uint8_t> wire) {
  // This one check covers all the fixed offsets read below.
  if (wire.size() < DHCPv4MinSize) return common::Fail("dhcpv4: message too short");
  if (!std::equal(std::begin(kMagic), std::end(kMagic), wire.begin() + 236))
    return common::Fail("dhcpv4: bad magic cookie");
  DHCPv4 m;
  m.op = wire[0];
  m.htype = wire[1];
  m.hlen = wire[2];
  m.hops = wire[3];
  // chaddr holds 16 bytes, so a parsed hlen can be used as a length into it.
  if (m.hlen > 16) return common::Fail("dhcpv4: hardware address too long");
  m.xid = (uint32_t{wire[4]} << 24) | (uint32_t{wire[5]} << 16) | (uint32_t{wire[6]} << 8) | wire[7];
  m.secs = static_cast<uint16_t>((wire[8] << 8) | wire[9]);
  m.flags = static_cast<uint16_t>((wire[10] << 8) | wire[11]);
  size_t at = 12;
  for (auto* a : {&m.ciaddr, &m.yiaddr, &m.siaddr, &m.giaddr}) {
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), 4, a->begin());
    at += 4;
  }
  std::copy_n(wire.begin() + 28, 16, m.chaddr.begin());
  std::copy_n(wire.begin() + 44, 64, m.sname.begin());
  std::copy_n(wire.begin() + 108, 128, m.file.begin());
  at = DHCPv4MinSize;
  // Stops at the end option or at the end of the buffer; a missing end option is accepted and
  // bytes after one are ignored.
  while (at < wire.size()) {
    const uint8_t code = wire[at++];
    if (code == kPad) continue;
    if (code == kEnd) break;
    if (at >= wire.size()) return common::Fail("dhcpv4: option length missing");
    const size_t len = wire[at++];
    // `at` is at most the size here, so the subtraction cannot wrap.
    if (len > wire.size() - at) return common::Fail("dhcpv4: option runs past the message");
    m.AddOption(code, wire.subspan(at, len));
    at += len;
  }
  return m;
}

common::Result<DHCPv4> NewDiscovery(std::span<const uint8_t> hardware_addr, uint32_t xid) {
  // Protects the copy into chaddr and also the narrowing to one byte, where a length of 256 would
  // turn into 0.
  if (hardware_addr.size() > 16) return common::Fail("dhcpv4: hardware address too long");
  DHCPv4 m;
  m.op = DHCPOpRequest;
  m.hlen = static_cast<uint8_t>(hardware_addr.size());
  m.xid = xid;
  // The client has no address yet, so it asks for replies by broadcast.
  m.flags = DHCPv4::kBroadcast;
  std::copy(hardware_addr.begin(), hardware_addr.end(), m.chaddr.begin());
  const uint8_t type[] = {DHCPDiscover};
  m.AddOption(DHCPOptionMessageType, type);
  const uint8_t wanted[] = {DHCPOptionSubnetMask, DHCPOptionRouter, DHCPOptionDomainName,
                            DHCPOptionDomainNameServer};
  m.AddOption(DHCPOptionParameterRequestList, wanted);
  return m;
}

}  // namespace lib::dns
