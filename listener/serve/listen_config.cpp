/*
 * Opens TCP and UDP sockets from an address text and the process-wide settings. An address passes
 * through ListenEndpoint, which checks the network name, has PreResolve and BindEndpoint turn the
 * text into an endpoint, and looks at the context. ListenTCP then opens one socket, or one per
 * loop behind a sharded listener, each through OpenTcpListener; the UDP functions do the same with
 * UDPConn. The settings sit behind one shared mutex: listens hold it shared while they open
 * sockets, setters hold it exclusively, so a change affects only sockets opened afterwards.
 */
#include "listener/serve/listen_config.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/net/close_now.h"
#include "common/net/guarded_acceptor.h"
#include "common/net/sharded_listener.h"
#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "common/netip.h"
#include "common/quote.h"
#include "common/runtime.h"
#include "common/system_error.h"
#include "component/keepalive/keepalive.h"

namespace listener::serve {

namespace {

namespace asio = boost::asio;
using common::net::Task;

#ifndef IPPROTO_MPTCP
// The Linux protocol number, for system headers that lack the name.
#define IPPROTO_MPTCP 262
#endif

// The queue length given to TCP_FASTOPEN: how many fast-open requests may be pending on one
// listening socket.
constexpr int kFastOpenQueue = 256;

// Default and Disabled act alike here: only Enabled makes OpenTcpListener try a multipath socket.
enum class Multipath { Default, Enabled, Disabled };

struct Config {
  std::shared_mutex mutex;  // the listen lock
  component::keepalive::SocketKeepAlive keep_alive = component::keepalive::setNetListenConfig();
  Multipath multipath = Multipath::Default;
  bool disable_tfo = true;
};

// The first call builds the settings and registers the keep-alive callback, both for the life of
// the process. The callback ignores its argument and reads the whole keep-alive configuration
// again, under the exclusive lock because a listen may be copying it.
Config& Settings() {
  static Config config;
  static auto registration = component::keepalive::DisableKeepAliveChanged.Register([](bool) {
    std::unique_lock lock(Settings().mutex);
    Settings().keep_alive = component::keepalive::setNetListenConfig();
  });
  return config;
}

const common::Error& ErrUnknownNetwork() {
  static const common::Error e("unknown network");
  return e;
}

// Names outside this list, such as "unix", skip the address check in PreResolve.
bool IsIPNetwork(std::string_view n) {
  return n == "tcp" || n == "tcp4" || n == "tcp6" || n == "udp" || n == "udp4" || n == "udp6" || n == "ip" ||
         n == "ip4" || n == "ip6";
}

// The endpoint to bind for a pre-resolved address; an empty host is every interface of the network's
// family (both families for "tcp" and "udp").
common::Result<std::pair<common::AddrPort, bool>> BindEndpoint(std::string_view network,
                                                               const std::string& address) {
  auto split = common::SplitHostPort(address);
  if (!split) return common::Fail(split.error());
  auto port = common::ParseUint(split->second, 16);
  if (!port && !split->second.empty()) return common::Fail(common::Errorf("invalid port: {}", address));
  uint16_t p = port ? static_cast<uint16_t>(*port) : 0;
  const bool v4 = network.ends_with('4');
  const bool v6 = network.ends_with('6');
  if (split->first.empty()) {
    auto any = *common::IP::Parse(v4 ? "0.0.0.0" : "::");
    return std::pair{common::AddrPort(any, p), !v4 && !v6};
  }
  // Dereferenced unchecked: the address must come from PreResolve, which has already replaced
  // "localhost" and refused hosts that are not IP literals.
  auto ip = *common::IP::Parse(split->first);
  if ((v4 && !ip.Unmap().Is4()) || (v6 && ip.Is4()))
    return common::Fail(common::Errorf("address {}: no suitable address", address));
  return std::pair{common::AddrPort(ip, p), false};
}

// The endpoint a listener of the family ("tcp" or "udp") binds for `network` and `address`.
common::Result<std::pair<common::AddrPort, bool>> ListenEndpoint(const common::Context& ctx,
                                                                 std::string_view family,
                                                                 std::string_view network,
                                                                 const std::string& address) {
  const std::string f(family);
  // Keeps a TCP listen from being given a UDP name and the other way round; bare "ip" networks
  // fail here too.
  if (network != f && network != f + "4" && network != f + "6") return common::Fail(ErrUnknownNetwork());
  auto resolved = PreResolve(network, address);
  if (!resolved) return common::Fail(resolved.error());
  auto bind = BindEndpoint(network, *resolved);
  if (!bind) return common::Fail(bind.error());
  // The only look at the context in a listen, made before any socket exists, so a cancelled listen
  // has nothing to clean up.
  if (auto e = ctx.Err()) return common::Fail(*e);
  return bind;
}

asio::ip::tcp::endpoint ToEndpoint(const common::AddrPort& ap) {
  return {asio::ip::make_address(ap.Addr().String()), ap.Port()};
}

// One listening socket on one executor. keep_alive_ is set only when accepted sockets do not
// inherit those options and each needs them applied.
class TcpListener final : public common::net::Listener {
 public:
  TcpListener(asio::ip::tcp::acceptor acceptor, std::optional<component::keepalive::SocketKeepAlive> ka,
              bool no_delay_inherited)
      : acceptor_(std::move(acceptor)), keep_alive_(ka), no_delay_inherited_(no_delay_inherited) {
    // Read back from the socket, so a listen on port 0 reports the real port. The copy also keeps
    // ListenAddr usable after Close.
    auto ep = acceptor_.Unguarded().local_endpoint();
    addr_ = common::net::Addr::Tcp(common::AddrPort(*common::IP::Parse(ep.address().to_string()), ep.port()));
  }

