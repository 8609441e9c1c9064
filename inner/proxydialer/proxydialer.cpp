/*
 * Each dial builds its own metadata, fills in the destination and hands it to the proxy adapter;
 * with statistics on, the result is wrapped in a tracker before it is returned. The by-name dialer
 * repeats its lookup on each call and dials through a short-lived proxyDialer, while the library
 * dialer converts the destination and forwards. The slow-down dialer packs the inner call into a
 * closure, so the shared slow-down decides when it runs. Failures travel back as failed Results.
 */
#include "inner/proxydialer/proxydialer.h"

#include "common/net/conn_wrappers.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace inner::proxydialer {

namespace {

// Made anew for each dial, because the caller fills in the destination and the same pointer then
// goes to both the proxy and the tracker.
constant::MetadataPtr InnerMetadata() {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::Inner;
  return m;
}

class proxyDialer final : public constant::Dialer {
 public:
  proxyDialer(constant::ProxyAdapterPtr proxy, bool statistic, tunnel::statistic::Manager* manager)
      : proxy_(std::move(proxy)), statistic_(statistic), manager_(manager) {}

  Task<Result<common::net::ConnPtr>> DialContext(Context ctx, std::string network,
                                                 std::string address) override {
    auto m = InnerMetadata();
    if (auto r = m->SetRemoteAddress(address); !r) co_return common::Fail(r.error());
    // A substring test, so "udp", "udp4" and "udp6" all take the packet path; other names are
    // dialed as a stream.
    if (network.find("udp") != std::string::npos) {
      auto pc = co_await listenPacket(ctx, m);
      if (!pc) co_return common::Fail(pc.error());
      // A host name leaves no IP to send to, so it is resolved through the packet connection,
      // which therefore has to be open first. From here on each failure path closes that
      // connection before returning.
      if (!m->DstIP.IsValid()) {
        if (auto r = co_await (*pc)->ResolveUDP(ctx, *m); !r) {
          (void)(*pc)->Close();
          co_return common::Fail(r.error());
        }
      }
      auto remote = m->UDPAddr();
      if (!remote) {
        (void)(*pc)->Close();
        co_return common::Fail("udp addr invalid");
      }
      // Ties the packet connection to one remote, so that a caller holding a ConnPtr can use plain
      // Write without naming an address.
      co_return common::net::NewBindPacketConn(*pc, common::net::Addr::Udp(*remote));
    }
    auto c = co_await proxy_->DialContext(ctx, m);
    if (!c) co_return common::Fail(c.error());
    if (!statistic_) co_return common::net::ConnPtr(*c);
    // The tracker counts this connection's own bytes, but the manager's totals stay put: after a
    // 3-byte write the total is still {0, 0}.
    co_return common::net::ConnPtr(tunnel::statistic::NewTCPTracker(*c, Manager(), m, nullptr, 0, 0, false));
  }

  // The network and address arguments are ignored; the destination comes from `remote` alone.
  Task<Result<common::net::PacketConnPtr>> ListenPacket(Context ctx, std::string, std::string,
                                                        common::AddrPort remote) override {
    auto m = InnerMetadata();
    m->DstIP = remote.Addr();
    m->DstPort = remote.Port();
    auto pc = co_await listenPacket(ctx, m);
    if (!pc) co_return common::Fail(pc.error());
    co_return common::net::PacketConnPtr(*pc);
  }

 private:
  // Called just for tracked dials, so an untracked dialer never touches the default manager.
  tunnel::statistic::Manager* Manager() const {
    return manager_ ? manager_ : &tunnel::statistic::DefaultManager();
  }

  // Shared by both UDP routes, so tracking is applied in one place. NetWork has to be set before
  // the proxy sees the metadata.
  Task<Result<constant::PacketConnPtr>> listenPacket(Context ctx, constant::MetadataPtr m) {
    m->NetWork = constant::NetWork::UDP;
    auto pc = co_await proxy_->ListenPacketContext(ctx, m);
    if (!pc) co_return common::Fail(pc.error());
    if (!statistic_) co_return *pc;
    co_return constant::PacketConnPtr(
        tunnel::statistic::NewUDPTracker(*pc, Manager(), m, nullptr, 0, 0, false));
  }

