/*
 * Converts the multiplex wrapper's headers between structs and bytes, keeping no state between
 * calls. A preface is read in two steps: PrefaceSize tells from the first two bytes how long it
 * is, and DecodePreface then takes exactly that many. A stream request is decoded from a buffer
 * that may still be growing, so its decoder separates input that needs more bytes from input that
 * is already wrong.
 */
#include "transport/mux/codec.h"

#include <array>

#include "transport/socks5/addr.h"

namespace transport::mux {

const common::Error ErrBadPreface = common::Error::Sentinel("mux: bad preface");
const common::Error ErrBadRequest = common::Error::Sentinel("mux: bad stream request");
const common::Error ErrPacketTooLong = common::Error::Sentinel("mux: packet too long");

std::optional<Protocol> ParseProtocol(std::string_view text) {
  if (text == "smux") return Protocol::kSmux;
  if (text == "yamux") return Protocol::kYamux;
  if (text.empty() || text == "h2mux") return Protocol::kH2mux;
  return std::nullopt;
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kSmux:
      return "smux";
    case Protocol::kYamux:
      return "yamux";
    case Protocol::kH2mux:
      return "h2mux";
  }
  return "";
}

std::vector<uint8_t> EncodePreface(const Preface& p) {
  std::vector<uint8_t> out{p.version, static_cast<uint8_t>(p.protocol)};
  // Version 0 has no padding byte, so a set padding flag is dropped there; padded yamux in version
  // 1 gives 1, 1, 1.
  if (p.version >= kVersion1) out.push_back(p.padding ? 1 : 0);
  return out;
}

common::Result<size_t> PrefaceSize(std::span<const uint8_t> head) {
  // The 2 is the highest Protocol value, so DecodePreface can cast the byte once this passes; a
  // new protocol must raise it.
  if (head.size() < kPrefaceHeadSize || head[0] > kVersion1 || head[1] > 2)
    return common::Fail(ErrBadPreface);
  return head[0] == kVersion0 ? kPrefaceHeadSize : kPrefaceHeadSize + 1;
}

common::Result<Preface> DecodePreface(std::span<const uint8_t> b) {
  auto size = PrefaceSize(b);
  if (!size) return common::Fail(size.error());
  // The exact match also makes b[2] readable below for version 1.
  if (b.size() != *size) return common::Fail(ErrBadPreface);
  Preface p{b[0], static_cast<Protocol>(b[1]), false};
  if (p.version >= kVersion1) {
    if (b[2] > 1) return common::Fail(ErrBadPreface);
    p.padding = b[2] == 1;
  }
  return p;
}

common::Result<std::vector<uint8_t>> EncodeStreamRequest(const StreamRequest& r) {
  std::optional<socks5::Addr> addr;
  if (r.destination.IsFqdn()) {
    const std::string& name = r.destination.fqdn;
    // The length goes into one byte; a longer name leaves addr unset and fails below.
    if (name.size() <= 255) {
      std::vector<uint8_t> b{socks5::AtypDomainName, static_cast<uint8_t>(name.size())};
      b.insert(b.end(), name.begin(), name.end());
      b.push_back(static_cast<uint8_t>(r.destination.port >> 8));
      b.push_back(static_cast<uint8_t>(r.destination.port));
      addr = socks5::Addr(b);
    }
  } else if (r.destination.IsIP()) {
    addr = socks5::AddrFromStdAddrPort(r.destination.addr, r.destination.port);
  }
  if (!addr || addr->empty()) return common::Fail(ErrBadRequest);
  std::vector<uint8_t> out{static_cast<uint8_t>(r.udp ? kFlagUDP : 0)};
  out.insert(out.end(), addr->Bytes().begin(), addr->Bytes().end());
  return out;
}

common::Result<std::optional<Decoded>> DecodeStreamRequest(std::span<const uint8_t> b) {
  if (b.empty()) return std::optional<Decoded>();
  if ((b[0] & ~kFlagUDP) != 0) return common::Fail(ErrBadRequest);
  // The type and the byte after it settle the address length, so a wrong start fails before the
  // rest arrives.
  if (b.size() >= 3 && !socks5::AddrLen(b[1], b[2])) return common::Fail(ErrBadRequest);
  auto view = socks5::SplitAddr(b.subspan(1));
  if (!view) {
    // Without a full address, a known type means waiting for more; an unknown one fails as soon as
    // two bytes are there.
    if (b.size() >= 2 && b[1] != socks5::AtypIPv4 && b[1] != socks5::AtypIPv6 &&
        b[1] != socks5::AtypDomainName) {
      return common::Fail(ErrBadRequest);
    }
    return std::optional<Decoded>();
  }
  auto dest = socks5::DecodeAddr(*view);
  if (!dest || !dest->IsValid()) return common::Fail(ErrBadRequest);
  // The size counts the flag byte: an IPv4 address with its port takes 7 bytes, so 8 in all.
  return std::optional<Decoded>(Decoded{{(b[0] & kFlagUDP) != 0, *dest}, 1 + view->size()});
}

std::vector<uint8_t> EncodeStreamResponse(std::optional<std::string_view> error) {
  if (!error) return {kStatusOK};
  // The length field has two bytes, so a longer message is cut; an empty one still goes out as an
  // error, with length 0.
  std::string_view m = error->substr(0, 65535);
  std::vector<uint8_t> out{kStatusError, static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

std::array<uint8_t, kPaddingHeadSize> EncodePaddingHead(PaddingHead h) {
  return {static_cast<uint8_t>(h.data >> 8), static_cast<uint8_t>(h.data),
          static_cast<uint8_t>(h.padding >> 8), static_cast<uint8_t>(h.padding)};
}

PaddingHead DecodePaddingHead(std::span<const uint8_t, kPaddingHeadSize> b) {
  return {static_cast<uint16_t>(b[0] << 8 | b[1]), static_cast<uint16_t>(b[2] << 8 | b[3])};
}

std::array<uint8_t, 8> EncodeRate(uint64_t bps) {
  std::array<uint8_t, 8> out;
  // Fills from the low byte at the end, so 65536 becomes 0, 0, 0, 0, 0, 1, 0, 0.
  for (int i = 7; i >= 0; --i, bps >>= 8) out[i] = static_cast<uint8_t>(bps);
  return out;
}

uint64_t DecodeRate(std::span<const uint8_t, 8> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

}  // namespace transport::mux