  Task<common::Result<common::net::ConnPtr>> Accept() override {
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    asio::ip::tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor_.Accept(peer);
    // Checked again after the wait: a Close during a pending accept is reported as ErrClosed
    // whatever the accept returned, and a socket accepted in that moment is dropped.
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    if (ec) co_return common::Fail(common::FromSystemError(ec, "accept"));
    // A refusal is ignored, since the connection works without keep-alive.
    if (keep_alive_) (void)component::keepalive::Apply(socket.native_handle(), *keep_alive_);
    common::net::TcpSocket s(std::move(socket));
    co_return common::net::ConnPtr(
        common::net::TcpConn::New(std::move(s), common::net::TcpAddr(peer), no_delay_inherited_));
  }

  common::Result<void> Close() override {
    // The exchange lets just one caller close the acceptor, even with calls from several threads;
    // later ones get ErrClosed.
    if (closed_.exchange(true)) return common::Fail(common::errors::ErrClosed);
    // Closed at once: the port can be bound again as soon as Close returns.
    acceptor_.Close();
    return {};
  }

  common::net::Addr ListenAddr() const override { return addr_; }

 private:
  common::net::GuardedAcceptor<asio::ip::tcp> acceptor_;
  std::optional<component::keepalive::SocketKeepAlive> keep_alive_;
  bool no_delay_inherited_;  // accepted sockets have TCP_NODELAY from the listening one
  common::net::Addr addr_;
  std::atomic<bool> closed_{false};
};

// A plain bind of the address: fails with the address in use when any socket holds the port.
boost::system::error_code ProbeTcpPort(const asio::ip::tcp::endpoint& ep, bool v6_only) {
  // With port 0 the kernel picks a free port, so there is nothing to probe.
  if (ep.port() == 0) return {};
  // A private io_context that never runs keeps the probe away from the loops.
  asio::io_context scratch(1);
  asio::ip::tcp::acceptor probe(scratch);
  boost::system::error_code ec;
  probe.open(ep.protocol(), ec);
  // Set as on the real listener, so that connections left in TIME_WAIT do not make the port look
  // taken. SO_REUSEPORT stays off, which is what makes the bind fail against a listening socket.
  if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) probe.set_option(asio::ip::v6_only(v6_only), ec);
  if (!ec) probe.bind(ep, ec);
  boost::system::error_code ignored;
  // The probe must be gone before the real sockets bind, and its close must not overwrite the bind
  // result in ec.
  probe.close(ignored);
  return ec;
}

asio::ip::udp::endpoint ToUdpEndpoint(const common::AddrPort& ap) {
  return {asio::ip::make_address(ap.Addr().String()), ap.Port()};
}

// The same for UDP, on a socket of its own that no loop's epoll ever sees (a socket a loop watched
// could stay bound for a moment after its close).
boost::system::error_code ProbeUdpPort(const asio::ip::udp::endpoint& ep) {
  if (ep.port() == 0) return {};
  const int fd = ::socket(ep.address().is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  // errno is saved before the close below, which could change it.
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0)
    ec.assign(errno, boost::system::system_category());
  ::close(fd);
  return ec;
}

// One listening socket on `ex`, with the listen configuration (read under the listen lock).
common::Result<std::shared_ptr<TcpListener>> OpenTcpListener(const asio::any_io_executor& ex,
                                                             const asio::ip::tcp::endpoint& ep, bool v6_only,
                                                             bool reuse_port, const ListenOptions& options,
                                                             const std::string& network,
                                                             const std::string& address) {
  const int family = ep.address().is_v4() ? AF_INET : AF_INET6;
  int fd = -1;
  // A kernel without multipath support refuses this socket; fd stays negative and the next line
  // falls back to plain TCP.
  if (options.configured && Settings().multipath == Multipath::Enabled)
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
  if (fd < 0) fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0)
    return common::Fail(common::FromSystemError({errno, boost::system::system_category()}, "listen"));
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  // Once this succeeds the acceptor owns the descriptor. Until then it has to be closed by hand.
  acceptor.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return common::Fail(common::FromSystemError(ec, "listen"));
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Must precede the bind: sockets can share a port only if each of them set SO_REUSEPORT
  // beforehand.
  if (reuse_port) {
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  if (family == AF_INET6) acceptor.set_option(asio::ip::v6_only(v6_only), ec);
  if (options.configured && !Settings().disable_tfo) {
    int q = kFastOpenQueue;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &q, sizeof q);
  }
  acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code for the close, because ec still holds the bind or listen error that is
    // reported.
    boost::system::error_code ignored;
    common::net::CloseNow(acceptor, ignored);
    return common::Fail(common::FromSystemError(ec, "listen " + network + " " + address));
  }
  if (options.control) {
    if (auto r = options.control(acceptor.native_handle(), family == AF_INET); !r) {
      common::net::CloseNow(acceptor, ec);
      return common::Fail(r.error());
    }
  }
  // Stays empty for an unconfigured socket, which skips keep-alive both here and after each
  // accept.
  std::optional<component::keepalive::SocketKeepAlive> keep_alive;
  if (options.configured) keep_alive = Settings().keep_alive;
  // Accepted TCP sockets inherit the listening socket's keep-alive options and TCP_NODELAY, which
  // saves five calls per connection; a multipath socket, or one that refuses them, gets them after
  // each accept.
  int protocol = 0;
  socklen_t protocol_len = sizeof protocol;
  // Asks the socket which protocol it really has, as the multipath attempt may have fallen back to
  // TCP. If the query fails, the socket counts as not plain and the options are set per
  // connection.
  const bool plain_tcp =
      ::getsockopt(acceptor.native_handle(), SOL_SOCKET, SO_PROTOCOL, &protocol, &protocol_len) == 0 &&
      protocol == IPPROTO_TCP;
  if (keep_alive && plain_tcp && component::keepalive::Apply(acceptor.native_handle(), *keep_alive)) {
    // Cleared only when the listening socket took the options; otherwise Accept applies them to
    // each connection.
    keep_alive.reset();
  }
  int on = 1;
  const bool no_delay_inherited =
      plain_tcp && ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  return std::make_shared<TcpListener>(std::move(acceptor), keep_alive, no_delay_inherited);
}

}  // namespace

