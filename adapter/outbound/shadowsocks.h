// The Shadowsocks proxy client: every method of the method registry, an optional plug-in layer under
// the Shadowsocks stream, and UDP either as native Shadowsocks datagrams on a socket connected to the
// server or through the stream in the UDP-over-TCP encoding (version 1 or 2).
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ss_plugin.h"
#include "common/structure/value.h"
#include "transport/shadowsocks/method/method.h"

namespace adapter::outbound {

struct ShadowSocksOption : BasicOption {
  std::string Name = {};
  std::string Server = {};
  int Port = 0;
  std::string Password = {};
  std::string Cipher = {};
  bool UDP = false;
  std::string Plugin = {};
  common::structure::Value PluginOpts = {};
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint = {};

  static void Describe(common::structure::Fields<ShadowSocksOption>& f);
};

class ShadowSocks final : public Base {
 public:
  ShadowSocks(BaseOption base, transport::shadowsocks::method::MethodPtr method, ShadowSocksOption option,
              PluginState plugin);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // The plug-in layer and the Shadowsocks request over an open connection to the server.
  Task<Result<common::net::ConnPtr>> StreamConnContext(Context ctx, common::net::ConnPtr conn,
                                                       const Metadata& metadata);
  const ShadowSocksOption& Option() const { return option_; }

 private:
  Task<Result<common::net::ConnPtr>> dialContext(Context ctx);
  struct PacketSocket {
    common::net::PacketConnPtr pc;
    common::AddrPort server;
  };
  Task<Result<PacketSocket>> listenPacketContext(Context ctx);

  transport::shadowsocks::method::MethodPtr method_;
  ShadowSocksOption option_;
  PluginState plugin_;
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace adapter::outbound
