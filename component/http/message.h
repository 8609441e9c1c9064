// Requests and responses as callers of the HTTP client and server see them. Bodies are held whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "component/http/header.h"

namespace component::http {

// Takes the next piece of a response body; an error ends the request with it.
using BodySink = std::function<common::Result<void>(std::string_view piece)>;

// The body of a request that is read while its response is written (ServerOptions::stream_request).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next bytes of the body as they arrive; 0 at its end. Fails once the client reset the stream,
  // the connection ended or Close was called.
  virtual common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Wakes a pending read and fails later ones; the client's further bytes are refused.
  virtual void Close() = 0;
};

struct Request {
  std::string method = "GET";
  // Client: the absolute URL. Server: the request target as received.
  std::string url;
  Header header;
  std::string body;
  // Server only: the peer's "host:port", the Host header, and a context that carries the accepted
  // connection's local address (LocalAddrContextKey) and ends with the connection (HTTP/2: with the
  // stream). While a streamed body is written it also ends when the client closes its side.
  std::string remote_addr;
  std::string host;
  common::Context context = common::Context::Background();
  int version = 11;  // 11 or 20
  // Client only: the body of a 2xx response goes here piece by piece instead of Response::body, so it
  // is never held whole (the client's body limit still counts it). Not used with truncate_body.
  BodySink body_sink;
  // Server, requests picked by ServerOptions::stream_request: the body, read as it arrives (`body`
  // stays empty).
  std::shared_ptr<BodyReader> body_reader;
};

// The body of a response that is written while it is being sent (see Response::stream).
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends `data` as the next piece of the body; the status and header go out with the first piece.
  // Returns once the connection can take more. Fails when the client reset the stream, the
  // connection ended, or the deadline passed first (the body is then abandoned).
  virtual common::net::Task<common::Result<void>> Write(std::string_view data,
                                                        std::chrono::steady_clock::time_point deadline) = 0;
  // Sends `head` and `data` as one piece, as if joined (a framing header and its payload).
  virtual common::net::Task<common::Result<void>> WritePieces(std::string_view head, std::string_view data,
                                                              std::chrono::steady_clock::time_point deadline);
  // Abandons the body at once (HTTP/2: the stream is reset), waking a pending write.
  virtual void Close() {}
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
  // Server: when set, `body` is ignored and the function writes the body instead; the response ends
  // when it returns. HTTP/1.1 sends it chunked and closes the connection afterwards; HTTP/2 sends DATA
  // frames as the peer's flow-control windows allow.
  std::function<common::net::Task<void>(BodyWriter& body)> stream;
};

// The key under which a server's request context holds the accepted connection's local address
// (a common::net::Addr).
extern const int LocalAddrContextKey;

}  // namespace component::http
