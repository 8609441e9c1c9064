/*
 * Listens on the configured TCP and UDP ports, finds the user behind each client from its first
 * sealed bytes, and hands the sessions that clients open to whoever calls Accept. Store must come
 * before Start, which opens every socket and then spawns the receiving loops. These give each TCP
 * connection or UDP client address an underlay, whose new sessions pass through Queuer and
 * State::Push into one bounded queue. The loops, the queue and the public methods share State
 * under its mutex, and the running flag tells them when Stop has been called.
 */
#include "transport/mieru/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/net/accept_backoff.h"
#include "common/runtime.h"
#include "transport/mieru/udp_underlay.h"
#include "transport/socks5/addr.h"

namespace transport::mieru {

namespace asio = boost::asio;
namespace net = common::net;
using common::Fail;
using common::Result;
using net::Task;

namespace {

// Sessions that may wait for Accept. With 1024 queued, Push closes the next one instead of letting
// the queue grow.
constexpr size_t kMaxQueued = 1024;
// Client addresses one UDP socket serves at once.
constexpr size_t kMaxUdpPeers = 4096;

}  // namespace

// The size check comes first because bytes 0 to 2 are read and the address starts at 3. The
// address must then fill the rest exactly, so both a truncated request and one with trailing bytes
// are refused.
Result<Request> DecodeRequest(std::span<const uint8_t> b) {
  if (b.size() < 4 || b[0] != 5 || b[2] != 0) return Fail("mieru: malformed session request");
  Request r;
  r.command = b[1];
  auto addr = socks5::SplitAddr(b.subspan(3));
  if (!addr || addr->size() + 3 != b.size()) return Fail("mieru: malformed session request");
  const auto a = *addr;
  if (a[0] == socks5::AtypDomainName) {
    // For a name, a[0] is the type, a[1] the length and the text starts at a[2].
    r.domain.assign(reinterpret_cast<const char*>(&a[2]), a[1]);
  } else {
    // Dropping the type byte in front and the two port bytes at the end leaves the bare address: 7
    // bytes give 4 for IPv4.
    r.ip.assign(a.begin() + 1, a.end() - 2);
  }
  r.port = static_cast<uint16_t>(a[a.size() - 2] << 8 | a[a.size() - 1]);
  return r;
}

Task<Result<void>> WriteSocks5Reply(net::Conn& conn, uint8_t code, const net::Socksaddr& bound) {
  std::vector<uint8_t> out{5, code, 0};
  const socks5::Addr a =
      socks5::AddrFromStdAddrPort(bound.addr.IsValid() ? bound.addr : common::IP::V4(0, 0, 0, 0), bound.port);
  out.insert(out.end(), a.Bytes().begin(), a.Bytes().end());
  auto w = co_await conn.Write(out);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// Held by shared pointer because coroutines and waiting Accept calls can outlive the Server
// object. The mutex guards the configuration, the running flag, the socket lists and the queue.
struct Server::State : std::enable_shared_from_this<State> {
  mutable std::mutex mu;
  std::optional<ServerConfig> config;
  bool running = false;
  std::vector<net::ListenerPtr> listeners;
  std::vector<net::PacketConnPtr> packet_conns;
  std::deque<Accepted> queue;
  common::sync::Event ready;
  std::shared_ptr<ReplayCache> replay;

  // Takes ownership of the session either way: it is queued and a waiter woken, or, when the
  // server is stopped or the queue full, closed. The close happens after the lock is released.
  void Push(Accepted a) {
    {
      std::lock_guard l(mu);
      if (running && queue.size() < kMaxQueued) {
        queue.push_back(std::move(a));
        ready.Set();
        return;
      }
    }
    (void)a.stream->Close();
  }
};

Server::Server() : state_(std::make_shared<State>()) {}
Server::~Server() { (void)Stop(); }

// Checks everything before taking the lock, so a refused configuration leaves the stored one in
// place. A running server works from the copy Start made and sees a new configuration only at its
// next Start.
Result<void> Server::Store(ServerConfig config) {
  if (config.bindings.empty()) return Fail("mieru: the server has no port binding");
  for (const auto& b : config.bindings) {
    if (auto p = PortsOf(b); !p) return Fail(p.error());
    if (b.protocol == TransportProtocol::UDP && !config.listen_packet) {
      return Fail("mieru: the server has no packet listen function");
    }
    if (b.protocol == TransportProtocol::TCP && !config.listen) {
      return Fail("mieru: the server has no listen function");
    }
  }
  if (config.users.empty()) return Fail("mieru: the server has no user");
  for (const auto& u : config.users) {
    if (u.name.empty()) return Fail("mieru: user name is empty");
    if (u.password.empty()) return Fail("mieru: password is empty");
  }
  if (config.traffic_pattern) {
    if (auto v = ValidateTrafficPattern(*config.traffic_pattern); !v) return v;
  }
  if (!config.now) config.now = SystemUnixTime;
  if (config.listen_ip.empty()) config.listen_ip = "0.0.0.0";
  std::lock_guard l(state_->mu);
  state_->config = std::move(config);
  return {};
}

namespace {

Task<void> ServeConn(std::shared_ptr<Server::State> st, net::ConnPtr conn, KeyFinder finder, Clock now,
                     std::chrono::steady_clock::duration idle);

// Queues each session a client opens, with its request decoded, for Accept.
std::function<void(SessionConnPtr)> Queuer(std::weak_ptr<Server::State> weak, asio::any_io_executor ex) {
  // Holds State weakly, so the callbacks kept by underlays don't keep a discarded server alive. A
  // session whose request doesn't decode, or whose server is gone, is closed here and never
  // reaches Accept.
  return [weak, ex](SessionConnPtr s) {
    auto state = weak.lock();
    auto r = DecodeRequest(s->Request());
    if (!state || !r) {
      (void)s->Close();
      return;
    }
    state->Push(Accepted{std::move(s), std::move(*r), ex});
  };
}

Task<void> AcceptLoop(std::shared_ptr<Server::State> st, net::ListenerPtr l, KeyFinder finder, Clock now,
                      std::chrono::steady_clock::duration idle) {
  net::AcceptBackoff backoff("mieru server");
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      {
        // Stop clears the flag before it closes the listeners, so an accept that fails because of
        // that close ends the loop. Other failures are retried after the backoff. The inner scope
        // releases the mutex before the coroutine suspends.
        std::lock_guard lock(st->mu);
        if (!st->running) co_return;
      }
      co_await backoff.Wait(c.error());
      continue;
    }
    backoff.Reset();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, ServeConn(st, std::move(*c), finder, now, idle), asio::detached);
  }
}

