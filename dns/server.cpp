/*
 * Runs the process's DNS server, UDP and TCP on one address, and replaces it on request.
 * `ReCreateServer` stops the running `Server`, makes a new one and spawns `ServeUDP` and
 * `ServeTCP`, which open their sockets through the installed listen functions, register them with
 * the `Server` and then serve. The global state and each `Server` have their own mutex. Because
 * sockets open asynchronously, a stop can come before they are registered; registration is then
 * refused and the opener closes them itself. `SetListenFuncs` has to be called before a start, as
 * a start takes a copy of the functions.
 */
#include "dns/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <mutex>

#include "common/net/accept_backoff.h"
#include "common/net/sharded_listener.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "component/resolver/relay.h"
#include "log/log.h"

namespace dns {

using common::Result;

namespace {

// The state of one run. The serving coroutines share ownership, so it outlives its removal from
// `Global`. `ctx` and `cancel` are set before those coroutines are spawned and are read without
// the lock.
struct Server {
  common::Context ctx = common::Context::Background();
  common::CancelFunc cancel;

  std::mutex mu;
  // Under `mu`: libstdc++ 12's atomic shared_ptr is not understood by TSan.
  component::resolver::ServicePtr service;
  common::net::ListenerPtr tcp;
  std::vector<std::shared_ptr<common::net::UDPConn>> udp;
  // Never goes back to false: a restart makes a new `Server`.
  bool stopped = false;

  // A loop that registers after the stop is shut down at once.
  bool RegisterTCP(common::net::ListenerPtr l) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    tcp = std::move(l);
    return true;
  }
  bool RegisterUDP(std::vector<std::shared_ptr<common::net::UDPConn>> c) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    udp = std::move(c);
    return true;
  }

  void Shutdown() {
    common::net::ListenerPtr l;
    std::vector<std::shared_ptr<common::net::UDPConn>> udps;
    {
      std::lock_guard lock(mu);
      stopped = true;
      // Taken out under the lock but closed after it is released. Since `stopped` is set in the
      // same locked section, a socket is either found here or refused by the register methods.
      l = std::move(tcp);
      udps.swap(udp);
    }
    if (l) (void)l->Close();
    // Closed before the stop returns, so that a server started again on the port can bind it; each
    // on its socket's loop, where its receive loop runs.
    std::vector<std::future<void>> closed;
    for (auto& u : udps) {
      auto ex = u->Socket().get_executor();
      const int here = common::CurrentLoopIndex();
      // Already on this socket's loop: a posted close could not run while this thread waits for
      // it, so the socket is closed directly.
      if (here >= 0 && common::IsLoopExecutor(ex) &&
          &ex.target<boost::asio::io_context::executor_type>()->context() == &common::Loop(here)) {
        (void)u->Close();
        continue;
      }
      std::promise<void> done;
      closed.push_back(done.get_future());
      boost::asio::post(ex, [u, done = std::move(done)]() mutable {
        (void)u->Close();
        done.set_value();
      });
    }
    for (auto& f : closed) f.wait();
    // Ends the context handed to the UDP serving and TCP relay coroutines. Closing the listener
    // stops new connections, but the accepted ones have only this signal.
    cancel();
    SetService(nullptr);
  }

  void SetService(component::resolver::ServicePtr s) {
    std::lock_guard lock(mu);
    service = std::move(s);
  }
};

struct Global {
  std::mutex mu;
  std::string address;
  std::shared_ptr<Server> server;
  ListenFuncs listen;
};

Global& G() {
  static Global g;
  return g;
}

common::Result<void> ReuseAddr(common::net::UDPConn& conn) {
  return conn.Control([](int fd) -> Result<void> {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
      return common::Fail(common::FromErrorCode(errno, "setsockopt"));
    return {};
  });
}

// Answers on one socket until the server stops, then closes it.
common::net::Task<void> ServeSocket(std::shared_ptr<Server> s, std::shared_ptr<common::net::UDPConn> udp) {
  (void)co_await component::resolver::ServeDnsPacketSocket(s->ctx, udp->Socket());
  (void)udp->Close();
}

// The engine's sockets, each its own UDP socket (common::net::UDPConn), socket k on loop k when the
// listen functions give one per loop.
common::net::Task<Result<std::vector<std::shared_ptr<common::net::UDPConn>>>> OpenUDP(ListenFuncs listen,
                                                                                      std::string addr) {
  std::vector<common::net::PacketConnPtr> conns;
  auto background = common::Context::Background();
  if (listen.udp_per_loop) {
    auto opened = co_await listen.udp_per_loop(std::move(background), "udp", addr);
    if (!opened) co_return common::Fail(opened.error());
    conns = std::move(*opened);
  } else {
    auto opened = co_await listen.udp(std::move(background), "udp", addr);
    if (!opened) co_return common::Fail(opened.error());
    conns.push_back(std::move(*opened));
  }
  std::vector<std::shared_ptr<common::net::UDPConn>> udps;
  for (auto& c : conns) {
    auto udp = std::dynamic_pointer_cast<common::net::UDPConn>(c);
    if (!udp) {
      // All or nothing: `conns` still holds each connection, including those already cast, so none
      // stays open after the failure.
      for (auto& open : conns) (void)open->Close();
      co_return common::Fail("not a UDP socket");
    }
    udps.push_back(std::move(udp));
  }
  co_return udps;
}

