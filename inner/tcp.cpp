/*
 * Turns a request for an internal connection into a dispatcher task: HandleTcp fills in the
 * metadata, makes a pipe, spawns a coroutine that feeds one end to the tunnel and returns the
 * other end. The atomic pointer behind SetTunnel and GetTunnel is not read by HandleTcp, so the
 * caller passes the tunnel in.
 */
#include "inner/tcp.h"

#include <atomic>

#include "common/net/pipe.h"
#include "common/runtime.h"

namespace inner {

const common::Error ErrTunnelUninitialized = common::Error::Sentinel("tunnel uninitialized");

namespace {
std::atomic<constant::Tunnel*> current{nullptr};

common::net::Task<void> Serve(constant::Tunnel* tunnel, common::net::ConnPtr conn, constant::MetadataPtr m) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(m));
}
}  // namespace

void SetTunnel(constant::Tunnel* tunnel) { current.store(tunnel); }
constant::Tunnel* GetTunnel() { return current.load(); }

common::Result<common::net::ConnPtr> HandleTcp(constant::Tunnel* tunnel, const std::string& address,
                                               const std::string& proxy) {
  if (!tunnel) return common::Fail(ErrTunnelUninitialized);
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::Inner;
  m->DNSMode = constant::DNSMode::Normal;
  m->Process = std::string(constant::kEngineName);
  if (!proxy.empty()) m->SpecialProxy = proxy;
  // Parsed before the pipe and the task exist, so a bad address fails here with nothing to tear
  // down.
  if (auto r = m->SetRemoteAddress(address); !r) return common::Fail(r.error());
  auto [mine, theirs] = common::net::Pipe();
  common::Spawn(Serve(tunnel, std::move(theirs), std::move(m)));
  return mine;
}

}  // namespace inner
