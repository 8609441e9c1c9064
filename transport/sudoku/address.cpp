/*
 * Turns "host:port" text into a type byte, the host and a two-byte big-endian port, and back. A
 * datagram puts four bytes before that, the address length and the payload length, both
 * big-endian. The decoders have three outcomes: an error for bytes that cannot be valid, an empty
 * optional for a mere prefix, and a value with the number of bytes it used, by which a caller can
 * step through a stream. Nothing is kept between calls, so a caller short of bytes calls again
 * with longer input from the same start.
 */
#include "transport/sudoku/address.h"

#include <charconv>

#include "common/netip.h"

namespace transport::sudoku {

common::Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport) {
  auto split = common::SplitHostPort(hostport);
  if (!split) return std::unexpected(split.error());
  auto [host_text, port_text] = *split;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The parse stops at the first non-digit, so `end` must reach the end of the text: "80x" gives
  // 80 but is refused. A number too big for unsigned sets `ec`, while 65536 fits and needs the
  // range test.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(common::Errorf("invalid port \"{}\"", port_text));
  }
  std::string_view host = host_text;
  // The zone has no place in the encoding: "fe80::1%eth0" goes out as fe80::1. The cut comes
  // before parsing, so it applies to host names too.
  if (size_t pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  std::vector<uint8_t> out;
  if (auto ip = common::IP::Parse(host); ip && ip->IsValid()) {
    // An IPv4-mapped address is sent as type 1 with four bytes, not as type 4 with sixteen.
    const common::IP plain = ip->Unmap();
    const std::string_view raw = plain.Bytes();
    out.push_back(plain.Is4() ? 1 : 4);
    out.insert(out.end(), raw.begin(), raw.end());
  } else {
    if (host.size() > 255) return std::unexpected(common::Error("domain too long"));
    out.push_back(3);
    // The length fits one byte because of the check above. An empty host passes: ":0" becomes 3,
    // 0, 0, 0.
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

common::Result<std::optional<std::pair<std::string, size_t>>> DecodeAddress(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  size_t body = 0, head = 1;
  switch (b[0]) {
    case 1:
      body = 4;
      break;
    case 4:
      body = 16;
      break;
    case 3:
      // The length byte must have arrived before it is read.
      if (b.size() < 2) return std::nullopt;
      head = 2;
      body = b[1];
      break;
    default:
      return std::unexpected(common::Errorf("unknown address type: {}", b[0]));
  }
  // For example.com this is 2 + 11 + 2 = 15; the largest is 259.
  const size_t total = head + body + 2;
  if (b.size() < total) return std::nullopt;
  const auto raw = b.subspan(head, body);
  std::string host;
  if (b[0] == 3) {
    host.assign(raw.begin(), raw.end());
  } else {
    const common::IP ip =
        common::IP::FromBytes(std::string_view(reinterpret_cast<const char*>(raw.data()), body));
    host = ip.Unmap().String();
  }
  const unsigned port = (unsigned{b[head + body]} << 8) | b[head + body + 1];
  return std::pair{common::JoinHostPort(host, std::to_string(port)), total};
}

common::Result<std::vector<uint8_t>> EncodeDatagram(std::string_view hostport,
                                                    std::span<const uint8_t> payload) {
  auto addr = EncodeAddress(hostport);
  if (!addr)
    return std::unexpected(common::Error::Wrap("encode address: " + addr.error().Text(), addr.error()));
  if (addr->empty() || addr->size() > 0xFFFF)
    return std::unexpected(common::Errorf("address too long: {}", addr->size()));
  if (payload.size() > 0xFFFF)
    return std::unexpected(common::Errorf("payload too large: {}", payload.size()));
  std::vector<uint8_t> out = {static_cast<uint8_t>(addr->size() >> 8), static_cast<uint8_t>(addr->size()),
                              static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), addr->begin(), addr->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

common::Result<std::optional<std::pair<Datagram, size_t>>> DecodeDatagram(std::span<const uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  const size_t alen = (size_t{b[0]} << 8) | b[1];
  const size_t plen = (size_t{b[2]} << 8) | b[3];
  if (alen == 0) return std::unexpected(common::Errorf("invalid address length: {}", alen));
  // Only the address is awaited here, so a bad one is reported before the payload arrives.
  if (b.size() < 4 + alen) return std::nullopt;
  auto addr = DecodeAddress(b.subspan(4, alen));
  if (!addr)
    return std::unexpected(common::Error::Wrap("decode address: " + addr.error().Text(), addr.error()));
  // All `alen` bytes are present, so an address wanting more overruns its declared length, and
  // further input could not help.
  if (!*addr) return std::unexpected(common::Error("decode address: unexpected EOF"));
  if (b.size() < 4 + alen + plen) return std::nullopt;
  Datagram d;
  d.address = std::move((*addr)->first);
  d.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(4 + alen),
                   b.begin() + static_cast<std::ptrdiff_t>(4 + alen + plen));
  return std::pair{std::move(d), 4 + alen + plen};
}

}  // namespace transport::sudoku
