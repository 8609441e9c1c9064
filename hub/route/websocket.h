// The server side of the WebSocket handshake and the frame writer of the controller's streams, and
// the one sender the streaming routes share (text frames, or pieces of a chunked JSON body).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/sync/mutex.h"
#include "component/http/message.h"

namespace hub::route {

// Upgrade is exactly "websocket".
bool IsWebSocketRequest(const component::http::Request& req);

// The reply for the first failing handshake check, or nullopt when the request may be upgraded.
std::optional<component::http::Response> CheckWebSocketHandshake(const component::http::Request& req);

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string WebSocketAccept(std::string_view key);

// The header of one unmasked final frame with `opcode` and a payload of `length` bytes: 2, 4 or 10
// bytes.
std::string FrameHeader(uint8_t opcode, uint64_t length);
inline constexpr uint8_t kOpText = 1;
inline constexpr uint8_t kOpPing = 9;

// Writes the messages of a stream: each one a text frame on a taken-over connection, or a piece of a
// 200 "application/json" body (chunked on HTTP/1.1, DATA frames on HTTP/2) whose status and header go
// out with the first message. `done` ends when the client has gone (its close, a failed ping), so a
// stream with nothing to send still ends with its client.
class StreamSender {
 public:
  StreamSender(common::net::ConnPtr conn, common::Context done)
      : conn_(std::move(conn)), done_(std::move(done)) {}
  StreamSender(component::http::BodyWriter& body, common::Context done)
      : body_(&body), done_(std::move(done)) {}
  // The 101 reply for `key`.
  common::net::Task<common::Result<void>> Accept(std::string_view key);
  common::net::Task<common::Result<void>> Send(std::string_view message);
  // A WebSocket ping frame; nothing on a body stream.
  common::net::Task<common::Result<void>> Ping();
  // Waits `d`; false when the stream ended first.
  common::net::Task<bool> Sleep(std::chrono::steady_clock::duration d);
  const common::Context& Done() const { return done_; }

 private:
  common::net::Task<common::Result<void>> WriteFrame(uint8_t opcode, std::string_view payload);

  common::net::ConnPtr conn_;
  component::http::BodyWriter* body_ = nullptr;
  common::Context done_;
  // Messages and pings come from two tasks; their frames go out one at a time.
  common::sync::Mutex frames_;
};

// The response that turns into a stream: a failed handshake's reply, a takeover that accepts the
// handshake and runs `body` with the sender (the connection is closed when `body` ends), or a streamed
// JSON body that ends with `body`. On a WebSocket the client's frames are read and dropped (so its close
// is seen), and a ping goes out every kPingInterval.
using StreamBody = std::function<common::net::Task<void>(StreamSender& sender)>;
inline constexpr std::chrono::seconds kPingInterval{30};
component::http::Response StartStream(const component::http::Request& req, StreamBody body);

}  // namespace hub::route
