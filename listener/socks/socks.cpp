/*
 * Serves SOCKS clients over TCP and relays their UDP datagrams. An accepted connection goes
 * through the handshake of its version and then to the tunnel, except a UDP ASSOCIATE, which is
 * only held open. Meanwhile its client's address stands in the Associations table, which the UDP
 * side consults when its store has an authenticator and the source is not exempt. NewUDP starts
 * one receive task per socket; the tasks share the listener's State and keep it alive after the
 * listener object is gone.
 */
#include "listener/socks/socks.h"

#include <array>
#include <vector>

#include "common/runtime.h"
#include "listener/metadata/builders.h"
#include "listener/serve/listen.h"
#include "listener/serve/listen_config.h"
#include "listener/serve/packet.h"
#include "log/log.h"
#include "transport/socks4/server.h"
#include "transport/socks5/server.h"

namespace listener::socks {

using common::net::Task;

listener::metadata::Additions DefaultAdditions(std::string in_name) {
  return {listener::metadata::WithInName(std::move(in_name)), listener::metadata::WithSpecialRules("")};
}

namespace {

constexpr const char* kDefaultName = "DEFAULT-SOCKS";

Task<void> ServeConn(common::net::ConnPtr raw, constant::Tunnel& tunnel, auth::AuthStorePtr store,
                     listener::metadata::Additions additions, AssociationsPtr associations) {
  auto conn = common::net::NewBufferedConn(std::move(raw));
  // Peek leaves the version byte unread, because the handshakes expect to parse the request from
  // its start.
  auto first = co_await conn->Peek(1);
  if (first.err || first.data.empty()) {
    (void)conn->Close();
    co_return;
  }
  switch (first.data[0]) {
    case 4:
      co_await HandleSocks4(std::move(conn), tunnel, std::move(store), std::move(additions));
      break;
    case 5:
      co_await HandleSocks5(std::move(conn), tunnel, std::move(store), std::move(additions),
                            std::move(associations));
      break;
    default:
      (void)conn->Close();
  }
}

}  // namespace

Task<void> HandleSocks4(common::net::BufferedConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store,
                        listener::metadata::Additions additions) {
  // Held in a local so that the raw pointer given to the handshake stays valid while the coroutine
  // is suspended.
  auto authenticator = store->Authenticator();
  auto res = co_await transport::socks4::ServerHandshake(conn, authenticator.get());
  if (res.err) {
    (void)conn->Close();
    co_return;
  }
  if (!res.target) {
    (void)conn->Close();
    co_return;
  }
  additions.push_back(listener::metadata::WithInUser(res.user_id));
  auto [c, metadata] = listener::metadata::NewSocket(*res.target, conn, constant::Type::Socks4, additions);
  co_await tunnel.HandleTCPConn(std::move(c), std::move(metadata));
}

Task<void> HandleSocks5(common::net::BufferedConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store,
                        listener::metadata::Additions additions, AssociationsPtr associations) {
  auto authenticator = store->Authenticator();
  std::optional<common::IP> client;
  // A peer address that is not an IP and port leaves client empty, and then no association is
  // recorded.
  if (auto ap = conn->RemoteAddr().ToAddrPort()) client = ap->Addr();
  // The association is in place before the reply reaches the client, whose first datagram may follow
  // the reply at once.
  bool associated = false;
  auto on_request = [&](const transport::socks5::ServerRequest& req) {
    if (req.command != transport::socks5::CmdUDPAssociate || !associations || !client) return;
    associations->Add(*client);
    // Set only after Add, so that the one Remove that follows answers exactly one Add, and *client
    // holds a value there.
    associated = true;
  };
  auto res = co_await transport::socks5::ServerHandshake(conn, authenticator.get(), on_request);
  if (res.err) {
    // The handshake can still fail after on_request has run, and a leftover count would keep the
    // address admitted.
    if (associated) associations->Remove(*client);
    (void)conn->Close();
    co_return;
  }
  // The association lasts as long as this TCP connection: bytes read are thrown away, and the
  // first failed read ends it.
  if (res.command == transport::socks5::CmdUDPAssociate) {
    std::array<uint8_t, 512> sink;
    while (true) {
      auto n = co_await conn->Read(sink);
      if (!n) break;
    }
    if (associated) associations->Remove(*client);
    (void)conn->Close();
    co_return;
  }
  additions.push_back(listener::metadata::WithInUser(res.user));
  auto [c, metadata] = listener::metadata::NewSocket(res.target, conn, constant::Type::Socks5, additions);
  co_await tunnel.HandleTCPConn(std::move(c), std::move(metadata));
}

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const { return state_->listener->ListenAddr().String(); }

common::Result<void> Listener::Close() {
  state_->closed.store(true);
  return state_->listener->Close();
}

Task<common::Result<std::unique_ptr<Listener>>> NewWithConfig(config::AuthServer cfg,
                                                              constant::Tunnel& tunnel,
                                                              listener::metadata::Additions additions) {
  // Taken before the defaults are filled in, after which additions is no longer empty.
  bool is_default = additions.empty();
  if (is_default) additions = DefaultAdditions(kDefaultName);
  auto ln = co_await serve::OpenListener(cfg);
  if (!ln) co_return common::Fail(ln.error());
  // Created only once the socket is open: the destructor uses state_ without a null check, so no
  // error return may come between this line and the next.
  std::unique_ptr<Listener> l(new Listener);
  l->state_ = std::make_shared<serve::ListenState>();
  l->state_->listener = *ln;
  l->addr_ = cfg.Listen;
  l->associations_ = std::make_shared<Associations>();
  constant::Tunnel* t = &tunnel;
  AssociationsPtr assocs = l->associations_;
  // Each connection gets its own copy of additions, as the handlers append the user to theirs. The
  // tunnel is held by plain pointer, so it must outlive the accept loop and its connections.
  serve::StartAccept(l->state_, cfg.AuthStore, is_default,
                     [t, additions, assocs](common::net::ConnPtr c, auth::AuthStorePtr store) {
                       return ServeConn(std::move(c), *t, std::move(store), additions, assocs);
                     });
  co_return l;
}

// ---- UDP ----

namespace {

// Replies carry the SOCKS5 UDP header naming the source they come from.
class Packet final : public serve::SocketPacket {
 public:
  using SocketPacket::SocketPacket;
  Task<common::Result<size_t>> WriteBack(std::span<const uint8_t> data,
                                         const common::net::Addr& from) override {
    auto addr = transport::socks5::ParseAddrToSocksAddr(from);
    if (!addr) co_return common::Fail(transport::socks5::ErrAddressInvalid);
    auto framed = transport::socks5::EncodeUDPPacket(*addr, data);
    if (!framed) co_return common::Fail(framed.error());
    co_return co_await Reply(*framed);
  }
};

}  // namespace

struct UDPListener::State {
  std::vector<common::net::PacketConnPtr> pcs;  // socket k on loop k
  std::string addr;
  std::atomic<bool> closed{false};
  bool is_default = false;
  UDPOptions options;
  listener::metadata::Additions additions;
  constant::Tunnel* tunnel = nullptr;
};

namespace {

// Whether a datagram from `src` may be relayed.
bool AdmitDatagram(const common::net::Socksaddr& src, const UDPOptions& options, bool is_default) {
  // A null store means the source is refused. Without an authenticator an admitted source passes;
  // otherwise it needs an open UDP ASSOCIATE. Only the IP is compared, so a client that associated
  // from port 5000 may send from port 6000.
  auto store = auth::Admit(common::net::Addr("udp", src), options.store, is_default);
  if (!store) return false;
  if (store == auth::NilAuthStore() || !store->Authenticator()) return true;
  return options.associations && options.associations->Contains(src.addr);
}

// The receive loop of one socket, on its loop.
Task<void> Receive(std::shared_ptr<UDPListener::State> st, common::net::PacketConnPtr pc) {
  while (true) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) {
      if (st->closed.load()) co_return;
      continue;
    }
    // From here each path either calls release once or hands it to the Packet, because the tunnel
    // still has to read the payload.
    auto release = std::move(r->release);
    if (!AdmitDatagram(r->from, st->options, st->is_default)) {
      if (release) release();
      continue;
    }
    auto decoded = transport::socks5::DecodeUDPPacket(r->data);
    if (!decoded) {
      if (release) release();
      continue;
    }
    std::span<uint8_t> payload(const_cast<uint8_t*>(decoded->payload.data()), decoded->payload.size());
    auto packet = std::make_shared<Packet>(pc, r->from, payload, std::move(release));
    auto [p, metadata] =
        listener::metadata::NewPacket(decoded->addr, packet, constant::Type::Socks5, st->additions);
    st->tunnel->HandleUDPPacket(std::move(p), std::move(metadata));
  }
}

}  // namespace

