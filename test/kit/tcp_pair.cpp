/*
 * Connects two sockets through a short-lived acceptor, using blocking calls on the calling thread.
 * The connect returns before accept is called because the kernel completes the handshake from the
 * listen queue.
 */
#include "test/kit/tcp_pair.h"

namespace testkit {

namespace asio = boost::asio;

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> SocketPair(const asio::any_io_executor& ex) {
  asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(ex);
  a.connect(acc.local_endpoint());
  asio::ip::tcp::socket b = acc.accept();
  return {std::move(a), std::move(b)};
}

TcpConnPair ConnPair(const asio::any_io_executor& ex) {
  auto [a, b] = SocketPair(ex);
  return {common::net::TcpConn::New(common::net::TcpSocket(std::move(a))),
          common::net::TcpConn::New(common::net::TcpSocket(std::move(b)))};
}

TcpConnPair FixedBufferConnPair(const asio::any_io_executor& ex, int bytes) {
  auto [a, b] = SocketPair(ex);
  // Linux doubles the size it is given to cover its own bookkeeping: 262144 bytes reads back as
  // 524288, unless a system limit caps the request first.
  for (auto* s : {&a, &b}) {
    s->set_option(asio::socket_base::receive_buffer_size(bytes));
    s->set_option(asio::socket_base::send_buffer_size(bytes));
  }
  return {common::net::TcpConn::New(common::net::TcpSocket(std::move(a))),
          common::net::TcpConn::New(common::net::TcpSocket(std::move(b)))};
}

}  // namespace testkit
