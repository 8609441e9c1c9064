#include "test/kit/tcp_listener.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/sharded_listener.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "common/system_error.h"

namespace testkit {

namespace {

namespace asio = boost::asio;

class LoopbackListener final : public common::net::Listener,
                               public std::enable_shared_from_this<LoopbackListener> {
 public:
  // On `ex`, bound to `port` (0: a port of its own); with `reuse_port`, one of a group sharing it.
  LoopbackListener(const asio::any_io_executor& ex, uint16_t port, bool reuse_port) : acceptor_(ex) {
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // The option has to be set before bind, since the kernel checks it there when several sockets
    // ask for one port.
    if (reuse_port) {
      int on = 1;
      ::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    acceptor_.bind(ep);
    acceptor_.listen();
    // The port is read back from the socket, because with port 0 the kernel has picked it during
    // bind.
    addr_ = common::net::Addr::Tcp(
        common::AddrPort(*common::IP::Parse("127.0.0.1"), acceptor_.local_endpoint().port()));
  }
  common::net::Task<common::Result<common::net::ConnPtr>> Accept() override {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // Tested before ec, so that an accept cancelled by Close reports ErrClosed and not the
    // cancellation; a socket accepted just then is closed as it goes out of scope.
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    if (ec) co_return common::Fail(common::FromSystemError(ec, "accept"));
    co_return common::net::ConnPtr(common::net::TcpConn::New(common::net::TcpSocket(std::move(socket))));
  }
  common::Result<void> Close() override {
    if (closed_.exchange(true)) return common::Fail(common::errors::ErrClosed);
    // An acceptor must not be used from two threads at once, hence the post; the captured shared
    // pointer keeps the listener alive until the handler has run.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
    return {};
  }
  common::net::Addr ListenAddr() const override { return addr_; }

 private:
  asio::ip::tcp::acceptor acceptor_;
  common::net::Addr addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

common::net::ListenerPtr ListenLoopback() {
  return std::make_shared<LoopbackListener>(common::CurrentLoop().get_executor(), 0, false);
}

common::net::ListenerPtr ListenLoopbackPerLoop() {
  std::vector<common::net::ListenerPtr> shards;
  // Zero for the first shard only: if the kernel gives it 40001, the later shards bind 40001 too.
  uint16_t port = 0;
  for (unsigned k = 0; k < common::LoopCount(); ++k) {
    auto shard = std::make_shared<LoopbackListener>(common::Loop(k).get_executor(), port, true);
    port = shard->ListenAddr().ToAddrPort()->Port();
    shards.push_back(std::move(shard));
  }
  return common::net::NewShardedListener(std::move(shards));
}

}  // namespace testkit
