// Dialers that send the engine's own sockets through an outbound: one given outbound, or one named
// in the dispatcher's proxies table at each call; the shape protocol libraries expect; and a dialer
// that slows down after a run of failures.
#pragma once

#include <memory>
#include <string>

#include "common/net/addr.h"
#include "component/slowdown/slowdown.h"
#include "constant/interfaces.h"

namespace tunnel {
class Tunnel;
namespace statistic {
class Manager;
}
}  // namespace tunnel

namespace inner::proxydialer {

using common::Context;
using common::Result;
using common::net::Task;

// Dials through `proxy`; with `statistic`, results are tracked (listed, counting into no total).
std::shared_ptr<constant::Dialer> New(constant::ProxyAdapterPtr proxy, bool statistic,
                                      tunnel::statistic::Manager* manager = nullptr);

// Looks `name` up in the dispatcher's current proxies table at every call ("proxyName[<name>] not
// found" when absent) and dials through it with statistics.
std::shared_ptr<constant::Dialer> NewByName(std::string name, tunnel::Tunnel* tunnel = nullptr);

// The dialer shape of protocol libraries: destinations as SOCKS-style addresses.
class LibraryDialer {
 public:
  virtual ~LibraryDialer() = default;
  virtual Task<Result<common::net::ConnPtr>> DialContext(Context ctx, std::string network,
                                                         common::net::Socksaddr destination) = 0;
  virtual Task<Result<common::net::PacketConnPtr>> ListenPacket(Context ctx,
                                                                common::net::Socksaddr destination) = 0;
};
std::shared_ptr<LibraryDialer> NewLibraryDialer(std::shared_ptr<constant::Dialer> dialer);

// Runs every dial through the slow-down: after more than 10 failures in a row each dial first waits
// the next back-off.
class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(std::shared_ptr<constant::Dialer> dialer,
                 std::shared_ptr<component::slowdown::SlowDown> slowdown)
      : dialer_(std::move(dialer)), slowdown_(std::move(slowdown)) {}
  Task<Result<common::net::ConnPtr>> DialContext(Context ctx, std::string network,
                                                 std::string address) override;
  Task<Result<common::net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                        common::AddrPort remote) override;

 private:
  std::shared_ptr<constant::Dialer> dialer_;
  std::shared_ptr<component::slowdown::SlowDown> slowdown_;
};

}  // namespace inner::proxydialer