Task<void> ServeConn(std::shared_ptr<Server::State> st, net::ConnPtr conn, KeyFinder finder, Clock now,
                     std::chrono::steady_clock::duration idle) {
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<Server::State> weak = st;
  // Drops the strong reference before the long Run, so an open connection doesn't by itself keep
  // State alive.
  st.reset();
  auto u = Underlay::NewServer(std::move(conn), std::move(finder), std::move(now), Queuer(weak, ex));
  u->SetIdleTimeout(idle);
  (void)co_await u->Run();
}

// The client addresses of one UDP socket, each an underlay of its own.
struct UdpPeers {
  // Needed because the close callbacks of the peers change the map as well as the receive loop.
  std::mutex mu;
  std::map<std::string, UdpUnderlayPtr> peers;
};

// Handles one socket's datagrams in turn. The key of the peer known at the sender's address is
// tried first; if that fails, the finder looks for a user, and a match replaces the peer.
// Datagrams that open under neither are dropped without an answer.
Task<void> ServeUdp(std::shared_ptr<Server::State> st, net::PacketConnPtr pc,
                    std::shared_ptr<const ServerAuth> auth, KeyFinder finder, Clock now,
                    std::chrono::steady_clock::duration idle) {
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<Server::State> weak = st;
  st.reset();
  auto table = std::make_shared<UdpPeers>();
  const auto on_session = Queuer(weak, ex);
  UdpOptions opts;
  opts.idle_timeout = idle;
  // Large enough for any UDP datagram and reused for each read. Opened segments carry their
  // payload in a vector of their own, so they don't depend on it.
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) {
      auto state = weak.lock();
      bool running = false;
      if (state) {
        std::lock_guard l(state->mu);
        running = state->running;
      }
      // A read error ends the loop only when the server is stopped or gone, or the socket is
      // closed; after any other error it reads on.
      if (!running || r.error().Is(common::errors::ErrClosed)) break;
      continue;
    }
    const std::span<const uint8_t> d(buf.data(), r->n);
    // 24 + 48 = 72 bytes. The fixed-size views taken for the finder below rely on this minimum.
    if (d.size() < kNonceSize + kSealedMetadataSize) continue;
    const std::string from = r->from.addr.Unmap().String() + "|" + std::to_string(r->from.port);
    UdpUnderlayPtr peer;
    {
      std::lock_guard l(table->mu);
      if (auto it = table->peers.find(from); it != table->peers.end()) peer = it->second;
    }
    std::optional<Segment> seg;
    if (peer) {
      if (auto s = OpenDatagram(peer->SessionKey(), d)) seg = std::move(*s);
    }
    bool first = false;
    if (!seg) {
      // A new client, or one that started over from the same address.
      auto found = finder(d.first<kNonceSize>(), d.subspan<kNonceSize, kSealedMetadataSize>());
      if (!found) continue;
      auto s = OpenDatagram(found->key, d);
      if (!s) continue;
      // Done without table->mu held, because the close callback locks that mutex itself.
      if (peer) (void)peer->Close();
      {
        std::lock_guard l(table->mu);
        if (table->peers.size() >= kMaxUdpPeers) continue;
      }
      auto send = [pc, to = r->from](std::vector<uint8_t> out) -> Task<Result<void>> {
        auto w = co_await pc->WriteTo(out, to);
        if (!w) co_return common::Fail(w.error());
        co_return Result<void>{};
      };
      peer = UdpUnderlay::NewServerPeer(std::move(send), found->key, found->user, pc->LocalAddr(),
                                        net::Addr("udp", r->from), now, opts, on_session);
      // The pointer comparison keeps the late close of a replaced peer from removing its successor
      // under the same address. The raw pointer is only compared, never followed, and avoids a
      // peer owning itself through its callback.
      peer->OnClosed([table, from, raw = peer.get()] {
        std::lock_guard l(table->mu);
        if (auto it = table->peers.find(from); it != table->peers.end() && it->second.get() == raw) {
          table->peers.erase(it);
        }
      });
      peer->Start(ex);
      {
        std::lock_guard l(table->mu);
        table->peers[from] = peer;
      }
      seg = std::move(*s);
      first = true;
    }
    if (!FreshTimestamp(seg->meta, now())) continue;
    // Every open is checked against replays; a first datagram was checked when its key was found.
    if (!first && seg->meta.type == ProtocolType::OpenSessionRequest && auth->seen &&
        auth->seen(d.first<kNonceSize>())) {
      continue;
    }
    // Awaited before the next read, so segments from this socket are passed on in the order they
    // arrived.
    co_await peer->Handle(std::move(*seg));
  }
  // Emptying the table first lets the close callbacks lock the mutex and find nothing to erase, so
  // they can't disturb the loop over the local map.
  std::map<std::string, UdpUnderlayPtr> peers;
  {
    std::lock_guard l(table->mu);
    peers.swap(table->peers);
  }
  for (auto& [k, p] : peers) (void)p->Close();
}

}  // namespace

