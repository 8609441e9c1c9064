/*
 * Turns redirected TCP connections into dispatcher requests. New opens the port and gives
 * StartHandOff the function Target, which runs once per accepted connection and supplies its
 * destination, or none to have it closed.
 */
#include "listener/redir/redir.h"

#include "listener/serve/accept.h"
#include "listener/serve/handoff.h"
#include "listener/serve/listen_config.h"
#include "listener/socks/socks.h"
#include "transport/socks5/addr.h"

namespace listener::redir {

using common::net::Task;

namespace {

constexpr const char* kDefaultName = "DEFAULT-REDIR";

std::optional<transport::socks5::Addr> Target(const common::net::Conn& c) {
  auto dst = OriginalDst(c);
  // A connection made to this port directly (not redirected) would otherwise be sent back here.
  auto local = c.LocalAddr().ToAddrPort();
  if (!dst || (local && local->Addr().Unmap() == dst->Addr().Unmap() && local->Port() == dst->Port())) {
    return std::nullopt;
  }
  return transport::socks5::AddrFromStdAddrPort(dst->Addr().Unmap(), dst->Port());
}

}  // namespace

Task<common::Result<std::unique_ptr<Listener>>> New(std::string addr, constant::Tunnel& tunnel,
                                                    listener::metadata::Additions additions) {
  if (additions.empty()) additions = socks::DefaultAdditions(kDefaultName);
  auto background = common::Context::Background();
  auto ln = co_await listener::serve::ListenContext(std::move(background), "tcp", addr);
  // On success the tunnel is kept by reference, so it must outlive the listener and its
  // connections.
  if (!ln) co_return common::Fail(ln.error());
  co_return std::make_unique<Listener>(
      serve::StartHandOff(*ln, constant::Type::Redir, Target, std::move(additions), tunnel));
}

}  // namespace listener::redir
