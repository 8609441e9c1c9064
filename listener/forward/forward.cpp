/*
 * Opens TCP and UDP sockets on a local address and hands what arrives to the dispatcher with a
 * fixed target. New and NewUDP follow the same order: bind, parse the target, fill a shared state,
 * then start the accept or receive loops. Handlers and receive loops hold that state by shared
 * pointer, so it can outlive the Listener or PacketConn. The dispatcher is held by a bare pointer
 * and must outlive them all.
 */
#include "listener/forward/forward.h"

#include <atomic>
#include <vector>

#include "common/runtime.h"
#include "listener/metadata/builders.h"
#include "listener/serve/accept.h"
#include "listener/serve/listen_config.h"
#include "listener/serve/packet.h"
#include "transport/socks5/addr.h"

namespace listener::forward {

using common::net::Task;

common::Error InvalidTarget(std::string_view target) {
  return common::Errorf("invalid target address {}", target);
}

namespace {

// The split serves only to refuse a missing port or an empty host such as ":53"; ParseAddr then
// reads the whole text again and has the last word.
std::optional<transport::socks5::Addr> ParseTarget(std::string_view target) {
  auto split = common::SplitHostPort(target);
  if (!split || split->first.empty()) return std::nullopt;
  return transport::socks5::ParseAddr(target);
}

listener::metadata::Additions WithProxy(const std::string& proxy, listener::metadata::Additions additions) {
  if (proxy.empty()) return additions;
  additions.insert(additions.begin(), listener::metadata::WithSpecialProxy(proxy));
  return additions;
}

}  // namespace

// Filled in New before accepting starts; handlers then read it through a pointer to const, so
// connections share it without a lock.
struct Listener::State {
  std::shared_ptr<serve::ListenState> listen;
  std::string addr;
  transport::socks5::Addr target;
  std::string proxy;
  listener::metadata::Additions additions;
  constant::Tunnel* tunnel = nullptr;
};

namespace {

// The state is taken by value, so the coroutine's frame keeps its own reference until
// HandleTCPConn finishes, even if the Listener is gone by then.
Task<void> Serve(std::shared_ptr<const Listener::State> st, common::net::ConnPtr c) {
  auto [conn, metadata] =
      listener::metadata::NewSocket(st->target, std::move(c), constant::Type::Tunnel, st->additions);
  co_await st->tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

}  // namespace

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const { return state_->listen->listener->ListenAddr().String(); }

common::Result<void> Listener::Close() {
  state_->listen->closed.store(true);
  return state_->listen->listener->Close();
}

Task<common::Result<std::unique_ptr<Listener>>> New(std::string addr, std::string target, std::string proxy,
                                                    constant::Tunnel& tunnel,
                                                    listener::metadata::Additions additions) {
  auto background = common::Context::Background();
  auto ln = co_await listener::serve::ListenContext(std::move(background), "tcp", addr);
  if (!ln) co_return common::Fail(ln.error());
  auto parsed = ParseTarget(target);
  // The socket is already bound at this point and no Listener owns it yet, so a bad target has to
  // close it by hand.
  if (!parsed) {
    (void)(*ln)->Close();
    co_return common::Fail(InvalidTarget(target));
  }
  auto st = std::make_shared<Listener::State>();
  st->listen = std::make_shared<serve::ListenState>();
  st->listen->listener = *ln;
  st->addr = std::move(addr);
  st->target = std::move(*parsed);
  // Copied, not moved, because WithProxy still reads proxy on the next line.
  st->proxy = proxy;
  st->additions = WithProxy(proxy, std::move(additions));
  st->tunnel = &tunnel;
  std::unique_ptr<Listener> l(new Listener);
  l->state_ = st;
  // Only the state the handler needs is captured, so a closed forward's connections live on alone.
  std::shared_ptr<const Listener::State> cst = st;
  // Accepting starts last: a client may already be waiting on the bound socket, and its handler
  // reads the target, additions and tunnel straight away.
  serve::StartAccept(st->listen, auth::NilAuthStore(), false,
                     [cst](common::net::ConnPtr c, auth::AuthStorePtr) { return Serve(cst, std::move(c)); });
  co_return l;
}

// ---- UDP ----

namespace {

// The reply goes out as it is, from the forward's socket; the source it names is not shown.
class Packet final : public serve::SocketPacket {
 public:
  using SocketPacket::SocketPacket;
  Task<common::Result<size_t>> WriteBack(std::span<const uint8_t> data, const common::net::Addr&) override {
    co_return co_await Reply(data);
  }
};

}  // namespace

// After the receive loops start, closed is the one field that is assigned; it is atomic because
// Close may run on another thread than the loops.
struct PacketConn::State {
  std::vector<common::net::PacketConnPtr> pcs;  // socket k on loop k
  std::string addr;
  transport::socks5::Addr target;
  std::string proxy;
  listener::metadata::Additions additions;
  constant::Tunnel* tunnel = nullptr;
  std::atomic<bool> closed{false};
};

namespace {

// The receive loop of one socket, on its loop.
Task<void> Receive(std::shared_ptr<PacketConn::State> st, common::net::PacketConnPtr pc) {
  while (true) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) {
      // A failed read ends the loop only once Close has set the flag. After another failure the
      // socket is read again, so one bad receive does not stop the forward.
      if (st->closed.load()) co_return;
      continue;
    }
    if (!r->release) continue;  // an empty datagram
    // Built on the socket the datagram came in on, so the reply leaves from there too. The release
    // handle moves into the packet and must not be used here afterwards.
    auto packet = std::make_shared<Packet>(pc, r->from, r->data, std::move(r->release));
    auto [p, metadata] =
        listener::metadata::NewPacket(st->target, packet, constant::Type::Tunnel, st->additions);
    st->tunnel->HandleUDPPacket(std::move(p), std::move(metadata));
  }
}

}  // namespace

