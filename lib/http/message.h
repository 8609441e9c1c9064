// Requests and responses as callers of the HTTP client and server see them. Bodies are held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/context.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "lib/http/header.h"

namespace lib::http {

struct Request {
  std::string method = "GET";
  // Client: the absolute URL. Server: the request target as received.
  std::string url;
  Header header;
  std::string body;
  // Server only: the peer's "host:port", the Host header, and a context that carries the accepted
  // connection's local address (LocalAddrContextKey) and ends with the connection.
  std::string remote_addr;
  std::string host;
  common::Context context = common::Context::Background();
  int version = 11;  // 11 or 20
};

struct Response {
  int status = 0;
  std::string reason;
  Header header;
  std::string body;
  int version = 11;
  // The URL that produced this response, after redirects (password masked).
  std::string final_url;
  // Server, HTTP/1.1 only: when set, nothing of this response is written; the connection leaves the
  // server and is handed over with the bytes already read past the request (WebSocket, streamed
  // bodies). The function owns it from then on.
  std::function<common::net::Task<void>(common::net::ConnPtr conn, std::string buffered)> takeover;
};

// The key under which a server's request context holds the accepted connection's local address
// (a common::net::Addr).
extern const int LocalAddrContextKey;

}  // namespace lib::http