// Opens all sockets or none: a failure closes those already opened and leaves the server stopped.
// Calling it on a running server succeeds and does nothing.
Task<Result<void>> Server::Start() {
  auto st = state_;
  ServerConfig cfg;
  {
    std::lock_guard l(st->mu);
    if (st->running) co_return Result<void>{};
    if (!st->config) co_return Fail("mieru: no server configuration is stored");
    cfg = *st->config;
  }
  std::vector<net::ListenerPtr> opened;
  std::vector<net::PacketConnPtr> opened_udp;
  auto abandon = [&opened, &opened_udp] {
    for (auto& l : opened) (void)l->Close();
    for (auto& p : opened_udp) (void)p->Close();
  };
  for (const auto& b : cfg.bindings) {
    auto ports = PortsOf(b);
    if (!ports) {
      abandon();
      co_return Fail(ports.error());
    }
    // The counter is wider than a port number: a 16-bit one would wrap from 65535 to 0 and never
    // pass the end of the range.
    for (uint32_t p = ports->first; p <= ports->second; ++p) {
      // An IPv6 address needs brackets to keep its colons apart from the port, as in "[::]:443".
      const std::string host =
          cfg.listen_ip.find(':') != std::string::npos ? "[" + cfg.listen_ip + "]" : cfg.listen_ip;
      auto bg = common::Context::Background();
      std::string address = host + ":" + std::to_string(p);
      if (b.protocol == TransportProtocol::UDP) {
        auto pc = co_await cfg.listen_packet(bg, "udp", std::move(address));
        if (!pc) {
          abandon();
          co_return Fail(pc.error());
        }
        opened_udp.push_back(std::move(*pc));
        continue;
      }
      auto l = co_await cfg.listen(bg, "tcp", std::move(address));
      if (!l) {
        abandon();
        co_return Fail(l.error());
      }
      opened.push_back(std::move(*l));
    }
  }
  auto auth = std::make_shared<ServerAuth>();
  for (const auto& u : cfg.users) auth->users.push_back({u.name, HashPassword(u.name, u.password)});
  auth->now = cfg.now;
  // One cache serves every TCP and UDP socket, so a nonce seen on one port is also known on the
  // others.
  auto replay = std::make_shared<ReplayCache>(cfg.now);
  auth->seen = [replay](std::span<const uint8_t, kNonceSize> n) { return replay->Seen(n); };
  KeyFinder finder = NewServerKeyFinder(auth);
  {
    std::lock_guard l(st->mu);
    // Set before any loop is spawned, since Push closes sessions and AcceptLoop ends on an error
    // while the flag is false.
    st->running = true;
    st->listeners = opened;
    st->packet_conns = opened_udp;
    st->replay = replay;
    st->ready.Reset();
  }
  auto ex = co_await asio::this_coro::executor;
  for (auto& pc : opened_udp) {
    asio::co_spawn(ex, ServeUdp(st, pc, auth, finder, cfg.now, cfg.idle_timeout), asio::detached);
  }
  for (auto& l : opened) {
    // A listener without shards gets one accept loop on the caller's executor. Otherwise shard k
    // is accepted on event loop k, which spreads the connections over the loops.
    auto shards = l->Shards();
    if (shards.empty()) {
      asio::co_spawn(ex, AcceptLoop(st, l, finder, cfg.now, cfg.idle_timeout), asio::detached);
      continue;
    }
    for (unsigned k = 0; k < shards.size(); ++k)
      common::SpawnOnLoop(k, AcceptLoop(st, shards[k], finder, cfg.now, cfg.idle_timeout));
  }
  co_return Result<void>{};
}

