// The AnyTLS proxy client: every TCP connection is one stream of a pooled, padded AnyTLS session over
// TLS. UDP rides one such stream in UDP-over-TCP version 2.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "component/ech/ech.h"
#include "transport/anytls/client.h"

namespace adapter::outbound {

struct AnyTLSOption : BasicOption {
  std::string Name = {};
  std::string Server = {};
  int Port = 0;
  std::string Password = {};
  std::vector<std::string> ALPN = {};
  std::string SNI = {};
  component::ech::ECHOptions ECHOpts = {};
  std::string ClientFingerprint = {};
  bool SkipCertVerify = false;
  std::string Fingerprint = {};
  std::string Certificate = {};
  std::string PrivateKey = {};
  bool UDP = false;
  int IdleSessionCheckInterval = 0;  // seconds
  int IdleSessionTimeout = 0;        // seconds
  int MinIdleSession = 0;

  static void Describe(common::structure::Fields<AnyTLSOption>& f);
};

class AnyTLS final : public Base {
 public:
  AnyTLS(BaseOption base, AnyTLSOption option, component::ech::ConfigPtr ech);
  ~AnyTLS() override;

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const AnyTLSOption& Option() const { return option_; }
  const transport::anytls::ClientConfig& ClientConfig() const { return client_config_; }

 private:
  AnyTLSOption option_;
  // The pool of the calling loop: a session, its socket and its streams stay on the loop that opened
  // them. Callers off the loops share the last one.
  const std::shared_ptr<transport::anytls::Client>& LoopClient() const;

  transport::anytls::ClientConfig client_config_;
  std::vector<std::shared_ptr<transport::anytls::Client>> clients_;
};

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

}  // namespace adapter::outbound