void SetTfo(bool on) {
  // Waits for listens in progress; sockets already open keep the options they were opened with.
  std::unique_lock lock(Settings().mutex);
  Settings().disable_tfo = !on;
}

bool Tfo() {
  std::shared_lock lock(Settings().mutex);
  return !Settings().disable_tfo;
}

void SetMPTCP(bool on) {
  std::unique_lock lock(Settings().mutex);
  Settings().multipath = on ? Multipath::Enabled : Multipath::Disabled;
}

bool MPTCP() {
  std::shared_lock lock(Settings().mutex);
  return Settings().multipath == Multipath::Enabled;
}

common::Result<std::string> PreResolve(std::string_view network, std::string_view address) {
  if (!IsIPNetwork(network)) return std::string(address);
  auto split = common::SplitHostPort(address);
  // An address that cannot be split passes through, and BindEndpoint, which splits it again,
  // reports the error.
  if (!split || split->first.empty()) return std::string(address);
  if (split->first == "localhost") {
    if (network == "tcp6" || network == "udp6" || network == "ip6") return "[::1]:" + split->second;
    return "127.0.0.1:" + split->second;
  }
  if (!common::IP::Parse(split->first))
    return common::Fail(common::Errorf("invalid network address: {}", address));
  return std::string(address);
}

Task<common::Result<common::net::ListenerPtr>> ListenContext(common::Context ctx, std::string network,
                                                             std::string address) {
  ListenOptions defaults;
  co_return co_await ListenTCP(std::move(ctx), std::move(network), std::move(address), std::move(defaults));
}

