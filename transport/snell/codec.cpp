/*
 * Turns Snell's client messages into bytes and the server's bytes back into values, touching no
 * connection. TCPHeader or UDPHeader opens a request, and ReplyReader then takes the answer in
 * steps, its caller alternating Want() and Feed(). After a UDP request, UDPPacketHeader prefixes
 * what goes out and DecodeServerPacket splits what comes in; the two directions use different
 * layouts. Bad input comes back as one of the sentinel errors or as an empty optional.
 */
#include "transport/snell/codec.h"

#include <fmt/format.h>

#include <algorithm>

namespace transport::snell {

const common::Error ErrCommandNotSupport = common::Error::Sentinel("command not support");
const common::Error ErrUnsupportUDPVersion = common::Error::Sentinel("unsupport UDP version");
const common::Error ErrInsufficientUDPLength = common::Error::Sentinel("insufficient UDP length");
const common::Error ErrIPVersionInvalid = common::Error::Sentinel("ip version invalid");
const common::Error ErrHostTooLong = common::Error::Sentinel("snell: host longer than 255 bytes");
const common::Error ErrNoSocksForm = common::Error::Sentinel("snell: target has no SOCKS address form");

// The text is formatted before the message is moved into the detail; the other order would format
// a moved-from string. The detail lets a caller get the code back with As<ServerError>() instead
// of parsing the text.
common::Error NewServerError(uint8_t code, std::string message) {
  std::string text = fmt::format("server reported code: {}, message: {}", code, message);
  return common::Error::WithDetail(std::move(text), ServerError{code, std::move(message)});
}

common::Result<std::vector<uint8_t>> TCPHeader(std::string_view host, uint16_t port, int version) {
  // Without this check a 256-byte host would be cast to length 0 and its bytes read as the port
  // and data. An empty host passes.
  if (host.size() > 255) return common::Fail(ErrHostTooLong);
  std::vector<uint8_t> out;
  // Four fixed bytes, the host and two port bytes: "example.com" with port 443 makes 4 + 11 + 2 =
  // 17 bytes, the last two 01 BB.
  out.reserve(4 + host.size() + 2);
  out.push_back(kProtocolVersion);
  out.push_back(version == kVersion2 ? kCommandConnectV2 : kCommandConnect);
  out.push_back(0);  // client id length
  out.push_back(static_cast<uint8_t>(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

common::Result<std::array<uint8_t, 3>> UDPHeader(int version) {
  if (version < kVersion3) return common::Fail(ErrUnsupportUDPVersion);
  return std::array<uint8_t, 3>{kProtocolVersion, kCommandUDP, 0};
}

size_t ReplyReader::Want() const {
  switch (state_) {
    case State::Reply:
    case State::Code:
    case State::Length:
      return 1;
    case State::Message:
      return length_;
    case State::Done:
      return 0;
  }
  return 0;
}

// Bytes are taken without a size check, so the caller must pass exactly Want() of them. An error
// reply 02 07 03 "bad" takes four calls, of 1, 1, 1 and 3 bytes.
void ReplyReader::Feed(std::span<const uint8_t> in) {
  switch (state_) {
    case State::Reply:
      if (in[0] == kReplyTunnel) {
        state_ = State::Done;
      } else if (in[0] == kReplyError) {
        state_ = State::Code;
      } else {
        // An unknown reply byte ends the exchange at once, with nothing more read.
        err_ = ErrCommandNotSupport;
        state_ = State::Done;
      }
      return;
    case State::Code:
      code_ = in[0];
      state_ = State::Length;
      return;
    case State::Length:
      length_ = in[0];
      // Message must not be entered with length 0: Want() would return 0 before Done(), and a loop
      // on Want() would stop with no error set. An empty message is therefore completed in this
      // same call.
      if (length_ > 0) {
        state_ = State::Message;
        return;
      }
      in = {};
      [[fallthrough]];
    case State::Message:
      // The whole span becomes the message, so it has to arrive in one call.
      err_ = NewServerError(code_, std::string(reinterpret_cast<const char*>(in.data()), in.size()));
      state_ = State::Done;
      return;
    case State::Done:
      return;
  }
}

std::optional<size_t> UDPPacketHeader(socks5::AddrView target, std::span<uint8_t, kMaxUDPHeader> out) {
  const auto whole = socks5::SplitAddr(target);
  // The size comparison also refuses bytes after the address, so the copy below takes one address
  // and port and nothing else.
  if (!whole || whole->size() != target.size()) return std::nullopt;
  out[0] = kProtocolVersion;
  size_t n = 1;
  switch (target[0]) {
    case socks5::AtypIPv4:
      out[n++] = 0;
      out[n++] = 4;
      break;
    case socks5::AtypIPv6:
      out[n++] = 0;
      out[n++] = 6;
      break;
    case socks5::AtypDomainName:
      if (target[1] == 0) return std::nullopt;  // a zero length would read as an address type
      break;
    default:
      return std::nullopt;
  }
  // The address (with a name's length byte) and the port as the SOCKS form holds them.
  const auto rest = target.subspan(1);
  // The type byte is dropped and the rest fits: IPv4 gives 3 + 6 = 9 bytes, IPv6 3 + 18 = 21, and
  // a 255-byte name 1 + 258 = 259, which is kMaxUDPHeader.
  std::copy(rest.begin(), rest.end(), out.begin() + n);
  return n + rest.size();
}

common::Result<ServerPacket> DecodeServerPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return common::Fail(ErrInsufficientUDPLength);
  size_t ip_len = 0;
  if (packet[0] == 4) {
    ip_len = 4;
  } else if (packet[0] == 6) {
    ip_len = 16;
  } else {
    return common::Fail(ErrIPVersionInvalid);
  }
  // IPv4 needs at least 7 bytes and IPv6 19; a packet of just that size is valid and has an empty
  // payload.
  if (packet.size() < 1 + ip_len + 2) return common::Fail(ErrInsufficientUDPLength);
  const std::string_view ip_bytes(reinterpret_cast<const char*>(packet.data() + 1), ip_len);
  const uint16_t port = static_cast<uint16_t>(packet[1 + ip_len] << 8 | packet[2 + ip_len]);
  // The payload is a view, valid only as long as the caller's packet bytes are.
  return ServerPacket{{common::IP::FromBytes(ip_bytes), port}, packet.subspan(3 + ip_len)};
}

}  // namespace transport::snell
