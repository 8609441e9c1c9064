#include "listener/redir/redir.h"

#include "adapter/inbound/builders.h"
#include "adapter/inbound/listen.h"
#include "listener/serve/accept.h"
#include "listener/socks/socks.h"
#include "transport/socks5/addr.h"

namespace listener::redir {

namespace inbound = adapter::inbound;
using common::net::Task;

namespace {

constexpr const char* kDefaultName = "DEFAULT-REDIR";

struct Shared {
  inbound::Additions additions;
  constant::Tunnel* tunnel = nullptr;
};

Task<void> Serve(std::shared_ptr<const Shared> sh, common::net::ConnPtr c) {
  auto dst = OriginalDst(*c);
  // A connection made to this port directly (not redirected) would otherwise be sent back here.
  auto local = c->LocalAddr().ToAddrPort();
  if (!dst || (local && local->Addr().Unmap() == dst->Addr().Unmap() && local->Port() == dst->Port())) {
    (void)c->Close();
    co_return;
  }
  auto target = transport::socks5::AddrFromStdAddrPort(dst->Addr().Unmap(), dst->Port());
  auto [conn, metadata] = inbound::NewSocket(target, std::move(c), constant::Type::Redir, sh->additions);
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
  auto ln = co_await inbound::ListenContext(common::Context::Background(), "tcp", addr);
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

}  // namespace listener::redir