Task<common::Result<common::net::ListenerPtr>> ListenTCP(common::Context ctx, std::string network,
                                                         std::string address, ListenOptions options) {
  auto bind = ListenEndpoint(ctx, "tcp", network, address);
  if (!bind) co_return common::Fail(bind.error());

  // OpenTcpListener reads the settings without locking, so the lock is held until the return and
  // every shard sees the same values. The coroutine must not suspend meanwhile, because a
  // shared_mutex has to be released by the thread that locked it; asking for the executor does not
  // suspend.
  std::shared_lock lock(Settings().mutex);
  auto ep = ToEndpoint(bind->first);
  // Only "tcp6" refuses IPv4 clients. "tcp" on [::] leaves the option off, and they arrive with
  // mapped addresses.
  const bool v6_only = !bind->second && network == "tcp6";
  const unsigned loops = options.per_loop ? common::LoopCount() : 1;
  // A single socket lives on the caller's executor and needs no probe: without SO_REUSEPORT its
  // own bind fails when the port is taken.
  if (loops == 1) {
    auto ex = co_await asio::this_coro::executor;
    auto one = OpenTcpListener(ex, ep, v6_only, false, options, network, address);
    if (!one) co_return common::Fail(one.error());
    co_return common::net::ListenerPtr(*one);
  }
  // SO_REUSEPORT would let a second socket of this user join a port already listened on: a plain
  // bind first tells that the port is taken, as a single socket would.
  if (auto ec = ProbeTcpPort(ep, v6_only)) {
    co_return common::Fail(common::FromSystemError(ec, "listen " + network + " " + address));
  }
  std::vector<common::net::ListenerPtr> shards;
  for (unsigned k = 0; k < loops; ++k) {
    auto shard =
        OpenTcpListener(common::Loop(k).get_executor(), ep, v6_only, true, options, network, address);
    if (!shard) {
      // All or nothing: the shards already open are closed, which frees the port for another try.
      for (auto& open : shards) (void)open->Close();
      co_return common::Fail(shard.error());
    }
    // Port 0: the kernel's pick for the first socket is the port of the others.
    if (k == 0) ep.port((*shard)->ListenAddr().ToAddrPort()->Port());
    shards.push_back(*shard);
  }
  co_return common::net::NewShardedListener(std::move(shards));
}

Task<common::Result<common::net::ListenerPtr>> Listen(std::string network, std::string address) {
  auto ctx = common::Context::Background();
  co_return co_await ListenContext(std::move(ctx), std::move(network), std::move(address));
}

Task<common::Result<common::net::PacketConnPtr>> ListenPacketContext(common::Context ctx, std::string network,
                                                                     std::string address) {
  auto bind = ListenEndpoint(ctx, "udp", network, address);
  if (!bind) co_return common::Fail(bind.error());
  auto ex = co_await asio::this_coro::executor;
  std::shared_lock lock(Settings().mutex);
  auto conn = common::net::UDPConn::Listen(ex, bind->first);
  if (!conn) co_return common::Fail(conn.error());
  co_return common::net::PacketConnPtr(*conn);
}

Task<common::Result<std::vector<common::net::PacketConnPtr>>> ListenPacketPerLoop(common::Context ctx,
                                                                                  std::string network,
                                                                                  std::string address) {
  auto bind = ListenEndpoint(ctx, "udp", network, address);
  if (!bind) co_return common::Fail(bind.error());
  std::shared_lock lock(Settings().mutex);
  std::vector<common::net::PacketConnPtr> conns;
  common::AddrPort local = bind->first;
  const unsigned loops = common::LoopCount();
  // As for TCP: a plain bind first tells that the port is taken.
  if (loops > 1) {
    // With one loop this is skipped, as the socket below is then opened without port sharing and
    // its own bind finds the conflict.
    if (auto ec = ProbeUdpPort(ToUdpEndpoint(local))) {
      co_return common::Fail(common::FromSystemError(ec, "listen udp " + local.String()));
    }
  }
  for (unsigned k = 0; k < loops; ++k) {
    auto conn = common::net::UDPConn::Listen(common::Loop(k).get_executor(), local, loops > 1);
    if (!conn) {
      // As with TCP shards, a failure on one loop releases the sockets of the earlier ones.
      for (auto& c : conns) (void)c->Close();
      co_return common::Fail(conn.error());
    }
    if (k == 0) local = *(*conn)->LocalAddr().ToAddrPort();
    conns.push_back(*conn);
  }
  co_return conns;
}

Task<common::Result<common::net::PacketConnPtr>> ListenPacket(std::string network, std::string address) {
  auto ctx = common::Context::Background();
  co_return co_await ListenPacketContext(std::move(ctx), std::move(network), std::move(address));
}

}  // namespace listener::serve
