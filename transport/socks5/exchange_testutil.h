// Test helper: runs one side of a handshake on a loopback connection while the other side is a script
// of bytes written up front, then collects what the code under test wrote.
#pragma once

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "common/net/tcp_conn.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"

namespace transport::testutil {

namespace asio = boost::asio;

template <typename T>
struct Exchanged {
  T result;
  std::string written;  // what the code under test wrote
  std::string unread;   // script bytes the code under test left unread
};

// Writes `script`, half-closes, runs `run(conn)` to completion, then reads what it wrote and what it
// left of the script.
template <typename Run>
auto Exchange(const std::string& script, Run run) {
  asio::io_context io;
  auto [peer, mine] = testkit::SocketPair(io);
  asio::write(peer, asio::buffer(script));
  peer.shutdown(asio::socket_base::shutdown_send);
  auto conn = common::net::TcpConn::New(common::net::TcpSocket(std::move(mine)));
  auto result = testkit::RunTask(io, run(conn));
  using T = decltype(result);
  Exchanged<T> out{std::move(result), {}, {}};
  // What is left of the script, then the other way.
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto r = testkit::RunTask(io, conn->Read(buf));
    if (!r) break;
    out.unread.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  conn->Close();
  boost::system::error_code ec;
  for (;;) {
    size_t n = peer.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.written.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  return out;
}

inline std::string S(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace transport::testutil
