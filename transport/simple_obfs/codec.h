// The simple-obfs client's wire forms: the WebSocket-upgrade request of "http" mode and the records of
// "tls" mode, and the readers that strip the server's side of both. Pure functions and state machines
// over bytes; the connection wrappers (http.h, tls.h) do the I/O.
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

namespace transport::simple_obfs {

// The pooled buffer a response head is gathered in; a head that does not end within it is refused.
inline constexpr size_t kResponseHeadLimit = 32768;
// A TLS-mode write is cut into records of at most this many bytes.
inline constexpr size_t kMaxRecordPayload = 16384;
// The server's handshake records up to and including the type and version of its first
// application-data record; every later record starts with 3 type and version bytes.
inline constexpr size_t kFirstResponsePrefix = 105;
inline constexpr size_t kRecordPrefix = 3;

extern const common::Error ErrRandom;  // the cryptographic random source failed

// The random parts of the upgrade request.
struct RequestRandom {
  int ua_minor = 0;  // 0 to 53
  int ua_patch = 0;  // 0 or 1
  std::array<uint8_t, 16> key{};
};
common::Result<RequestRandom> DrawRequestRandom();

// GET / HTTP/1.1 with Host (":port" added unless the port is "80"), User-Agent, Content-Length (only
// with a body), then Connection, Sec-Websocket-Key and Upgrade, the blank line and the body.
std::string UpgradeRequestHead(std::string_view host, std::string_view port, size_t body_len,
                               const RequestRandom& rnd);

// The offset just past the first CR LF CR LF of `head`, searching from `from` (bytes before it were
// searched already; the terminator may straddle them).
std::optional<size_t> FindHeadEnd(std::span<const uint8_t> head, size_t from = 0);

// The random parts of a ClientHello.
struct HelloRandom {
  std::array<uint8_t, 28> random{};
  std::array<uint8_t, 32> session_id{};
};
common::Result<HelloRandom> DrawHelloRandom();

// The ClientHello record that carries `ticket` (at most kMaxRecordPayload bytes) as its session
// ticket and `server` as its server name: 217 + ticket + server bytes.
std::vector<uint8_t> ClientHello(std::string_view server, std::span<const uint8_t> ticket, uint32_t unix_time,
                                 const HelloRandom& rnd);

// 17 03 03, the payload length, the payload (at most kMaxRecordPayload bytes): writes 5 + payload
// bytes into `out` and returns them.
std::span<uint8_t> AppDataRecord(std::span<const uint8_t> payload, std::span<uint8_t> out);

// Strips the server's TLS framing: skips the first response's prefix and every record's type and
// version, reads the length and yields the payload. The server's bytes are taken on trust beyond the
// length fields.
class RecordReader {
 public:
  struct Step {
    size_t used = 0;                   // bytes of the input consumed
    std::span<const uint8_t> payload;  // payload among them (a part of the input), at most `max` bytes
  };
  // Consumes input until it yields payload or runs out.
  Step Next(std::span<const uint8_t> in, size_t max);

  // Payload bytes of the current record still to come.
  size_t Remain() const { return phase_ == Phase::Payload ? remain_ : 0; }
  // `n` (at most Remain()) payload bytes were read past the reader, straight into a caller's buffer.
  void Took(size_t n);
  // True where the stream may end cleanly: before a prefix or a length field has begun.
  bool AtBoundary() const;

 private:
  enum class Phase { Prefix, Length, Payload };
  void EndRecord();

  Phase phase_ = Phase::Prefix;
  size_t prefix_ = kFirstResponsePrefix;  // size of the prefix being skipped
  size_t skip_ = kFirstResponsePrefix;    // bytes of it left
  std::array<uint8_t, 2> len_{};
  size_t have_ = 0;  // length bytes gathered
  size_t remain_ = 0;
};

}  // namespace transport::simple_obfs
