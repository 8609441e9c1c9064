#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>

#include "common/context_asio.h"
#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "common/system_error.h"
#include "component/dialer/socket.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace component::dialer {

namespace asio = boost::asio;
using common::net::ConnPtr;
using common::net::Task;

namespace {

// Closes the descriptor unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

common::Error SysErr(std::string_view op) { return common::FromErrorCode(errno, op); }

// The pending error of a socket (0: none).
int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Starts a non-blocking connect: its errno once it has settled (0: connected), nothing while it is
// still in progress. A loopback handshake has mostly finished by the time connect() returns, and
// then no readiness wait, timer or task is needed.
std::optional<int> StartConnect(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) return std::nullopt;
  return SocketError(fd);
}

void ToSockaddr(const common::AddrPort& ap, sockaddr_storage& ss, socklen_t& len, bool v6) {
  std::memset(&ss, 0, sizeof ss);
  if (!v6) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.Port());
    if (ap.Addr().IsValid()) std::memcpy(&sin->sin_addr, ap.Addr().Unmap().Bytes().data(), 4);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ap.Port());
    if (ap.Addr().IsValid()) std::memcpy(&sin6->sin6_addr, ap.Addr().To16().Bytes().data(), 16);
    len = sizeof *sin6;
  }
}

// Runs the record's control chain on a new socket and binds its local address.
// `op` gives the operation's name for an error.
common::Result<void> PrepareDialSocket(const common::Context& ctx, int fd, const std::string& family_net,
                                       const common::AddrPort& dst, const SocketDialer& record, bool v6,
                                       const auto& op) {
  if (record.control) {
    if (auto r = record.control(ctx, family_net, dst.String(), fd); !r) return r;
  }
  if (record.local_addr) {
    sockaddr_storage ss;
    socklen_t len;
    ToSockaddr(*record.local_addr, ss, len, v6);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return common::Fail(SysErr(op() + ": bind"));
  }
  return {};
}

// Hands a ready UDP descriptor to the engine's packet connection.
common::Result<std::shared_ptr<common::net::UDPConn>> AdoptUDP(const asio::any_io_executor& ex, FdGuard& fd,
                                                               bool v6, const std::string& op) {
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd.fd, ec);
  if (ec) return common::Fail(common::FromSystemError(ec, op));
  fd.Release();
  return std::make_shared<common::net::UDPConn>(common::net::UdpSocket(std::move(sock)));
}

// A connected UDP socket as a stream: each write is one datagram to the peer, each read one datagram.
class ConnectedUDP final : public common::net::Conn {
 public:
  ConnectedUDP(std::shared_ptr<common::net::UDPConn> pc, common::AddrPort peer)
      : pc_(std::move(pc)), peer_(peer) {}
  Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto r = co_await pc_->ReadFrom(buf);
    if (!r) co_return common::Fail(r.error());
    co_return r->n;
  }
  Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    const common::net::Socksaddr to = common::net::Socksaddr::From(peer_);
    co_return co_await pc_->WriteTo(buf, to);
  }
  common::Result<void> Close() override { return pc_->Close(); }
  common::net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return common::net::Addr::Udp(peer_); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return pc_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override { return pc_->SetReadDeadline(t); }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override { return pc_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<common::net::UDPConn> pc_;
  common::AddrPort peer_;
};

}  // namespace

Task<common::Result<ConnPtr>> ConnectUDP(common::Context ctx, std::string network,
                                         common::AddrPort destination, const SocketDialer& record) {
  if (auto e = ctx.Err()) co_return common::Fail(*e);
  const std::string op = fmt::format("dial {} {}", network, destination.String());
  common::IP dst_ip = destination.Addr().Unmap();
  bool v6 = !dst_ip.Is4();
  common::AddrPort dst(v6 ? destination.Addr() : dst_ip, destination.Port());
  FdGuard fd;
  fd.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd.fd < 0) co_return common::Fail(SysErr(op + ": socket"));
  if (auto r = PrepareDialSocket(ctx, fd.fd, v6 ? "udp6" : "udp4", dst, record, v6, [&op] { return op; }); !r)
    co_return common::Fail(r.error());
  sockaddr_storage ss;
  socklen_t len;
  ToSockaddr(dst, ss, len, v6);
  // A datagram connect only fixes the peer; it completes at once.
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    co_return common::Fail(SysErr(op + ": connect"));
  auto ex = co_await asio::this_coro::executor;
  auto pc = AdoptUDP(ex, fd, v6, op);
  if (!pc) co_return common::Fail(pc.error());
  co_return ConnPtr(std::make_shared<ConnectedUDP>(std::move(*pc), dst));
}

