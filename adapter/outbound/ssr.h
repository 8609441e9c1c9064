// The ShadowsocksR proxy client. A stream is stacked, from the socket up, as obfs, classic stream
// cipher (or none), protocol, with the destination as the first payload; UDP takes the cipher and the
// protocol over a UDP socket connected to the server, without obfs.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"

namespace adapter::outbound {

struct ShadowSocksROption : BasicOption {
  std::string Name = {};
  std::string Server = {};
  int Port = 0;
  std::string Password = {};
  std::string Cipher = {};
  std::string Obfs = {};
  std::string ObfsParam = {};
  std::string Protocol = {};
  std::string ProtocolParam = {};
  bool UDP = false;

  static void Describe(common::structure::Fields<ShadowSocksROption>& f);
};

extern const common::Error ErrParseAddr;  // "parse addr error": a reply without an IP source address

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(BaseOption base, ShadowSocksROption option, transport::shadowsocks::core::CipherPtr cipher,
               transport::ssr::obfs::ObfsPtr obfs, transport::ssr::protocol::ProtocolPtr protocol);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;

  // Obfs, cipher and protocol over an open connection, then the destination.
  Task<Result<common::net::ConnPtr>> StreamConnContext(Context ctx, common::net::ConnPtr conn,
                                                       const Metadata& metadata);

 private:
  ShadowSocksROption option_;
  transport::shadowsocks::core::CipherPtr cipher_;
  transport::ssr::obfs::ObfsPtr obfs_;
  transport::ssr::protocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

}  // namespace adapter::outbound