PacketConn::~PacketConn() { (void)Close(); }

// Asks the first socket only, so pcs must not be empty.
std::string PacketConn::Address() const { return state_->pcs.front()->LocalAddr().String(); }

common::Result<void> PacketConn::Close() {
  // Set before the sockets close, so that a Receive woken by the close finds the flag and returns.
  // In the other order it could take the failure for a passing one and read on.
  state_->closed.store(true);
  common::Result<void> r;
  for (auto& pc : state_->pcs) {
    // A failure does not stop the round: the remaining sockets are still closed. The first error
    // is kept, since r then tests false and later ones are dropped.
    if (auto c = pc->Close(); !c && r) r = c;
  }
  return r;
}

Task<common::Result<std::unique_ptr<PacketConn>>> NewUDP(std::string addr, std::string target,
                                                         std::string proxy, constant::Tunnel& tunnel,
                                                         listener::metadata::Additions additions) {
  auto background = common::Context::Background();
  auto pcs = co_await listener::serve::ListenPacketPerLoop(std::move(background), "udp", addr);
  if (!pcs) co_return common::Fail(pcs.error());
  auto parsed = ParseTarget(target);
  if (!parsed) {
    for (auto& pc : *pcs) (void)pc->Close();
    co_return common::Fail(InvalidTarget(target));
  }
  auto st = std::make_shared<PacketConn::State>();
  st->pcs = std::move(*pcs);
  st->addr = std::move(addr);
  st->target = std::move(*parsed);
  st->proxy = proxy;
  st->additions = WithProxy(proxy, std::move(additions));
  st->tunnel = &tunnel;
  std::unique_ptr<PacketConn> l(new PacketConn);
  l->state_ = st;
  // Each loop holds st, so the state lives until the last Receive returns. Dropping the PacketConn
  // alone would not free it; it is the Close in the destructor that ends the loops.
  for (size_t k = 0; k < st->pcs.size(); ++k) common::SpawnOnLoop(k, Receive(st, st->pcs[k]));
  co_return l;
}

}  // namespace listener::forward
