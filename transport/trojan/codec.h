// The Trojan wire forms as pure functions over bytes: the password key, the request header and the
// UDP packet framing. Addresses are SOCKS5 addresses (transport/socks5/addr.h). Nothing here does I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "transport/socks5/addr.h"

namespace transport::trojan {

inline constexpr size_t kKeyLength = 56;
using KeyBytes = std::array<uint8_t, kKeyLength>;

// Commands.
inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 3;
inline constexpr uint8_t kCommandMux = 0x7F;

// The longest payload of one packet this codec writes or accepts.
inline constexpr size_t kMaxPacketSize = 8192;

inline constexpr std::array<uint8_t, 2> kCRLF = {0x0D, 0x0A};

// SHA-224 of the password, as 56 lower-case hexadecimal characters.
KeyBytes Key(std::string_view password);

// The request header: key, CR LF, command, address, CR LF.
std::vector<uint8_t> EncodeHeader(uint8_t command, socks5::AddrView addr, const KeyBytes& key);

// The result of a decoder given a prefix of the stream: the value and the bytes it took, or the total
// count of bytes it needs (more than it was given). No decoder asks for a byte past its header.
template <typename T>
struct Decoded {
  std::optional<T> value;
  size_t consumed = 0;
  size_t need = 0;

  static Decoded Need(size_t n) {
    Decoded d;
    d.need = n;
    return d;
  }
  static Decoded Done(T v, size_t consumed) {
    Decoded d;
    d.value = std::move(v);
    d.consumed = consumed;
    return d;
  }
};

struct Header {
  KeyBytes key{};
  uint8_t command = 0;
  socks5::Addr addr;
};
inline constexpr size_t kMaxHeaderSize = kKeyLength + 2 + 1 + socks5::MaxAddrLen + 2;

extern const common::Error ErrHeaderInvalid;  // "trojan: invalid header"

// The header as a server reads it; a missing CR LF or an unknown address type fails with
// ErrHeaderInvalid. The key is not checked here.
common::Result<Decoded<Header>> DecodeHeader(std::span<const uint8_t> in);

// The request as the server reads it after the key and its line end: command, address and, outside
// a multiplexed stream, a line end that is not compared. A command other than CONNECT, UDP ASSOCIATE
// and multiplex, or an unknown address type, fails with ErrHeaderInvalid.
struct Request {
  uint8_t command = 0;
  socks5::Addr addr;
};
common::Result<Decoded<Request>> DecodeRequest(std::span<const uint8_t> in, bool in_mux);

// Appends one packet (address, length, CR LF, payload) to `out`; the payload must be at most 65535.
void EncodePacket(std::vector<uint8_t>& out, socks5::AddrView addr, std::span<const uint8_t> payload);

// The header of one packet: its address (into `in`) and its payload length; the CR LF is not checked.
struct PacketHeader {
  socks5::AddrView addr;
  uint16_t length = 0;
};
extern const common::Error ErrReadAddr;    // "read addr error"
extern const common::Error ErrParseAddr;   // "parse addr error"
extern const common::Error ErrReadLength;  // "read length error"
extern const common::Error ErrInvalid;     // "packet invalid"
extern const common::Error ErrReadCRLF;    // "read crlf error"
extern const common::Error ErrReadPacket;  // "read packet error"

// Fails with ErrReadAddr for an unknown address type and ErrParseAddr for a domain address; the length
// is not checked against kMaxPacketSize here.
common::Result<Decoded<PacketHeader>> DecodePacketHeader(std::span<const uint8_t> in);

}  // namespace transport::trojan
