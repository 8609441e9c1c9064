#include "listener/tproxy/tproxy.h"

#include "adapter/inbound/builders.h"
#include "adapter/inbound/listen.h"
#include "listener/serve/accept.h"
#include "listener/socks/socks.h"
#include "listener/tproxy/transparent.h"
#include "transport/socks5/addr.h"

namespace listener::tproxy {

namespace inbound = adapter::inbound;
using common::net::Task;

const common::Error ErrNotSupported = common::Error::Sentinel("not supported on current platform");

namespace {

constexpr const char* kDefaultName = "DEFAULT-TPROXY";

struct Shared {
  inbound::Additions additions;
  constant::Tunnel* tunnel = nullptr;
};

Task<void> Serve(std::shared_ptr<const Shared> sh, common::net::ConnPtr c) {
  // The diverted connection's local end is the address the client asked for.
  auto target = transport::socks5::ParseAddrToSocksAddr(c->LocalAddr());
  if (!target) {
    (void)c->Close();
    co_return;
  }
  auto [conn, metadata] = inbound::NewSocket(*target, std::move(c), constant::Type::TProxy, sh->additions);
  co_await sh->tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

}  // namespace

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const { return state_->listener->ListenAddr().String(); }

common::Result<void> Listener::Close() {
  state_->closed.store(true);
  return state_->listener->Close();
}

Task<common::Result<std::unique_ptr<Listener>>> New(std::string addr, constant::Tunnel& tunnel,
                                                    inbound::Additions additions) {
  if (additions.empty()) additions = socks::DefaultAdditions(kDefaultName);
  auto ln = co_await ListenTransparent(addr);
  if (!ln) co_return common::Fail(ln.error());
  std::unique_ptr<Listener> l(new Listener);
  l->state_ = std::make_shared<serve::ListenState>();
  l->state_->listener = *ln;
  l->addr_ = std::move(addr);
  auto sh = std::make_shared<Shared>();
  sh->additions = std::move(additions);
  sh->tunnel = &tunnel;
  std::shared_ptr<const Shared> csh = sh;
  serve::StartAccept(l->state_, auth::NilAuthStore(), false,
                     [csh](common::net::ConnPtr c, auth::AuthStorePtr) { return Serve(csh, std::move(c)); });
  co_return l;
}

UDPListener::~UDPListener() = default;
std::string UDPListener::Address() const { return {}; }
common::Result<void> UDPListener::Close() { return {}; }

Task<common::Result<std::unique_ptr<UDPListener>>> NewUDP(std::string addr, constant::Tunnel&,
                                                          inbound::Additions) {
  auto pc = co_await inbound::ListenPacketContext(common::Context::Background(), "udp", addr);
  if (!pc) co_return common::Fail(pc.error());
  (void)(*pc)->Close();
  co_return common::Fail(ErrNotSupported);
}

}  // namespace listener::tproxy
