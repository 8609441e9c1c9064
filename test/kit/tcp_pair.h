// Connected TCP pairs on loopback, as raw sockets or as engine streams.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <utility>

#include "common/net/tcp_conn.h"

namespace testkit {

using TcpConnPair = std::pair<std::shared_ptr<common::net::TcpConn>, std::shared_ptr<common::net::TcpConn>>;

// The sockets' operations run on `ex` (an io_context's executor, or a pool's).
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> SocketPair(
    const boost::asio::any_io_executor& ex);
TcpConnPair ConnPair(const boost::asio::any_io_executor& ex);
// Both ends with fixed kernel buffers of `bytes`: the kernel does not grow them, so a test whose peer
// drains the socket (a multiplexer's session) still knows how much a blocked write can leave behind.
TcpConnPair FixedBufferConnPair(const boost::asio::any_io_executor& ex, int bytes = 256 << 10);

inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> SocketPair(
    boost::asio::io_context& io) {
  return SocketPair(io.get_executor());
}
inline TcpConnPair ConnPair(boost::asio::io_context& io) { return ConnPair(io.get_executor()); }

}  // namespace testkit
