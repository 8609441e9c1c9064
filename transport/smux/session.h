// smux sessions (versions 1 and 2) over a reliable stream, client and server. Streams are
// common::net::Conn. Received data waits in per-stream buffers, bounded together by the session's
// receive buffer (reading from the stream pauses while it is full); version 2 also keeps each stream
// within the window its peer announces and announces its own per-stream buffer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "common/net/conn.h"

namespace transport::smux {

struct Config {
  int Version = 1;
  bool KeepAliveDisabled = false;
  std::chrono::milliseconds KeepAliveInterval{std::chrono::seconds(10)};
  std::chrono::milliseconds KeepAliveTimeout{std::chrono::seconds(30)};
  size_t MaxFrameSize = 32768;
  size_t MaxReceiveBuffer = 4194304;
  size_t MaxStreamBuffer = 65536;
};

// Version 1 or 2, a keep-alive time-out not below its interval, a frame size of 1..65535 and buffers
// that hold at least one frame.
common::Result<void> VerifyConfig(const Config& c);

// A version-2 sender's assumption about a peer's window until the peer's first window update.
inline constexpr uint32_t kInitialPeerWindow = 262144;

extern const common::Error ErrGoAway;            // "smux: stream id overflows, should start a new connection"
extern const common::Error ErrTimeoutKeepalive;  // "smux: keepalive timeout"
extern const common::Error ErrSessionClosed;     // "smux: session closed"

class Session {
 public:
  struct Impl;
  explicit Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the session.
  ~Session();

  common::net::Task<common::Result<common::net::ConnPtr>> OpenStream();
  // The next stream the peer opened; ErrSessionClosed (or the session's failure) once it has ended.
  common::net::Task<common::Result<common::net::ConnPtr>> AcceptStream();
  common::Result<void> Close();
  bool IsClosed() const;
  size_t NumStreams() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Start a session over `conn`, which it owns; its tasks run on `ex`.
common::Result<std::unique_ptr<Session>> Client(common::net::ConnPtr conn, const Config& config,
                                                boost::asio::any_io_executor ex);
common::Result<std::unique_ptr<Session>> Server(common::net::ConnPtr conn, const Config& config,
                                                boost::asio::any_io_executor ex);

}  // namespace transport::smux
