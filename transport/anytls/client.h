// The AnyTLS client of one configured server: each proxied connection is one stream of a pooled
// session; a new session dials TCP, runs the TLS client handshake and writes the preamble.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/preamble.h"
#include "transport/anytls/session/client.h"
#include "transport/vmess/tls.h"

namespace transport::anytls {

// Dials (network, "host:port") through the outbound's dialer.
using DialFunc = std::function<common::net::Task<common::Result<common::net::ConnPtr>>(
    common::Context, std::string network, std::string address)>;

struct ClientConfig {
  std::string password;
  std::chrono::steady_clock::duration idle_session_check_interval{};
  std::chrono::steady_clock::duration idle_session_timeout{};
  int64_t min_idle_session = 0;
  std::string server;  // host:port
  DialFunc dialer;
  vmess::TLSConfig tls_config;
};

class Client {
 public:
  // The cleanup of idle sessions runs on `ex`.
  static std::shared_ptr<Client> NewClient(common::Context ctx, ClientConfig config,
                                           const boost::asio::any_io_executor& ex,
                                           common::SteadyClock clock = {});

  // A stream to `destination`: its address is the stream's first write.
  common::net::Task<common::Result<common::net::ConnPtr>> CreateProxy(common::Context ctx,
                                                                      common::net::Socksaddr destination);
  common::Result<void> Close();

  session::Client& Pool() { return *pool_; }
  const std::shared_ptr<padding::Holder>& Padding() const { return padding_; }

 private:
  common::net::Task<common::Result<common::net::ConnPtr>> CreateOutConnection(common::Context ctx);

  ClientConfig config_;
  PasswordDigest password_sha256_{};
  std::shared_ptr<padding::Holder> padding_;
  std::shared_ptr<session::Client> pool_;
};

}  // namespace transport::anytls
