// Test helpers: loopback TCP pairs and running a coroutine to completion.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/net/tcp_conn.h"

namespace common::net::testutil {

namespace asio = boost::asio;

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string Str(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// A connected pair of raw sockets on loopback.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> SocketPair(asio::io_context& io) {
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(io);
  a.connect(acc.local_endpoint());
  asio::ip::tcp::socket b = acc.accept();
  return {std::move(a), std::move(b)};
}

inline std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> ConnPair(asio::io_context& io) {
  auto [a, b] = SocketPair(io);
  return {TcpConn::New(TcpSocket(std::move(a))), TcpConn::New(TcpSocket(std::move(b)))};
}

// Runs `task` on `io` until it completes (the io_context runs on the calling thread).
template <typename T>
T RunTask(asio::io_context& io, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0 && fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      throw std::runtime_error("task stalled: no work left");
    }
  }
  return fut.get();
}

}  // namespace common::net::testutil
