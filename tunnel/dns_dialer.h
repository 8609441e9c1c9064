// The dialer of the DNS upstream clients. Their sockets follow the server's settings: the rules
// ("RULES"), a named outbound, a fixed outbound, a named network interface, or a plain direct dial.
// Connections through an outbound are internal ones (inbound type Inner): logged like dispatched
// connections and listed in the traffic manager, without counting into its totals. Direct dials are
// neither logged nor listed.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/resolver/resolver.h"
#include "constant/interfaces.h"

namespace tunnel {

class Tunnel;

// "proxy adapter [%s] UDP is not supported"
extern const std::string_view kDNSDialerUDPNotSupported;

class DNSDialer {
 public:
  // `tunnel` null means the process-wide dispatcher.
  DNSDialer(component::resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
            std::string proxy_name, Tunnel* tunnel = nullptr);

  // A stream for a network containing "tcp", otherwise a datagram socket bound to the server address
  // and seen as a stream. `address` is "host:port".
  common::net::Task<common::Result<common::net::ConnPtr>> DialContext(common::Context ctx,
                                                                      std::string network,
                                                                      std::string address) const;
  common::net::Task<common::Result<common::net::PacketConnPtr>> ListenPacket(common::Context ctx,
                                                                             std::string network,
                                                                             std::string address) const;

  const std::string& ProxyName() const { return proxy_name_; }

 private:
  struct Choice;
  common::net::Task<common::Result<Choice>> choose(common::Context ctx, constant::MetadataPtr m) const;
  common::net::Task<common::Result<void>> resolveDst(common::Context ctx, constant::Metadata& m) const;
  Tunnel& tunnel() const;

  component::resolver::ResolverPtr r_;
  constant::ProxyAdapterPtr proxy_adapter_;
  std::string proxy_name_;
  Tunnel* tunnel_;
};

DNSDialer NewDNSDialer(component::resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
                       std::string proxy_name);

}  // namespace tunnel
