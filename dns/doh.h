// DNS over HTTPS: each query a GET whose "dns" parameter carries the message (URL-safe base64, no
// padding), answered by the message as the body. One HTTP client per server, made at the first query:
// HTTP/2 when the server agrees by ALPN, else HTTP/1.1 ("http" URLs: plain HTTP/1.1). Every failure
// other than the caller's own cancellation replaces the client; a time-out on a client that already
// existed is retried, at most twice, each time on a new client. HTTP/3 is not offered yet: with
// prefer-h3 the client uses HTTP/2, and a server limited to "h3" cannot be used.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns/client.h"

namespace dns {

// "HTTP1/1 and HTTP2 are not supported by this upstream"
extern const common::Error ErrNoHTTP12;
// A request that ran past the client's own 5-second limit; a time-out.
extern const common::Error ErrClientTimeout;

class dohTransport;

class dnsOverHTTPS final : public dnsClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{5};
  // The largest DNS message; a longer body is refused.
  static constexpr size_t kMaxBody = 65535;

  dnsOverHTTPS(std::string url, std::vector<std::string> http_versions, tunnel::DNSDialer dialer,
               bool skip_cert_verify);
  ~dnsOverHTTPS() override;

  std::string Address() const override { return addr_; }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override;
  Result<void> Close();

  const std::vector<std::string>& HttpVersions() const { return httpVersions_; }
  // The limit of each whole request (5 s); tests shorten it.
  void SetRequestTimeout(std::chrono::milliseconds d) { requestTimeout_ = d; }

 private:
  using ClientPtr = std::shared_ptr<dohTransport>;
  Result<std::pair<ClientPtr, bool>> getClient();
  Result<ClientPtr> resetClient(const common::Error& cause);
  Result<ClientPtr> createClient();
  Task<Result<Msg>> exchangeHTTPS(Context ctx, ClientPtr client, const Msg& m) const;

  const std::string addr_;
  const std::vector<std::string> httpVersions_;
  const tunnel::DNSDialer dialer_;
  const bool skipCertVerify_;
  std::chrono::milliseconds requestTimeout_ = kRequestTimeout;
  std::mutex clientMu_;
  ClientPtr client_;
};

// `url` as the configuration normalised it; reads `skip-cert-verify` and `h3`.
std::shared_ptr<dnsOverHTTPS> newDoHClient(const std::string& url, component::resolver::ResolverPtr r,
                                           bool prefer_h3, const Params& params,
                                           constant::ProxyAdapterPtr proxy_adapter,
                                           const std::string& proxy_name);

}  // namespace dns