Task<common::Result<ConnPtr>> ConnectTCP(common::Context ctx, std::string network,
                                         common::AddrPort destination, const SocketDialer& record,
                                         bool fast_open, std::span<const uint8_t> early) {
  if (auto e = ctx.Err()) co_return common::Fail(*e);
  // The operation's name, for errors only: most dials fail nowhere.
  auto op = [&network, &destination] { return fmt::format("dial {} {}", network, destination.String()); };
  common::IP dst_ip = destination.Addr().Unmap();
  bool v6 = !dst_ip.Is4();
  int family = v6 ? AF_INET6 : AF_INET;
  FdGuard fd;
  if (record.mptcp) {
    fd.fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_MPTCP);
    // Kernels without multipath refuse the protocol: plain TCP then.
  }
  if (fd.fd < 0) fd.fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd.fd < 0) co_return common::Fail(SysErr(op() + ": socket"));

  if (auto r = keepalive::Apply(fd.fd, record.keep_alive); !r) co_return common::Fail(r.error());
  common::AddrPort dst(v6 ? destination.Addr() : dst_ip, destination.Port());
  if (auto r = PrepareDialSocket(ctx, fd.fd, v6 ? "tcp6" : "tcp4", dst, record, v6, op); !r)
    co_return common::Fail(r.error());
  if (fast_open) {
    int one = 1;
    if (setsockopt(fd.fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one) != 0) fast_open = false;
  }

  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd.fd, ec);
  if (ec) co_return common::Fail(common::FromSystemError(ec, op()));
  fd.Release();

  asio::ip::tcp::endpoint ep(
      v6 ? asio::ip::address(asio::ip::address_v6(
               *reinterpret_cast<const asio::ip::address_v6::bytes_type*>(dst.Addr().To16().Bytes().data()),
               0))
         : asio::ip::address(asio::ip::address_v4(
               *reinterpret_cast<const asio::ip::address_v4::bytes_type*>(dst_ip.Bytes().data()))),
      dst.Port());
  auto connect_error = [&op](int err) {
    return common::FromSystemError(boost::system::error_code(err, boost::system::system_category()),
                                   op() + ": connect");
  };
  std::optional<int> settled =
      StartConnect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
  if (!settled) {
    auto connect = [&]() -> Task<common::Result<void>> {
      auto [wec] =
          co_await sock.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return common::Fail(common::FromSystemError(wec, op() + ": connect"));
      if (int err = SocketError(sock.native_handle()); err != 0) co_return common::Fail(connect_error(err));
      co_return common::Result<void>{};
    };
    auto wait = connect();
    auto connected = co_await common::WithContext(ctx, std::move(wait));
    if (!connected) {
      sock.close(ec);
      co_return common::Fail(connected.error());
    }
  } else if (*settled != 0) {
    sock.close(ec);
    co_return common::Fail(connect_error(*settled));
  }
  // A connected IPv4 peer is the address dialed (an IPv6 one may carry a zone, which the kernel
  // reports as its number; a fast-open socket has no peer until its first write).
  const bool peer_known = !v6 && !fast_open;
  auto conn = common::net::TcpConn::New(common::net::TcpSocket(std::move(sock)),
                                        peer_known ? common::net::Addr::Tcp(dst) : common::net::Addr());
  if (fast_open) {
    // The first send starts the handshake. EINPROGRESS means the bytes did not fit into the SYN
    // (no cookie yet): wait until connected and send them then.
    struct Early {
      std::span<const uint8_t> data;
      size_t sent = 0;
    } st{early};
    auto send_early = [](int fd, void* arg) -> ssize_t {
      auto* e = static_cast<Early*>(arg);
      ssize_t n = ::send(fd, e->data.data() + e->sent, e->data.size() - e->sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINPROGRESS) errno = EAGAIN;
      if (n > 0) e->sent += static_cast<size_t>(n);
      return n;
    };
    common::Result<void> w{};
    do {
      auto write = conn->WriteWith(send_early, &st);
      auto n = co_await common::WithContext(ctx, std::move(write));
      if (!n) w = common::Fail(n.error());
    } while (w && st.sent < early.size());
    if (!w) {
      (void)conn->Close();
      co_return common::Fail(w.error());
    }
  }
  co_return ConnPtr(conn);
}

Task<common::Result<common::net::PacketConnPtr>> ListenUDP(std::string network, std::string address,
                                                           const ListenConfig& config) {
  // The local address: "" or ":port" listens on every address of both families.
  common::IP local_ip;
  uint16_t port = 0;
  if (!address.empty()) {
    auto hp = common::SplitHostPort(address);
    if (!hp) co_return common::Fail(hp.error());
    if (!hp->first.empty()) {
      auto ip = common::IP::Parse(hp->first);
      if (!ip) co_return common::Fail(ip.error());
      local_ip = *ip;
    }
    unsigned long v = 0;
    for (char c : hp->second) {
      if (c < '0' || c > '9' || (v = v * 10 + static_cast<unsigned long>(c - '0')) > 65535)
        co_return common::Fail(common::Errorf("listen {} {}: invalid port", network, address));
    }
    port = static_cast<uint16_t>(v);
  }
  bool v6 = network == "udp6" || (network != "udp4" && !(local_ip.IsValid() && local_ip.Unmap().Is4()));
  const std::string op = fmt::format("listen {} {}", network, address);
  FdGuard fd;
  fd.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd.fd < 0) co_return common::Fail(SysErr(op + ": socket"));
  if (v6) {
    // A wildcard listen serves both families unless the network names one.
    int only = network == "udp6" && local_ip.IsValid() ? 1 : 0;
    setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  common::AddrPort local(v6 ? (local_ip.IsValid() ? local_ip.To16() : common::IP::V6({})) : local_ip.Unmap(),
                         port);
  if (config.control) {
    // The control sees the address as given: a wildcard listen ("" or ":port") does not parse as an
    // address, so binding applies to it.
    auto r = config.control(common::Context::Background(), v6 ? "udp6" : "udp4", address, fd.fd);
    if (!r) co_return common::Fail(r.error());
  }
  sockaddr_storage ss;
  socklen_t len;
  ToSockaddr(local, ss, len, v6);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    co_return common::Fail(SysErr(op + ": bind"));
  auto ex = co_await asio::this_coro::executor;
  auto pc = AdoptUDP(ex, fd, v6, op);
  if (!pc) co_return common::Fail(pc.error());
  co_return common::net::PacketConnPtr(std::move(*pc));
}

}  // namespace component::dialer
