#include "listener/mixed/mixed.h"

#include "common/net/bufio.h"
#include "listener/http/server.h"
#include "listener/mixed/detect.h"
#include "listener/serve/listen.h"
#include "listener/socks/socks.h"

namespace listener::mixed {

using common::net::Task;

namespace {

constexpr const char* kDefaultName = "DEFAULT-MIXED";

Task<void> ServeConn(common::net::ConnPtr raw, constant::Tunnel& tunnel, auth::AuthStorePtr store,
                     listener::metadata::Additions additions, socks::AssociationsPtr associations) {
  auto conn = common::net::NewBufferedConn(std::move(raw));
  auto first = co_await conn->Peek(1);
  if (first.err || first.data.empty()) {
    (void)conn->Close();
    co_return;
  }
  switch (Detect(first.data[0])) {
    case Protocol::Socks4:
      co_await socks::HandleSocks4(std::move(conn), tunnel, std::move(store), std::move(additions));
      break;
    case Protocol::Socks5:
      co_await socks::HandleSocks5(std::move(conn), tunnel, std::move(store), std::move(additions),
                                   std::move(associations));
      break;
    case Protocol::HTTP:
      co_await http::HandleConn(std::move(conn), tunnel, std::move(store), std::move(additions));
      break;
  }
}

}  // namespace

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const { return state_->listener->ListenAddr().String(); }

common::Result<void> Listener::Close() {
  state_->closed.store(true);
  return state_->listener->Close();
}

Task<common::Result<std::unique_ptr<Listener>>> NewWithConfig(config::AuthServer cfg,
                                                              constant::Tunnel& tunnel,
                                                              listener::metadata::Additions additions) {
  bool is_default = additions.empty();
  if (is_default) additions = socks::DefaultAdditions(kDefaultName);
  auto ln = co_await serve::OpenListener(cfg);
  if (!ln) co_return common::Fail(ln.error());
  std::unique_ptr<Listener> l(new Listener);
  l->state_ = std::make_shared<serve::ListenState>();
  l->state_->listener = *ln;
  l->addr_ = cfg.Listen;
  l->associations_ = std::make_shared<socks::Associations>();
  constant::Tunnel* t = &tunnel;
  socks::AssociationsPtr assocs = l->associations_;
  serve::StartAccept(l->state_, cfg.AuthStore, is_default,
                     [t, additions, assocs](common::net::ConnPtr c, auth::AuthStorePtr store) {
                       return ServeConn(std::move(c), *t, std::move(store), additions, assocs);
                     });
  co_return l;
}

}  // namespace listener::mixed