common::net::Task<void> ServeUDP(std::shared_ptr<Server> s, ListenFuncs listen, std::string addr) {
  if (!listen.udp && !listen.udp_per_loop) {
    logging::Errorln("Start DNS server(UDP) error: {}", "no listen function installed");
    co_return;
  }
  auto udps = co_await OpenUDP(std::move(listen), std::move(addr));
  if (!udps) {
    logging::Errorln("Start DNS server(UDP) error: {}", udps.error().Text());
    co_return;
  }
  for (auto& udp : *udps) {
    if (auto r = ReuseAddr(*udp); !r) logging::Warnln("Failed to Reuse UDP Address: {}", r.error().Text());
  }
  logging::Infoln("DNS server(UDP) listening at: {}", udps->front()->LocalAddr().String());
  // Registers a copy of the list, so the sockets can still be closed or served from here.
  if (!s->RegisterUDP(*udps)) {
    for (auto& udp : *udps) (void)udp->Close();
    co_return;
  }
  // Each socket is served on its own loop; with one socket, here.
  if (udps->size() == 1) {
    co_await ServeSocket(s, udps->front());
    co_return;
  }
  for (size_t k = 0; k < udps->size(); ++k) common::SpawnOnLoop(k, ServeSocket(s, (*udps)[k]));
}

// The TCP accept loop on one shard of the listener.
common::net::Task<void> AcceptTCP(std::shared_ptr<Server> s, common::net::ListenerPtr listener) {
  common::net::AcceptBackoff backoff("DNS server(TCP) " + listener->ListenAddr().String());
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) {
      // A closed listener or a cancelled context ends the loop. Other accept errors are taken as
      // passing: the loop waits, so that a lasting error does not make it spin, and tries again.
      if (conn.error().Is(common::errors::ErrClosed) || s->ctx.Err()) break;
      co_await backoff.Wait(conn.error());
      continue;
    }
    backoff.Reset();
    // Each connection gets its own coroutine, so a slow client does not hold up the next accept.
    common::Spawn(component::resolver::RelayDnsConn(s->ctx, std::move(*conn), TCPReadTimeout));
  }
}

common::net::Task<void> ServeTCP(std::shared_ptr<Server> s, ListenFuncs listen, std::string addr) {
  if (!listen.tcp) {
    logging::Errorln("Start DNS server(TCP) error: {}", "no listen function installed");
    co_return;
  }
  auto background = common::Context::Background();
  auto l = co_await listen.tcp(std::move(background), "tcp", addr);
  if (!l) {
    logging::Errorln("Start DNS server(TCP) error: {}", l.error().Text());
    co_return;
  }
  logging::Infoln("DNS server(TCP) listening at: {}", (*l)->ListenAddr().String());
  if (!s->RegisterTCP(*l)) {
    (void)(*l)->Close();
    co_return;
  }
  auto each = [s](common::net::ListenerPtr shard) { return AcceptTCP(s, std::move(shard)); };
  co_await common::net::AcceptOnEach(*l, std::move(each));
}

}  // namespace

void SetListenFuncs(ListenFuncs funcs) {
  std::lock_guard lock(G().mu);
  G().listen = std::move(funcs);
}

std::string ServerAddress() {
  std::lock_guard lock(G().mu);
  return G().address;
}

void ReCreateServer(const std::string& addr, component::resolver::ServicePtr service) {
  auto& g = G();
  std::unique_lock lock(g.mu);
  // With the same address and a running server only the service is swapped; the sockets stay open
  // and nothing is rebound.
  if (addr == g.address && service && g.server) {
    g.server->SetService(std::move(service));
    return;
  }
  // The stop waits for the loops serving the old sockets: not under the lock, which they may want.
  // Another start may come in meanwhile; its server is stopped too.
  while (g.server) {
    // The move empties `g.server` before the lock is released, so a concurrent call cannot stop
    // the same server twice.
    auto old = std::move(g.server);
    g.address.clear();
    lock.unlock();
    old->Shutdown();
    lock.lock();
  }
  g.address.clear();
  // An empty address or a null service means stop only, and the old server is already down at this
  // point. An address without a port, or with port 0, likewise starts nothing.
  if (addr.empty() || !service) return;

  auto split = common::SplitHostPort(addr);
  if (!split) {
    logging::Errorln("Start DNS server error: {}", split.error().Text());
    return;
  }
  if (split->second.empty() || split->second == "0") return;

  // Set before any socket is open: failures to listen are only logged, and `ServerAddress` keeps
  // returning this address.
  g.address = addr;
  auto s = std::make_shared<Server>();
  s->SetService(std::move(service));
  std::tie(s->ctx, s->cancel) = common::Context::WithCancel(common::Context::Background());
  g.server = s;
  common::Spawn(ServeUDP(s, g.listen, addr));
  common::Spawn(ServeTCP(s, g.listen, addr));
}

}  // namespace dns
