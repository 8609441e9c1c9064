// The SOCKS5 proxy client: CONNECT for streams and UDP ASSOCIATE for packets, optionally over TLS,
// with the user-name and password method when a user is configured.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "component/tls/config.h"
#include "transport/socks5/addr.h"
#include "transport/socks5/client.h"

namespace adapter::outbound {

struct Socks5Option : BasicOption {
  std::string Name = {};
  std::string Server = {};
  int Port = 0;
  std::string UserName = {};
  std::string Password = {};
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint = {};
  std::string Certificate = {};
  std::string PrivateKey = {};

  static void Describe(common::structure::Fields<Socks5Option>& f);
};

extern const common::Error ErrInvalidUDPBindAddress;  // "invalid UDP bind address"
extern const common::Error ErrParseUDPAddr;           // "parse udp addr error"

class Socks5 final : public Base {
 public:
  Socks5(BaseOption base, Socks5Option option, component::tls::ConfigPtr tls);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<common::net::ConnPtr>> StreamConnContext(Context ctx, common::net::ConnPtr conn,
                                                       const Metadata& metadata);
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;

 private:
  Task<Result<common::net::ConnPtr>> clientTLS(Context ctx, common::net::ConnPtr conn);
  const transport::socks5::SocksUser* user() const { return option_.UserName.empty() ? nullptr : &user_; }

  Socks5Option option_;
  transport::socks5::SocksUser user_;
  component::tls::ConfigPtr tls_config_;
};

// Runs the SOCKS5 negotiation of `command` to `address` on `conn`, bounded by `ctx`.
Task<Result<transport::socks5::Addr>> clientHandshakeContext(Context ctx, common::net::ConnPtr conn,
                                                             transport::socks5::AddrView address,
                                                             uint8_t command,
                                                             const transport::socks5::SocksUser* user);

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

}  // namespace adapter::outbound
