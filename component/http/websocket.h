// WebSocket over the engine's streams, seen as an engine stream of binary messages: Write sends one
// message, Read returns the bytes of the messages received in order. Reads and writes may run from
// different tasks at once.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/http/header.h"
#include "component/http/message.h"

namespace component::http {

struct WebSocketOptions {
  // Messages longer than this fail the read ("message too big") and close the connection.
  size_t max_message_bytes = 16 << 20;
  size_t max_header_bytes = 64 << 10;
};

// The handshake response the client got (status 101 and its header).
struct WebSocketHandshake {
  int status = 0;
  Header header;
};

// Client: the handshake for `host` (the Host header) and `target` over `conn`, with extra header
// fields. The stream takes `conn` over.
common::net::Task<common::Result<common::net::ConnPtr>> DialWebSocket(
    common::Context ctx, common::net::ConnPtr conn, std::string host, std::string target, Header header = {},
    WebSocketOptions options = {}, WebSocketHandshake* handshake = nullptr);

// Server: reads the upgrade request from `conn` and accepts it when `check` (may be empty) approves
// the request; a request that is not an upgrade, or refused, gets an error response.
struct AcceptedWebSocket {
  common::net::ConnPtr conn;
  Request request;
};
common::net::Task<common::Result<AcceptedWebSocket>> AcceptWebSocket(
    common::Context ctx, common::net::ConnPtr conn, std::function<bool(const Request&)> check = {},
    WebSocketOptions options = {});

}  // namespace component::http