UDPListener::~UDPListener() { (void)Close(); }

// Asks the first bound socket rather than returning the requested address, so a port picked by the
// system shows up. pcs must not be empty.
std::string UDPListener::Address() const { return state_->pcs.front()->LocalAddr().String(); }

common::Result<void> UDPListener::Close() {
  // Raised before the sockets close, because Receive ends only when a failed read finds it set.
  state_->closed.store(true);
  common::Result<void> r;
  for (auto& pc : state_->pcs) {
    // Every socket is closed even after a failure, and the first error is kept: if the second and
    // third of three fail, the second's error is returned.
    if (auto c = pc->Close(); !c && r) r = c;
  }
  return r;
}

Task<common::Result<std::unique_ptr<UDPListener>>> NewUDP(std::string addr, constant::Tunnel& tunnel,
                                                          listener::metadata::Additions additions,
                                                          UDPOptions options) {
  bool is_default = additions.empty();
  if (is_default) additions = DefaultAdditions(kDefaultName);
  auto background = common::Context::Background();
  auto pcs = co_await listener::serve::ListenPacketPerLoop(std::move(background), "udp", addr);
  if (!pcs) co_return common::Fail(pcs.error());
  std::unique_ptr<UDPListener> l(new UDPListener);
  l->state_ = std::make_shared<UDPListener::State>();
  l->state_->pcs = std::move(*pcs);
  l->state_->addr = addr;
  l->state_->is_default = is_default;
  if (!options.store) options.store = auth::DefaultAuthStore();
  l->state_->options = std::move(options);
  l->state_->additions = std::move(additions);
  l->state_->tunnel = &tunnel;
  // State must be complete before this loop, since a task may start reading it on another loop at
  // once.
  for (size_t k = 0; k < l->state_->pcs.size(); ++k) {
    common::SpawnOnLoop(k, Receive(l->state_, l->state_->pcs[k]));
  }
  co_return l;
}

}  // namespace listener::socks
