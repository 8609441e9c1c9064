/*
 * Connects the accept loop to the dispatcher for servers that need only a destination per
 * connection. StartHandOff bundles what a connection needs into a Shared, and Serve asks it for
 * the target, builds the metadata and awaits the tunnel until the connection is done.
 */
#include "listener/serve/handoff.h"

#include "listener/metadata/builders.h"
#include "listener/serve/accept.h"

namespace listener::serve {

namespace {

// Read-only once accepting starts, since connections on several loops use it at once. The tunnel
// is a plain pointer and must outlive them all.
struct Shared {
  constant::Type type;
  TargetOf target;
  listener::metadata::Additions additions;
  constant::Tunnel* tunnel = nullptr;
};

common::net::Task<void> Serve(std::shared_ptr<const Shared> sh, common::net::ConnPtr c) {
  auto target = sh->target(*c);
  if (!target) {
    (void)c->Close();
    co_return;
  }
  auto [conn, metadata] = listener::metadata::NewSocket(*target, std::move(c), sh->type, sh->additions);
  co_await sh->tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

}  // namespace

HandOffListener::~HandOffListener() { (void)Close(); }

std::string HandOffListener::Address() const { return state_->listener->ListenAddr().String(); }

common::Result<void> HandOffListener::Close() {
  // Set before closing, so that the accept loop woken by the close finds the flag and ends.
  state_->closed.store(true);
  return state_->listener->Close();
}

std::shared_ptr<ListenState> StartHandOff(common::net::ListenerPtr ln, constant::Type type, TargetOf target,
                                          listener::metadata::Additions additions, constant::Tunnel& tunnel) {
  auto state = std::make_shared<ListenState>();
  state->listener = std::move(ln);
  auto sh = std::make_shared<Shared>();
  sh->type = type;
  sh->target = std::move(target);
  sh->additions = std::move(additions);
  sh->tunnel = &tunnel;
  // Only the state the handler needs is captured, so a closed server's connections live on alone.
  std::shared_ptr<const Shared> csh = sh;
  StartAccept(state, auth::NilAuthStore(), false,
              [csh](common::net::ConnPtr c, auth::AuthStorePtr) { return Serve(csh, std::move(c)); });
  return state;
}

}  // namespace listener::serve
