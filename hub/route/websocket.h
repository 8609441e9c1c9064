// The server side of the WebSocket handshake and the frame writer of the controller's streams, and
// the one sender the streaming routes share (text frames, or pieces of a chunked JSON body).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "lib/http/message.h"

namespace hub::route {

// Upgrade is exactly "websocket".
bool IsWebSocketRequest(const lib::http::Request& req);

// The reply for the first failing handshake check, or nullopt when the request may be upgraded.
std::optional<lib::http::Response> CheckWebSocketHandshake(const lib::http::Request& req);

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string WebSocketAccept(std::string_view key);

// The header of one unmasked final frame with `opcode` and a payload of `length` bytes: 2, 4 or 10
// bytes.
std::string FrameHeader(uint8_t opcode, uint64_t length);
inline constexpr uint8_t kOpText = 1;

// Writes messages to a taken-over connection: each one a text frame, or a chunk of a 200
// "application/json" body whose status line and header go out with the first message.
class StreamSender {
 public:
  StreamSender(common::net::ConnPtr conn, bool websocket) : conn_(std::move(conn)), websocket_(websocket) {}
  // The 101 reply for `key`.
  common::net::Task<common::Result<void>> Accept(std::string_view key);
  common::net::Task<common::Result<void>> Send(std::string_view message);
  void Close() { (void)conn_->Close(); }

 private:
  common::net::ConnPtr conn_;
  bool websocket_;
  bool started_ = false;
};

// The response that turns into a stream: a failed handshake's reply, or a takeover that accepts the
// handshake (or starts the chunked body) and runs `body` with the sender; the connection is closed
// when `body` ends.
using StreamBody = std::function<common::net::Task<void>(StreamSender& sender)>;
lib::http::Response StartStream(const lib::http::Request& req, StreamBody body);

}  // namespace hub::route
