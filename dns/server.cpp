#include "dns/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <mutex>

#include "common/net/accept_backoff.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "component/resolver/relay.h"
#include "log/log.h"

namespace dns {

using common::Result;

namespace {

struct Server {
  common::Context ctx = common::Context::Background();
  common::CancelFunc cancel;

  std::mutex mu;
  // Under `mu`: libstdc++ 12's atomic shared_ptr is not understood by TSan.
  component::resolver::ServicePtr service;
  common::net::ListenerPtr tcp;
  common::net::PacketConnPtr udp;
  bool stopped = false;

  // A loop that registers after the stop is shut down at once.
  bool RegisterTCP(common::net::ListenerPtr l) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    tcp = std::move(l);
    return true;
  }
  bool RegisterUDP(common::net::PacketConnPtr c) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    udp = std::move(c);
    return true;
  }

  void Shutdown() {
    common::net::ListenerPtr l;
    {
      std::lock_guard lock(mu);
      stopped = true;
      l = std::move(tcp);
      udp.reset();  // its task closes it on the socket's own strand
    }
    if (l) (void)l->Close();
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

// One receive loop answers a batch at a time; a few more, each on a strand of its own and with a
// duplicate of the descriptor (a socket object serves one strand), let batches overlap on the pool.
constexpr unsigned kUDPLoops = 4;

common::net::Task<void> ServeDuplicate(std::shared_ptr<Server> s,
                                       std::shared_ptr<component::resolver::DnsPacketSocket> socket) {
  (void)co_await component::resolver::ServeDnsPacketSocket(s->ctx, *socket);
  boost::system::error_code ec;
  socket->close(ec);
}

void StartExtraUDPLoops(const std::shared_ptr<Server>& s, component::resolver::DnsPacketSocket& socket) {
  boost::system::error_code ec;
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  unsigned loops = std::min(kUDPLoops, common::Processors());
  for (unsigned i = 1; i < loops; ++i) {
    int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;  // out of descriptors: the loops already running serve
    auto strand = common::NewStrand();
    auto dup = std::make_shared<component::resolver::DnsPacketSocket>(strand);
    dup->assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    boost::asio::co_spawn(strand, ServeDuplicate(s, std::move(dup)), boost::asio::detached);
  }
}

common::net::Task<void> ServeUDP(std::shared_ptr<Server> s, ListenFuncs listen, std::string addr) {
  if (!listen.udp) {
    logging::Errorln("Start DNS server(UDP) error: {}", "no listen function installed");
    co_return;
  }
  auto background = common::Context::Background();
  auto conn = co_await listen.udp(std::move(background), "udp", addr);
  if (!conn) {
    logging::Errorln("Start DNS server(UDP) error: {}", conn.error().Text());
    co_return;
  }
  auto udp = std::dynamic_pointer_cast<common::net::UDPConn>(*conn);
  if (!udp) {
    (void)(*conn)->Close();
    logging::Errorln("Start DNS server(UDP) error: {}", "not a UDP socket");
    co_return;
  }
  if (auto r = ReuseAddr(*udp); !r) logging::Warnln("Failed to Reuse UDP Address: {}", r.error().Text());
  logging::Infoln("DNS server(UDP) listening at: {}", udp->LocalAddr().String());
  if (s->RegisterUDP(udp)) {
    StartExtraUDPLoops(s, udp->Socket());
    (void)co_await component::resolver::ServeDnsPacketSocket(s->ctx, udp->Socket());
  }
  (void)udp->Close();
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
  common::net::AcceptBackoff backoff("DNS server(TCP) " + (*l)->ListenAddr().String());
  for (;;) {
    auto conn = co_await (*l)->Accept();
    if (!conn) {
      if (conn.error().Is(common::errors::ErrClosed) || s->ctx.Err()) break;
      co_await backoff.Wait(conn.error());
      continue;
    }
    backoff.Reset();
    common::Spawn(component::resolver::RelayDnsConn(s->ctx, std::move(*conn), TCPReadTimeout));
  }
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
  std::lock_guard lock(g.mu);
  if (addr == g.address && service && g.server) {
    g.server->SetService(std::move(service));
    return;
  }
  if (g.server) {
    g.server->Shutdown();
    g.server.reset();
  }
  g.address.clear();
  if (addr.empty() || !service) return;

  auto split = common::SplitHostPort(addr);
  if (!split) {
    logging::Errorln("Start DNS server error: {}", split.error().Text());
    return;
  }
  if (split->second.empty() || split->second == "0") return;

  g.address = addr;
  auto s = std::make_shared<Server>();
  s->SetService(std::move(service));
  std::tie(s->ctx, s->cancel) = common::Context::WithCancel(common::Context::Background());
  g.server = s;
  common::Spawn(ServeUDP(s, g.listen, addr));
  common::Spawn(ServeTCP(s, g.listen, addr));
}

}  // namespace dns
