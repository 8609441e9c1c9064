// The Trojan proxy client: TLS (optionally REALITY and ECH) to the server, then the Trojan request;
// UDP over a Trojan stream of the UDP command, each datagram with its own destination.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/carrier_opts.h"
#include "component/ech/ech.h"
#include "component/tls/reality_opts.h"
#include "transport/trojan/codec.h"

namespace adapter::outbound {

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method = {};
  std::string Password = {};

  static void Describe(common::structure::Fields<TrojanSSOption>& f);
};

struct TrojanOption : BasicOption {
  std::string Name = {};
  std::string Server = {};
  int Port = 0;
  std::string Password = {};
  std::vector<std::string> ALPN = {};
  std::string SNI = {};
  bool SkipCertVerify = false;
  std::string Fingerprint = {};
  std::string Certificate = {};
  std::string PrivateKey = {};
  bool UDP = false;
  std::string Network = {};
  component::ech::ECHOptions ECHOpts = {};
  component::tls::RealityOptions RealityOpts = {};
  GrpcOptions GrpcOpts = {};
  WSOptions WSOpts = {};
  TrojanSSOption SSOpts = {};
  std::string ClientFingerprint = {};

  static void Describe(common::structure::Fields<TrojanOption>& f);
};

class Trojan final : public Base {
 public:
  Trojan(BaseOption base, TrojanOption option, component::tls::RealityConfigPtr reality,
         component::ech::ConfigPtr ech);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;

  // The TLS layer, then the Trojan request, over an open connection.
  Task<Result<common::net::ConnPtr>> StreamConnContext(Context ctx, common::net::ConnPtr conn,
                                                       const Metadata& metadata);
  const TrojanOption& Option() const { return option_; }

 private:
  Task<Result<common::net::ConnPtr>> dialContext(Context ctx);
  Task<Result<common::net::ConnPtr>> streamConnContext(Context ctx, common::net::ConnPtr conn,
                                                       const Metadata& metadata);

  TrojanOption option_;
  transport::trojan::KeyBytes hex_password_;
  component::tls::RealityConfigPtr reality_config_;
  component::ech::ConfigPtr ech_config_;
};

extern const common::Error ErrEmptyPassword;  // "empty password"

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace adapter::outbound
