// The HTTP/2 client: one connection over a caller-supplied stream (ClientConn), and a transport that
// dials and pools such connections per host (Http2Transport). Idle connections can be pinged
// (read-idle health check); Shutdown ends a connection gracefully (GOAWAY, in-flight streams finish),
// Close at once, failing its streams with the given error.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/http/client.h"
#include "component/http/message.h"
#include "component/http/transport.h"

namespace component::http {

extern const common::Error
    ErrClientConnForceClosed;  // "http2: client connection force closed via ClientConn.Close"
extern const common::Error ErrClientConnClosed;  // "http2: client conn is closed"

struct Http2Options {
  // With no frame read for this long, a PING is sent; no answer within ping_timeout closes the
  // connection. Zero turns the check off.
  std::chrono::steady_clock::duration read_idle_timeout{};
  std::chrono::steady_clock::duration ping_timeout = std::chrono::seconds(15);
  // A connection without a stream for this long is shut down (GOAWAY, then closed). Zero: never.
  std::chrono::steady_clock::duration idle_timeout{};
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 0;  // 0: no limit
};

class Http2Stream;

class ClientConn {
 public:
  // Starts HTTP/2 (preface and settings) over `conn`, which it takes over.
  static common::net::Task<common::Result<std::shared_ptr<ClientConn>>> New(common::net::ConnPtr conn,
                                                                            Http2Options options = {});
  ~ClientConn();

  // Sends `req` (absolute URL) and returns the whole response.
  common::net::Task<common::Result<Response>> RoundTrip(common::Context ctx, Request req);
  // Opens a full-duplex stream: the headers of `req` go out (its body is ignored), then the caller
  // writes the request body and reads the response body through the returned stream while both
  // flow. `ctx` governs the whole stream: its end resets it.
  common::net::Task<common::Result<std::shared_ptr<Http2Stream>>> OpenStream(common::Context ctx,
                                                                             Request req);
  // GOAWAY, then the stream is closed once the streams in flight are done.
  void Shutdown();
  // Fails pending and future requests with `err` and closes the stream. Never blocks.
  void Close(const common::Error& err);
  bool CanTakeNewRequest() const;
  size_t ActiveStreams() const;
  const common::net::ConnPtr& TransportConn() const;

  struct Impl;

 private:
  explicit ClientConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One request/response stream of a ClientConn. Writes are buffered up to a bounded amount, beyond
// which Write waits for the peer's flow-control window; the response body is taken from the peer
// only as fast as Read consumes it. Methods may be called from any executor; one reader and one
// writer at a time.
class Http2Stream {
 public:
  ~Http2Stream();
  // The response status and headers (body empty), once they arrive.
  common::net::Task<common::Result<Response>> ResponseHead();
  // Response body bytes; 0 at its end.
  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf);
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf);
  // Ends the request body (END_STREAM once the buffered bytes are sent).
  common::net::Task<common::Result<void>> CloseWrite();
  // Resets the stream unless it ended already. Never blocks.
  void Close();

  struct State;

 private:
  friend class ClientConn;
  explicit Http2Stream(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Dials (through ClientOptions::dial, TLS with ALPN "h2" for https, prior knowledge for http) and
// keeps one or more ClientConns per host:port.
class Http2Transport final : public Transport, public IdleCloser {
 public:
  explicit Http2Transport(ClientOptions options = {}, Http2Options h2 = {});
  ~Http2Transport() override;

  common::net::Task<common::Result<Response>> RoundTrip(common::Context ctx, Request req);
  void CloseIdleConnections() override;
  // Force-closes every connection, busy or not, and empties the pool.
  void CloseAllConnections();
  size_t PooledConnections() const;

 private:
  ClientOptions options_;
  Http2Options h2_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<ClientConn>>> conns_;
  std::map<const ClientConn*, std::vector<std::string>> keys_;
};

}  // namespace component::http
