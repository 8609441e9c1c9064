// Loopback plumbing of the method tests: TCP dials, a read to the end, a DNS query, and a small
// Shadowsocks server on the method's server halves that relays TCP and answers UDP by forwarding.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <thread>

#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "test/kit/run.h"
#include "transport/shadowsocks/method/method.h"

namespace transport::shadowsocks::method::testutil {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Socksaddr;
using common::net::Task;

inline Socksaddr Loopback(uint16_t port) {
  return Socksaddr::From(common::AddrPort(common::IP::V4(127, 0, 0, 1), port));
}

// `to` has to be an IP address: make_address parses text without any lookup and throws on a name.
inline Task<Result<ConnPtr>> DialTcp(const Socksaddr& to) {
  auto ex = co_await asio::this_coro::executor;
  common::net::TcpSocket s(ex);
  boost::system::error_code ec;
  const std::string host = to.Host();
  asio::ip::tcp::endpoint ep(asio::ip::make_address(host), to.port);
  // redirect_error stores a failed connect in `ec` instead of throwing, so it can be returned as a
  // Result.
  co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::Fail("dial " + to.String() + ": " + ec.message());
  co_return ConnPtr(common::net::TcpConn::New(std::move(s)));
}

// End of stream is the success case here. Any other error, a passed deadline included, discards
// the bytes gathered so far.
inline Task<Result<std::string>> ReadAll(ConnPtr c) {
  std::string out;
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      if (n.error().Is(common::errors::ErrEOF)) co_return out;
      co_return common::Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// A DNS query for `name`, type A.
inline std::string DnsQuery(uint16_t id, std::string_view name) {
  // The 12-byte header: the id in big-endian order, flags 0x0100 asking for recursion, a question
  // count of one and three zero counts.
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Writes each label behind its length, so "ss.test" becomes 2 "ss" 4 "test". Lengths are not
  // checked, so callers must pass labels of at most 63 bytes.
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q.append(name.substr(start, dot - start));
    start = dot + 1;
  }
  // The root label, type 1 (A) and class 1 (IN). The explicit length is needed because the literal
  // contains zero bytes.
  q.append(std::string("\0\0\1\0\1", 5));
  return q;
}

// Serves the method on 127.0.0.1, TCP and UDP on one port, on a thread of its own.
class Server {
 public:
  // The system picks a TCP port and UDP then has to get the same number. If that port is taken for
  // UDP, the next round replaces the acceptor and tries another, up to 20 times; after that `udp_`
  // stays empty and only TCP is served.
  explicit Server(MethodPtr method) : method_(std::move(method)), acceptor_(io_) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      acceptor_ =
          asio::ip::tcp::acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = acceptor_.local_endpoint().port();
      auto udp = common::net::UDPConn::Listen(io_.get_executor(),
                                              common::AddrPort(common::IP::V4(127, 0, 0, 1), port_));
      if (udp) {
        udp_ = *udp;
        break;
      }
    }
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    if (udp_) asio::co_spawn(io_, ServeUdp(), asio::detached);
    // Started last: `port_` and `udp_` are already set and do not change while the thread runs, so
    // they need no lock.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The loop is stopped and its thread joined before the sockets are closed, so no coroutine is
  // using them at that moment.
  ~Server() {
    io_.stop();
    thread_.join();
    acceptor_.close();
    if (udp_) udp_->Close();
  }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }
  int Refused() const { return refused_; }

 private:
  Task<void> AcceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      common::net::TcpSocket s(io_.get_executor());
      co_await acceptor_.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ConnPtr c = common::net::TcpConn::New(std::move(s));
      // Each connection gets its own coroutine, so a slow handshake does not hold up the next
      // accept.
      asio::co_spawn(io_, Handle(std::move(c)), asio::detached);
    }
  }

  Task<void> Handle(ConnPtr c) {
    auto req = co_await method_->AcceptConn(c);
    if (!req) {
      ++refused_;
      c->Close();
      co_return;
    }
    // Counts a request that was read and decrypted, whether or not its destination can then be
    // dialed.
    ++accepted_;
    auto up = co_await DialTcp(req->destination);
    if (!up) {
      req->conn->Close();
      co_return;
    }
    co_await common::net::Relay(req->conn, *up);
  }

  Task<void> ServeUdp() {
    std::shared_ptr<PacketServer> ps = method_->NewPacketServer();
    for (;;) {
      // A new buffer for each datagram, because Forward still reads the payload inside it while
      // this loop waits for the next one.
      auto buf = std::make_shared<std::vector<uint8_t>>(65536);
      auto got = co_await udp_->ReadFrom(*buf);
      if (!got) co_return;
      auto in = ps->Open(std::span(*buf).first(got->n), got->from);
      if (!in) {
        ++refused_;
        continue;
      }
      asio::co_spawn(io_, Forward(ps, buf, std::move(*in), got->from), asio::detached);
    }
  }

  // `datagram` holds the bytes `in` points into.
  Task<void> Forward(std::shared_ptr<PacketServer> ps,
                     [[maybe_unused]] std::shared_ptr<std::vector<uint8_t>> datagram,
                     PacketServer::Incoming in, Socksaddr client) {
    auto ex = co_await asio::this_coro::executor;
    // A socket of its own per datagram keeps answers apart: whatever arrives on it belongs to this
    // session.
    auto out = common::net::UDPConn::Listen(ex, common::AddrPort(common::IP::V4(127, 0, 0, 1), 0));
    if (!out) co_return;
    auto sent = co_await (*out)->WriteTo(in.payload, in.destination);
    if (!sent) co_return;
    (*out)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::vector<uint8_t> reply(65536), sealed(65536);
    auto got = co_await (*out)->ReadFrom(reply);
    (*out)->Close();
    if (!got) co_return;
    // The reply names the address it really came from, which is what lets the client side check
    // the source.
    auto pkt = ps->Seal(in.session, sealed, std::span(reply).first(got->n), got->from);
    if (!pkt) co_return;
    co_await udp_->WriteTo(*pkt, client);
  }

  MethodPtr method_;
  // Declared before the acceptor, which is constructed from it, and therefore destroyed after the
  // acceptor and the UDP socket.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<common::net::UDPConn> udp_;
  uint16_t port_ = 0;
  std::thread thread_;
  // Atomic because the loop's thread counts while the test's thread reads.
  std::atomic<int> accepted_{0};
  std::atomic<int> refused_{0};
};

}  // namespace transport::shadowsocks::method::testutil
