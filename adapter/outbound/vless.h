// The VLESS proxy client: TCP, a gun stream or an XHTTP tunnel, optionally TLS (with REALITY and ECH),
// a WebSocket, HTTP/2 or HTTP-header carrier and the encryption layer, then the VLESS request; the Vision
// flow plugs in through the VLESS stream's factory.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/carrier.h"
#include "adapter/outbound/xhttp_opts.h"
#include "component/ech/ech.h"
#include "component/tls/reality_opts.h"
#include "transport/vless/client.h"

namespace transport::vless::encryption {
class ClientInstance;
}

namespace adapter::outbound {

struct VlessOption : BasicOption {
  std::string Name = {};
  std::string Server = {};
  int Port = 0;
  std::string UUID = {};
  std::string Flow = {};
  bool TLS = false;
  std::vector<std::string> ALPN = {};
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding = {};
  std::string Encryption = {};
  std::string Network = {};
  component::ech::ECHOptions ECHOpts = {};
  component::tls::RealityOptions RealityOpts = {};
  HTTPOptions HTTPOpts = {};
  HTTP2Options HTTP2Opts = {};
  GrpcOptions GrpcOpts = {};
  WSOptions WSOpts = {};
  XHTTPOptions XHTTPOpts = {};
  std::map<std::string, std::string> WSHeaders = {};
  bool SkipCertVerify = false;
  std::string Fingerprint = {};
  std::string Certificate = {};
  std::string PrivateKey = {};
  std::string ServerName = {};
  std::string ClientFingerprint = {};

  static void Describe(common::structure::Fields<VlessOption>& f);
};

class Vless final : public CarrierOutbound {
 public:
  Vless(BaseOption base, VlessOption option, transport::vless::Client client,
        std::shared_ptr<transport::vless::encryption::ClientInstance> encryption,
        component::tls::RealityConfigPtr reality, component::ech::ConfigPtr ech);

  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  const VlessOption& Option() const { return option_; }

 private:
  friend Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);
  Task<Result<common::net::ConnPtr>> streamConnContext(Context ctx, common::net::ConnPtr conn,
                                                       const Metadata& metadata) override;
  // The XHTTP client of the "xhttp" carrier.
  Result<void> InitXHTTP();

  VlessOption option_;
  transport::vless::Client client_;
  std::shared_ptr<transport::vless::encryption::ClientInstance> encryption_;
};

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

}  // namespace adapter::outbound
