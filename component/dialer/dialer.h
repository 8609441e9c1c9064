// The socket dialer: every outgoing TCP connection and UDP socket of the engine is opened here. The
// host is resolved through the engine's resolvers, the process-wide socket settings are applied, and
// address families and addresses race as the settings ask.
#pragma once

#include <string>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/dialer/options.h"
#include "component/dialer/settings.h"
#include "constant/interfaces.h"

namespace component::dialer {

extern const common::Error ErrInvalidNetworkStack;  // "invalided network stack"

// network: "tcp", "udp", "tcp4", "tcp6", "udp4", "udp6"; address: "host:port".
common::net::Task<common::Result<common::net::ConnPtr>> DialContext(common::Context ctx, std::string network,
                                                                    std::string address, Options options = {});

// A UDP socket on the local `address` ("" or port 0 for any) that will mainly talk to `rAddrPort`.
common::net::Task<common::Result<common::net::PacketConnPtr>> ListenPacket(common::Context ctx,
                                                                           std::string network,
                                                                           std::string address,
                                                                           common::AddrPort rAddrPort,
                                                                           Options options = {});

// A dialer with a fixed option record; serves any number of concurrent dials.
class Dialer final : public constant::Dialer {
 public:
  explicit Dialer(option opt) : Opt(std::move(opt)) {}
  const option Opt;

  common::net::Task<common::Result<common::net::ConnPtr>> DialContext(common::Context ctx, std::string network,
                                                                      std::string address) override;
  common::net::Task<common::Result<common::net::PacketConnPtr>> ListenPacket(common::Context ctx,
                                                                             std::string network,
                                                                             std::string address,
                                                                             common::AddrPort rAddrPort) override;
};

std::shared_ptr<Dialer> NewDialer(Options options);

}  // namespace component::dialer
