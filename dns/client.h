// The upstream client interface and the plain upstream over UDP or TCP: one fresh connection per
// query, opened through the DNS dialer; a truncated UDP answer is asked again over TCP.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/resolver/resolver.h"
#include "constant/interfaces.h"
#include "lib/dns/msg.h"
#include "tunnel/dns_dialer.h"

namespace dns {

template <typename T>
using Task = boost::asio::awaitable<T>;
using common::Context;
using common::Result;
using lib::dns::Msg;
// The key=value parameters written after "#" in a server's address.
using Params = std::map<std::string, std::string>;

// Every upstream kind. ExchangeContext returns once `ctx` ends; it never changes the query it is given
// beyond its own copy.
class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // The server as log lines show it ("udp://8.8.8.8:53").
  virtual std::string Address() const = 0;
  virtual Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) = 0;
  // Drops every connection kept for reuse.
  virtual void ResetConnection() = 0;
};
using dnsClientPtr = std::shared_ptr<dnsClient>;

// Settings of one exchange over one connection.
inline constexpr size_t kDatagramReceiveSize = 4096;
inline constexpr std::chrono::seconds kExchangeTimeout{5};

extern const common::Error ErrIdMismatch;  // "dns: id mismatch"

// The truncated UDP answer, kept as a detail of the error when the TCP retry could not be dialled.
struct TruncatedAnswer {
  Msg msg;
};

// Sends `query` over `conn` and reads its answer, with write and read deadlines 5 s from now. A
// datagram connection skips answers of another id until the read deadline; a stream connection
// frames messages with a 2-byte length and fails on another id.
Task<Result<Msg>> ExchangeConn(common::net::ConnPtr conn, const Msg& query, bool datagram);

// The receive size for datagram answers: 4096, or the query's EDNS0 size when that is above 511.
size_t DatagramReceiveSize(const Msg& query);

class client final : public dnsClient {
 public:
  client(std::string host, std::string port, tunnel::DNSDialer dialer, std::string schema);

  std::string Address() const override;
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override {}

 private:
  std::string port_;
  std::string host_;
  tunnel::DNSDialer dialer_;
  std::string schema_;
};

// "host:port" split at its last colon, the host without brackets.
std::pair<std::string, std::string> SplitServerAddress(const std::string& addr);
// A server parameter is on only when its value is exactly "true".
bool ParamIsTrue(const Params& params, const std::string& key);

// `addr` is "host:port" (split at its last colon); `net` beginning with "tcp" selects TCP.
std::shared_ptr<client> newClient(const std::string& addr, component::resolver::ResolverPtr r,
                                  const std::string& net, const Params& params,
                                  constant::ProxyAdapterPtr proxy_adapter, const std::string& proxy_name);

}  // namespace dns
