// DNS over TLS: the stream framing of DNS over TCP inside a TLS stream. Up to 8 idle connections are
// kept and reused, the most recently returned first; a pooled connection that fails is dropped
// silently and the query goes on over the next one or a fresh dial.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "dns/client.h"

namespace dns {

class dnsOverTLS final : public dnsClient {
 public:
  static constexpr size_t kMaxIdle = 8;

  dnsOverTLS(std::string host, std::string port, tunnel::DNSDialer dialer, bool skip_cert_verify,
             bool disable_reuse);
  // Closes the pooled connections.
  ~dnsOverTLS() override;

  std::string Address() const override;
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override;
  Result<void> Close();

  // Idle connections now pooled.
  size_t PoolSize() const;

  // Shared with every exchange task, which may outlive the client.
  struct State;

 private:
  std::shared_ptr<State> st_;
};

// `addr` is "host:port" (split at its last colon); reads `skip-cert-verify` and `disable-reuse`.
std::shared_ptr<dnsOverTLS> newDoTClient(const std::string& addr, component::resolver::ResolverPtr r,
                                         const Params& params, constant::ProxyAdapterPtr proxy_adapter,
                                         const std::string& proxy_name);

}  // namespace dns
