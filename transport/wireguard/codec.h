// WireGuard's four messages as bytes: sizes and field offsets, the little-endian type word (or an
// AmneziaWG header value) and the padding AmneziaWG puts in front of each message. Every length is
// checked here, before anything is decrypted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace transport::wireguard {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTimestampSize = 12;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagSize;  // a keep-alive

// Offsets inside the messages.
namespace initiation {
inline constexpr size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132;
}
namespace response {
inline constexpr size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
}
namespace cookie {
inline constexpr size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
namespace transport_data {
inline constexpr size_t kReceiver = 4, kCounter = 8, kData = 16;
}

enum class MessageType : uint8_t { Initiation = 0, Response = 1, CookieReply = 2, Transport = 3 };

// An inclusive range of header values; WireGuard's own is the single value 1, 2, 3 or 4.
struct HeaderRange {
  uint32_t min = 0;
  uint32_t max = 0;
  bool Contains(uint32_t v) const { return v >= min && v <= max; }
  bool Overlaps(const HeaderRange& o) const { return min <= o.max && o.min <= max; }
};

// How messages are framed on the wire: padding in front of each kind and the header values.
// The default is plain WireGuard.
struct Framing {
  std::array<size_t, 4> padding = {0, 0, 0, 0};  // s1..s4
  std::array<HeaderRange, 4> header = {{{1, 1}, {2, 2}, {3, 3}, {4, 4}}};

  size_t Padding(MessageType t) const { return padding[size_t(t)]; }
  const HeaderRange& Header(MessageType t) const { return header[size_t(t)]; }
};

struct Classified {
  MessageType type;
  std::span<uint8_t> message;  // the message itself, without padding
};

// Which message a datagram holds: the handshake kinds by their exact length, transport data by its
// minimum length, each with a header value in its kind's range. Anything else is not a message.
std::optional<Classified> Classify(std::span<uint8_t> datagram, const Framing& framing);

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t Load64(const uint8_t* p) { return uint64_t(Load32(p)) | uint64_t(Load32(p + 4)) << 32; }
inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, uint32_t(v));
  Store32(p + 4, uint32_t(v >> 32));
}

// TAI64N of a Unix time in nanoseconds: 8 bytes big-endian seconds with the 2^62 + 10 label, then 4
// bytes big-endian nanoseconds.
std::array<uint8_t, kTimestampSize> Tai64n(int64_t unix_nanos);

}  // namespace transport::wireguard
