// The Trojan proxy client: TLS (optionally REALITY and ECH), TLS under a WebSocket, or a gun stream
// over TLS, optionally a Shadowsocks AEAD layer inside it, then the Trojan request;
// UDP over a Trojan stream of the UDP command, each datagram with its own destination.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/carrier.h"
#include "component/ech/ech.h"
#include "component/tls/reality_opts.h"
#include "transport/shadowsocks/core/cipher.h"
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

class Trojan final : public CarrierOutbound {
 public:
  Trojan(BaseOption base, TrojanOption option, component::tls::RealityConfigPtr reality,
         component::ech::ConfigPtr ech, transport::shadowsocks::core::CipherPtr ss_cipher = nullptr);

  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  const TrojanOption& Option() const { return option_; }

 private:
  Task<Result<common::net::ConnPtr>> streamConnContext(Context ctx, common::net::ConnPtr conn,
                                                       const Metadata& metadata) override;

  TrojanOption option_;
  transport::trojan::KeyBytes hex_password_;
  transport::shadowsocks::core::CipherPtr ss_cipher_;  // the `ss-opts` layer inside TLS, or none
};

extern const common::Error ErrEmptyPassword;  // "empty password"

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace adapter::outbound
