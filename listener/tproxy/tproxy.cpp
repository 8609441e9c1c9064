/*
 * Opens the TCP side of a transparent proxy and passes the listening socket to StartHandOff,
 * together with Target, which reads a connection's destination from its own local address. New
 * gets that socket from ListenTransparent and returns its error unchanged. NewUDP ends in an error
 * whatever address it is given.
 */
#include "listener/tproxy/tproxy.h"

#include "listener/serve/accept.h"
#include "listener/serve/handoff.h"
#include "listener/serve/listen_config.h"
#include "listener/socks/socks.h"
#include "listener/tproxy/transparent.h"
#include "transport/socks5/addr.h"

namespace listener::tproxy {

using common::net::Task;

const common::Error ErrNotSupported = common::Error::Sentinel("not supported on current platform");

namespace {

constexpr const char* kDefaultName = "DEFAULT-TPROXY";

// The diverted connection's local end is the address the client asked for.
std::optional<transport::socks5::Addr> Target(const common::net::Conn& c) {
  return transport::socks5::ParseAddrToSocksAddr(c.LocalAddr());
}

}  // namespace

Task<common::Result<std::unique_ptr<Listener>>> New(std::string addr, constant::Tunnel& tunnel,
                                                    listener::metadata::Additions additions) {
  // Defaults replace only an empty list and are not merged in, so a caller that passes even one
  // addition gets no DEFAULT-TPROXY name from here.
  if (additions.empty()) additions = socks::DefaultAdditions(kDefaultName);
  auto ln = co_await ListenTransparent(addr);
  if (!ln) co_return common::Fail(ln.error());
  co_return std::make_unique<Listener>(
      serve::StartHandOff(*ln, constant::Type::TProxy, Target, std::move(additions), tunnel));
}

UDPListener::~UDPListener() = default;
std::string UDPListener::Address() const { return {}; }
common::Result<void> UDPListener::Close() { return {}; }

Task<common::Result<std::unique_ptr<UDPListener>>> NewUDP(std::string addr, constant::Tunnel&,
                                                          listener::metadata::Additions) {
  auto background = common::Context::Background();
  auto pc = co_await listener::serve::ListenPacketContext(std::move(background), "udp", addr);
  // A bind error is returned as it is, so a bad address is reported ahead of ErrNotSupported.
  if (!pc) co_return common::Fail(pc.error());
  (void)(*pc)->Close();
  co_return common::Fail(ErrNotSupported);
}

}  // namespace listener::tproxy