// Moves the sockets and queued sessions out under the lock and closes them after it, so closing
// never runs with the mutex held. The configuration stays stored, so Start can be called again.
Result<void> Server::Stop() {
  std::vector<net::ListenerPtr> listeners;
  std::vector<net::PacketConnPtr> packet_conns;
  std::deque<Accepted> queue;
  {
    std::lock_guard l(state_->mu);
    if (!state_->running) return {};
    state_->running = false;
    listeners.swap(state_->listeners);
    packet_conns.swap(state_->packet_conns);
    queue.swap(state_->queue);
    // Wakes a waiting Accept, which then finds the flag cleared and returns an error.
    state_->ready.Set();
  }
  for (auto& a : queue) (void)a.stream->Close();
  for (auto& l : listeners) (void)l->Close();
  for (auto& p : packet_conns) (void)p->Close();
  return {};
}

bool Server::IsRunning() const {
  std::lock_guard l(state_->mu);
  return state_->running;
}

// Lists TCP listeners before UDP sockets, and is empty once Stop has taken the lists away.
std::vector<net::Addr> Server::ListenAddrs() const {
  std::lock_guard l(state_->mu);
  std::vector<net::Addr> out;
  for (const auto& l : state_->listeners) out.push_back(l->ListenAddr());
  for (const auto& p : state_->packet_conns) out.push_back(p->LocalAddr());
  return out;
}

Task<Result<Accepted>> Server::Accept() {
  auto st = state_;
  for (;;) {
    {
      std::lock_guard l(st->mu);
      if (!st->running) co_return Fail("mieru: server is stopped");
      if (!st->queue.empty()) {
        Accepted a = std::move(st->queue.front());
        st->queue.pop_front();
        co_return a;
      }
      // Reset under the same lock that found the queue empty. A Push that slips in before the wait
      // sets the event again, so the wait returns at once and no session is missed.
      st->ready.Reset();
    }
    auto w = co_await st->ready.Wait();
    if (!w) co_return Fail(w.error());
  }
}

}  // namespace transport::mieru
