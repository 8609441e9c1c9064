#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "adapter/inbound/listen.h"
#include "common/net/close_now.h"
#include "common/net/guarded_acceptor.h"
#include "common/net/tcp_conn.h"
#include "common/system_error.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tproxy/transparent.h"

namespace listener::tproxy {

namespace asio = boost::asio;
using common::net::Task;

namespace {

class TransparentListener final : public common::net::Listener {
 public:
  explicit TransparentListener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
    auto ep = acceptor_.Unguarded().local_endpoint();
    addr_ = common::net::Addr::Tcp(common::AddrPort(*common::IP::Parse(ep.address().to_string()), ep.port()));
  }

  Task<common::Result<common::net::ConnPtr>> Accept() override {
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    auto [ec, socket] = co_await acceptor_.Accept();
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    if (ec) co_return common::Fail(common::FromSystemError(ec, "accept"));
    common::net::TcpSocket s(std::move(socket));
    co_return common::net::ConnPtr(common::net::TcpConn::New(std::move(s)));
  }

  common::Result<void> Close() override {
    if (closed_.exchange(true)) return common::Fail(common::errors::ErrClosed);
    // Closed at once: the port can be bound again as soon as Close returns.
    acceptor_.Close();
    return {};
  }

  common::net::Addr ListenAddr() const override { return addr_; }

 private:
  common::net::GuardedAcceptor<asio::ip::tcp> acceptor_;
  common::net::Addr addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Task<common::Result<common::net::ListenerPtr>> ListenTransparent(std::string addr) {
  auto resolved = adapter::inbound::PreResolve("tcp", addr);
  if (!resolved) co_return common::Fail(resolved.error());
  auto split = common::SplitHostPort(*resolved);
  if (!split) co_return common::Fail(split.error());
  common::IP ip = common::IP::V4(0, 0, 0, 0);
  if (!split->first.empty()) {
    auto parsed = common::IP::Parse(split->first);
    if (!parsed) co_return common::Fail(parsed.error());
    ip = parsed->Unmap();
  }
  uint16_t port = 0;
  const auto& ptext = split->second;
  auto [end, perr] = std::from_chars(ptext.data(), ptext.data() + ptext.size(), port);
  if (ptext.empty() || perr != std::errc() || end != ptext.data() + ptext.size())
    co_return common::Fail(common::Errorf("invalid port: {}", addr));
  const asio::ip::tcp::endpoint ep(asio::ip::make_address(ip.String()), port);

  asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return common::Fail(common::FromSystemError(ec, "listen tcp " + addr));
  const int one = 1;
  const int fd = acceptor.native_handle();
  const int rc = ip.Is4() ? ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one)
                          : ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one);
  if (rc != 0) {
    auto cause = common::FromSystemError({errno, boost::system::system_category()}, "set IP_TRANSPARENT");
    common::net::CloseNow(acceptor, ec);  // the port is free again for the caller's next try
    co_return common::Fail(
        common::Error::Wrap(ErrNotSupported.Text() + ": " + cause.Text(), ErrNotSupported));
  }
  co_return common::net::ListenerPtr(std::make_shared<TransparentListener>(std::move(acceptor)));
}

}  // namespace listener::tproxy
