/*
 * Runs a coroutine TCP server on one io_context driven by one thread, and offers a client dial for
 * the same kind of connection. The constructor listens, queues AcceptLoop and then starts the
 * thread; AcceptLoop spawns the caller's coroutine for each connection on that same loop. If
 * opening, binding or listening fails, port_ stays 0 and no thread is started.
 */
#include "test/kit/loop_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/tcp_conn.h"

namespace testkit {

namespace asio = boost::asio;
using asio::ip::tcp;

LoopServer::LoopServer(Serve serve, uint16_t port) : serve_(std::move(serve)) {
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return;
  port_ = acceptor_.local_endpoint(ec).port();
  // Queued before the thread starts, because run() returns as soon as it has no work; the pending
  // accept keeps it going.
  asio::co_spawn(io_, AcceptLoop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

LoopServer::~LoopServer() { Stop(); }

void LoopServer::Stop() {
  io_.stop();
  // The joinable check lets the destructor call Stop again after an explicit Stop, or after a
  // constructor that never started the thread.
  if (thread_.joinable()) thread_.join();
}

common::net::Task<void> LoopServer::AcceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    common::net::TcpSocket s(io_.get_executor());
    co_await acceptor_.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    accepted_.fetch_add(1);
    asio::co_spawn(io_, serve_(common::net::TcpConn::New(std::move(s))), asio::detached);
  }
}

common::net::Task<common::Result<common::net::ConnPtr>> DialTcp(common::net::Socksaddr to) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  const std::string host = to.Host(), port = std::to_string(to.port);
  // The token refers to ec, so both operations below report into the same variable and each must
  // be checked before the next overwrites it.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto found = co_await resolver.async_resolve(host, port, token);
  if (ec) co_return common::Fail(common::Error("resolve " + to.Host() + ": " + ec.message()));
  common::net::TcpSocket s(ex);
  co_await asio::async_connect(s, found, token);
  if (ec) co_return common::Fail(common::Error("dial " + to.String() + ": " + ec.message()));
  co_return common::net::ConnPtr(common::net::TcpConn::New(std::move(s)));
}

}  // namespace testkit