  constant::ProxyAdapterPtr proxy_;
  bool statistic_;
  // Not owned: a non-null manager must outlive this dialer.
  tunnel::statistic::Manager* manager_;
};

class byNameProxyDialer final : public constant::Dialer {
 public:
  byNameProxyDialer(std::string name, tunnel::Tunnel* tunnel) : name_(std::move(name)), tunnel_(tunnel) {}

  Task<Result<common::net::ConnPtr>> DialContext(Context ctx, std::string network,
                                                 std::string address) override {
    auto d = Lookup();
    if (!d) co_return common::Fail(d.error());
    // `d` stays in this coroutine's frame until the dial ends. The inner coroutine uses that
    // dialer's members, so returning its task without awaiting it here would destroy them too
    // early.
    co_return co_await (*d)->DialContext(ctx, std::move(network), std::move(address));
  }
  Task<Result<common::net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                        common::AddrPort remote) override {
    auto d = Lookup();
    if (!d) co_return common::Fail(d.error());
    co_return co_await (*d)->ListenPacket(ctx, std::move(network), std::move(address), remote);
  }

 private:
  // A null table entry counts as not found. The dialer returned holds its own share of the proxy,
  // so a dial under way survives a table change.
  Result<std::shared_ptr<constant::Dialer>> Lookup() const {
    tunnel::Tunnel& t = tunnel_ ? *tunnel_ : tunnel::Default();
    auto proxies = t.Proxies();
    auto it = proxies->find(name_);
    if (it == proxies->end() || !it->second)
      return common::Fail(common::Errorf("proxyName[{}] not found", name_));
    return New(it->second, true, &t.Manager());
  }

  std::string name_;
  tunnel::Tunnel* tunnel_;
};

class libraryDialer final : public LibraryDialer {
 public:
  explicit libraryDialer(std::shared_ptr<constant::Dialer> d) : d_(std::move(d)) {}
  Task<Result<common::net::ConnPtr>> DialContext(Context ctx, std::string network,
                                                 common::net::Socksaddr destination) override {
    // The task works on the inner dialer without owning it, so something must hold that dialer
    // until the await ends. An IPv6 destination is written in brackets, as in "[2001:db8::1]:443".
    return d_->DialContext(std::move(ctx), std::move(network), destination.String());
  }
  Task<Result<common::net::PacketConnPtr>> ListenPacket(Context ctx,
                                                        common::net::Socksaddr destination) override {
    return d_->ListenPacket(std::move(ctx), "udp", "", destination.ToAddrPort());
  }

 private:
  std::shared_ptr<constant::Dialer> d_;
};

}  // namespace

std::shared_ptr<constant::Dialer> New(constant::ProxyAdapterPtr proxy, bool statistic,
                                      tunnel::statistic::Manager* manager) {
  return std::make_shared<proxyDialer>(std::move(proxy), statistic, manager);
}

// The name is not checked here; an unknown one shows up as an error at the first dial.
std::shared_ptr<constant::Dialer> NewByName(std::string name, tunnel::Tunnel* tunnel) {
  return std::make_shared<byNameProxyDialer>(std::move(name), tunnel);
}

std::shared_ptr<LibraryDialer> NewLibraryDialer(std::shared_ptr<constant::Dialer> dialer) {
  return std::make_shared<libraryDialer>(std::move(dialer));
}

Task<Result<common::net::ConnPtr>> SlowDownDialer::DialContext(Context ctx, std::string network,
                                                               std::string address) {
  auto d = dialer_;
  // Holds copies of the dialer pointer, context and strings, since the call may start only after a
  // back-off wait.
  auto op = [d, ctx, network, address]() { return d->DialContext(ctx, network, address); };
  co_return co_await component::slowdown::Do<common::net::ConnPtr>(*slowdown_, ctx, op);
}

// Uses the same slow-down object as DialContext, so stream and packet failures add up in one
// count.
Task<Result<common::net::PacketConnPtr>> SlowDownDialer::ListenPacket(Context ctx, std::string network,
                                                                      std::string address,
                                                                      common::AddrPort remote) {
  auto d = dialer_;
  auto op = [d, ctx, network, address, remote]() { return d->ListenPacket(ctx, network, address, remote); };
  co_return co_await component::slowdown::Do<common::net::PacketConnPtr>(*slowdown_, ctx, op);
}

}  // namespace inner::proxydialer
