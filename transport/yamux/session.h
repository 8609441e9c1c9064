// yamux sessions (framing version 0) over a reliable stream, client and server. Streams are
// common::net::Conn with a per-stream window of 256 KiB in each direction; the receiver grants more
// as the reader consumes. Pings are answered; a Go Away or a protocol error ends the session.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/net/conn.h"

namespace transport::yamux {

inline constexpr uint8_t kTypeData = 0;
inline constexpr uint8_t kTypeWindowUpdate = 1;
inline constexpr uint8_t kTypePing = 2;
inline constexpr uint8_t kTypeGoAway = 3;

inline constexpr uint16_t kFlagSYN = 1;
inline constexpr uint16_t kFlagACK = 2;
inline constexpr uint16_t kFlagFIN = 4;
inline constexpr uint16_t kFlagRST = 8;

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialWindow = 262144;

struct Header {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream = 0;
  uint32_t length = 0;
};
std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h);
// Fails for a version other than 0 or an unknown type.
common::Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> b);

extern const common::Error ErrSessionClosed;  // "yamux: session closed"
extern const common::Error ErrStreamReset;    // "yamux: stream reset"
extern const common::Error ErrProtocol;       // "yamux: protocol error"

class Session {
 public:
  struct Impl;
  explicit Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  common::net::Task<common::Result<common::net::ConnPtr>> OpenStream();
  common::net::Task<common::Result<common::net::ConnPtr>> AcceptStream();
  common::Result<void> Close();
  bool IsClosed() const;
  size_t NumStreams() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Start a session over `conn`, which it owns; its tasks run on `ex`.
std::unique_ptr<Session> Client(common::net::ConnPtr conn, boost::asio::any_io_executor ex);
std::unique_ptr<Session> Server(common::net::ConnPtr conn, boost::asio::any_io_executor ex);

}  // namespace transport::yamux
