// Wire forms of the multiplex wrapper: the carrier preface, the request that opens each stream and
// its answer, the padding frame head and the packet framing of UDP streams. Pure functions over bytes.
//
// Preface: version (0 or 1), protocol (0 smux, 1 yamux, 2 h2mux); version 1 adds a padding byte (0 or 1).
// Stream request: flags (bit 0 UDP), then the destination as a SOCKS5 address.
// Stream answer: status 0 (ok) or 1 (error, then a 2-byte length and the message).
// Padding frame head: 2-byte data length, 2-byte padding length; data and zero padding follow.
// UDP packet: the destination as a SOCKS5 address, a 2-byte length and the payload.
// Every integer is big-endian.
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
#include "common/net/addr.h"

namespace transport::mux {

enum class Protocol : uint8_t { kSmux = 0, kYamux = 1, kH2mux = 2 };

// "smux", "yamux" or "h2mux"; an empty text is h2mux; anything else gives nothing.
std::optional<Protocol> ParseProtocol(std::string_view text);
std::string_view ProtocolName(Protocol p);

// The destination every carrier is opened to; the server side recognises it.
inline constexpr std::string_view kMarkerHost = "sp.mux.sing-box.arpa";
inline constexpr uint16_t kMarkerPort = 444;
// The destination of the stream that carries the rate exchange.
inline constexpr std::string_view kBrutalExchangeHost = "_BrutalBwExchange";

inline constexpr uint8_t kVersion0 = 0;
inline constexpr uint8_t kVersion1 = 1;

struct Preface {
  uint8_t version = kVersion1;
  Protocol protocol = Protocol::kSmux;
  bool padding = false;
};

std::vector<uint8_t> EncodePreface(const Preface& p);
// The fixed bytes before the optional padding flag.
inline constexpr size_t kPrefaceHeadSize = 2;
// Size of the whole preface given its head, or an error for an unknown version or protocol.
common::Result<size_t> PrefaceSize(std::span<const uint8_t> head);
common::Result<Preface> DecodePreface(std::span<const uint8_t> b);

inline constexpr uint8_t kFlagUDP = 1;

struct StreamRequest {
  bool udp = false;
  common::net::Socksaddr destination;
};

// Fails for a destination that has no SOCKS5 form (no host, or a name above 255 bytes).
common::Result<std::vector<uint8_t>> EncodeStreamRequest(const StreamRequest& r);
// The request at the front of `b` and its length; nothing while `b` is too short; an error for
// bytes that can never become a request.
struct Decoded {
  StreamRequest request;
  size_t size = 0;
};
common::Result<std::optional<Decoded>> DecodeStreamRequest(std::span<const uint8_t> b);

inline constexpr uint8_t kStatusOK = 0;
inline constexpr uint8_t kStatusError = 1;
std::vector<uint8_t> EncodeStreamResponse(std::optional<std::string_view> error);

inline constexpr size_t kPaddingHeadSize = 4;
inline constexpr size_t kMaxFrameData = 65535;
struct PaddingHead {
  uint16_t data = 0;
  uint16_t padding = 0;
};
std::array<uint8_t, kPaddingHeadSize> EncodePaddingHead(PaddingHead h);
PaddingHead DecodePaddingHead(std::span<const uint8_t, kPaddingHeadSize> b);

// The rate exchange: the client opens a stream to kBrutalExchangeHost (port 0) and writes its receive
// rate; the server answers with a stream answer and, when ok, its own receive rate. Rates are 8-byte
// counts of bytes per second; the least rate either side accepts is kBrutalMinBps.
inline constexpr uint64_t kBrutalMinBps = 65536;
std::array<uint8_t, 8> EncodeRate(uint64_t bps);
uint64_t DecodeRate(std::span<const uint8_t, 8> b);

extern const common::Error ErrBadPreface;     // "mux: bad preface"
extern const common::Error ErrBadRequest;     // "mux: bad stream request"
extern const common::Error ErrPacketTooLong;  // "mux: packet too long"

}  // namespace transport::mux
