// The HTTP/1.1 client: requests over the engine's streams (dialed by a replaceable function, so they
// may run through a proxy), TLS for https, redirects, basic auth from the URL and a pool of idle
// connections per scheme, host and port.
//
// Credentials (from the URL or an Authorization header of the caller) go only to the scheme, host and
// port of the request's URL: a redirect elsewhere, https to http included, goes without them. Error
// texts show URLs with the password written as "***".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/http/message.h"
#include "component/http/transport.h"
#include "component/tls/config.h"

namespace component::http {

// network ("tcp") and "host:port".
using DialFunc = std::function<common::net::Task<common::Result<common::net::ConnPtr>>(
    common::Context ctx, std::string network, std::string address)>;

extern const common::Error ErrTooManyRedirects;     // "stopped after 10 redirects"
extern const common::Error ErrTLSHandshakeTimeout;  // "net/http: TLS handshake timeout"

struct ClientOptions {
  // The engine's dialer when empty.
  DialFunc dial;
  // Opens https connections with TLS already done, in place of dial and the TLS settings below.
  DialFunc dial_tls;
  // The TLS settings of https connections; the server name defaults to the URL's host.
  component::tls::Config tls;
  size_t max_header_bytes = 1 << 20;
  // 0: no limit.
  size_t max_body_bytes = 0;
  // A longer body is cut to max_body_bytes (the connection is then dropped) instead of failing.
  bool truncate_body = false;
  // Limit of each TLS handshake; 0: only the request's context bounds it.
  std::chrono::nanoseconds tls_handshake_timeout{0};
  size_t max_idle_per_host = 2;
  // Idle connections kept in all; 0: no limit beyond max_idle_per_host.
  size_t max_idle_total = 0;
  // Connections per scheme, host and port, dialling, busy and idle together; a request beyond it
  // waits for one to be returned (a returned one is then closed so that the waiter dials). 0: no limit.
  size_t max_conns_per_host = 0;
  // An idle connection unused for this long is closed; 0: kept until the pool is closed.
  std::chrono::nanoseconds idle_timeout{0};
  // Redirect responses are returned as they are when false.
  bool follow_redirects = true;
};

class Client final : public Transport, public IdleCloser {
 public:
  explicit Client(ClientOptions options = {});
  ~Client() override;

  // Sends `req` (req.url absolute) and returns the final response after at most 10 redirects. The
  // context bounds the whole exchange; cancelling it closes the connection in use.
  common::net::Task<common::Result<Response>> Do(common::Context ctx, Request req);

  void CloseIdleConnections() override;
  // Idle connections held for `key` ("https://host:port"); for tests and statistics.
  size_t IdleCount(const std::string& key) const;
  const ClientOptions& Options() const { return options_; }

 private:
  struct Hop;
  common::net::Task<common::Result<Response>> RoundTrip(common::Context ctx, const Hop& hop);
  common::net::Task<common::Result<common::net::ConnPtr>> Connect(common::Context ctx, const Hop& hop);
  common::net::Task<common::Result<common::net::ConnPtr>> Dial(common::Context ctx, const Hop& hop);
  common::net::ConnPtr TakeIdle(const std::string& key);
  // `ex` is the executor the connection was used on: its idle timer runs there.
  void PutIdle(const std::string& key, common::net::ConnPtr conn, const boost::asio::any_io_executor& ex);
  // Closes a connection of `key` that is not pooled and gives its place back.
  void Drop(const std::string& key, const common::net::ConnPtr& conn);

  struct Pool;
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace component::http
