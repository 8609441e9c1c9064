// The server side of the WebSocket handshake and the frame writer of the controller's streams, and
// the one sender the streaming routes share (text frames, or pieces of a chunked JSON body).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/conn.h"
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

// Writes the messages of a stream: each one a text frame on a taken-over connection, or a piece of a
// 200 "application/json" body (chunked on HTTP/1.1, DATA frames on HTTP/2) whose status and header go
// out with the first message.
class StreamSender {
 public:
  explicit StreamSender(common::net::ConnPtr conn) : conn_(std::move(conn)) {}
  explicit StreamSender(component::http::BodyWriter& body) : body_(&body) {}
  // The 101 reply for `key`.
  common::net::Task<common::Result<void>> Accept(std::string_view key);
  common::net::Task<common::Result<void>> Send(std::string_view message);

 private:
  common::net::ConnPtr conn_;
  component::http::BodyWriter* body_ = nullptr;
};

// The response that turns into a stream: a failed handshake's reply, a takeover that accepts the
// handshake and runs `body` with the sender (the connection is closed when `body` ends), or a streamed
// JSON body that ends with `body`.
using StreamBody = std::function<common::net::Task<void>(StreamSender& sender)>;
component::http::Response StartStream(const component::http::Request& req, StreamBody body);

}  // namespace hub::route
