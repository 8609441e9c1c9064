// Snell's messages inside the AEAD stream: the TCP and UDP request headers, the server's reply and
// the UDP packets of both directions. Pure functions and a state machine over bytes; the stream
// wrappers (snell.h, packet.h) do the I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "transport/socks5/addr.h"

namespace transport::snell {

inline constexpr int kVersion1 = 1;
inline constexpr int kVersion2 = 2;
inline constexpr int kVersion3 = 3;

inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandConnectV2 = 5;  // the connection stays open for later requests
inline constexpr uint8_t kCommandUDP = 6;
inline constexpr uint8_t kReplyTunnel = 0;
inline constexpr uint8_t kReplyError = 2;

// A UDP payload longer than this is sent as several packets of this size.
inline constexpr size_t kMaxUDPPiece = 0x3FFF;
// 01, then the longest target form: a 255-byte name with its length and port.
inline constexpr size_t kMaxUDPHeader = 1 + 1 + 255 + 2;

extern const common::Error ErrCommandNotSupport;      // "command not support"
extern const common::Error ErrUnsupportUDPVersion;    // "unsupport UDP version"
extern const common::Error ErrInsufficientUDPLength;  // "insufficient UDP length"
extern const common::Error ErrIPVersionInvalid;       // "ip version invalid"
extern const common::Error ErrHostTooLong;            // "snell: host longer than 255 bytes"
extern const common::Error ErrNoSocksForm;            // "snell: target has no SOCKS address form"

// The detail of the error an error reply gives: "server reported code: %d, message: %s".
struct ServerError {
  uint8_t code;
  std::string message;
};
common::Error NewServerError(uint8_t code, std::string message);

// 01, the command (05 for version 2, else 01), 00, the host's length, the host, the port. A host
// that the one-byte length cannot hold is refused.
common::Result<std::vector<uint8_t>> TCPHeader(std::string_view host, uint16_t port, int version);
// 01 06 00; versions below 3 have no UDP.
common::Result<std::array<uint8_t, 3>> UDPHeader(int version);

// The server's reply to one request: a reply byte, and after an error reply its code, the message
// length and the message. Feed it exactly Want() bytes at a time until Done().
class ReplyReader {
 public:
  size_t Want() const;
  void Feed(std::span<const uint8_t> in);
  bool Done() const { return state_ == State::Done; }
  // After Done(): none for a tunnel reply (data follows), else the error the reply stands for.
  const std::optional<common::Error>& Err() const { return err_; }

 private:
  enum class State { Reply, Code, Length, Message, Done };
  State state_ = State::Reply;
  uint8_t code_ = 0;
  uint8_t length_ = 0;
  std::optional<common::Error> err_;
};

// The header of a client packet for a SOCKS-form target (01, then 00 04 and the IPv4 address and
// port, 00 06 and the IPv6 ones, or a name's length, name and port) written into `out`; its length,
// or nothing when `target` is no well-formed SOCKS address.
std::optional<size_t> UDPPacketHeader(socks5::AddrView target, std::span<uint8_t, kMaxUDPHeader> out);

// A server packet: the IP version (04 or 06), the source address and port, the payload.
struct ServerPacket {
  common::AddrPort from;
  std::span<const uint8_t> payload;  // into the packet
};
common::Result<ServerPacket> DecodeServerPacket(std::span<const uint8_t> packet);

}  // namespace transport::snell
