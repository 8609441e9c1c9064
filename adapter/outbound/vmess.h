// The VMess proxy client: TCP or a gun stream, optionally TLS (with REALITY and ECH), a WebSocket,
// HTTP/2 or HTTP-header carrier, then the VMess request; UDP over a VMess stream of the UDP command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/carrier.h"
#include "component/ech/ech.h"
#include "component/tls/reality_opts.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/vmess_client.h"

namespace adapter::outbound {

struct VmessOption : BasicOption {
  std::string Name = {};
  std::string Server = {};
  int Port = 0;
  std::string UUID = {};
  int AlterID = 0;
  std::string Cipher = {};
  bool UDP = false;
  std::string Network = {};
  bool TLS = false;
  std::vector<std::string> ALPN = {};
  bool SkipCertVerify = false;
  std::string Fingerprint = {};
  std::string Certificate = {};
  std::string PrivateKey = {};
  std::string ServerName = {};
  component::ech::ECHOptions ECHOpts = {};
  component::tls::RealityOptions RealityOpts = {};
  HTTPOptions HTTPOpts = {};
  HTTP2Options HTTP2Opts = {};
  GrpcOptions GrpcOpts = {};
  WSOptions WSOpts = {};
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding = {};
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint = {};

  static void Describe(common::structure::Fields<VmessOption>& f);
};

class Vmess final : public CarrierOutbound {
 public:
  Vmess(BaseOption base, VmessOption option, std::shared_ptr<transport::vmess::Client> client,
        component::tls::RealityConfigPtr reality, component::ech::ConfigPtr ech);

  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  const VmessOption& Option() const { return option_; }

 private:
  Task<Result<common::net::ConnPtr>> streamConnContext(Context ctx, common::net::ConnPtr conn,
                                                       const Metadata& metadata) override;

  std::shared_ptr<transport::vmess::Client> client_;
  VmessOption option_;
};

extern const common::Error ErrMismatchedRemote;  // "udp packet dropped due to mismatched remote address"

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

}  // namespace adapter::outbound
