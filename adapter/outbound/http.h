// The HTTP proxy client: a CONNECT tunnel through an HTTP proxy, optionally over TLS. TCP only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "component/tls/config.h"

namespace adapter::outbound {

struct HttpOption : BasicOption {
  std::string Name = {};
  std::string Server = {};
  int Port = 0;
  std::string UserName = {};
  std::string Password = {};
  bool TLS = false;
  std::string SNI = {};
  bool SkipCertVerify = false;
  std::string Fingerprint = {};
  std::string Certificate = {};
  std::string PrivateKey = {};
  std::map<std::string, std::string> Headers = {};

  static void Describe(common::structure::Fields<HttpOption>& f);
};

// The CONNECT step is transport/http's: ErrHTTPNeedAuth and ErrConnectNotAllowed are there.

class Http final : public Base {
 public:
  Http(BaseOption base, HttpOption option, component::tls::ConfigPtr tls);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  // The TLS and CONNECT steps on an open stream to the proxy.
  Task<Result<common::net::ConnPtr>> StreamConnContext(Context ctx, common::net::ConnPtr conn,
                                                       const Metadata& metadata);
  constant::ProxyInfo ProxyInfo() const override;

 private:
  Task<Result<common::net::ConnPtr>> shakeHand(Context ctx, common::net::ConnPtr conn,
                                               const Metadata& metadata);

  std::string user_;
  std::string pass_;
  component::tls::ConfigPtr tls_config_;
  HttpOption option_;
};

// Fails on settings that cannot work, and on a header name or value holding CR, LF or NUL.
Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

}  // namespace adapter::outbound
