// Test-only AnyTLS server: loopback TCP, the OpenSSL TLS server stream, the preamble check and a server
// session whose streams read their destination and then echo (or, with `relay`, connect to the
// destination, an IP address, and relay). It records what the clients sent.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "component/tls/certificate.h"
#include "component/tls/tls_conn.h"
#include "component/tls/tls_testutil.h"
#include "lib/crypto/sha256.h"
#include "transport/anytls/preamble.h"
#include "transport/anytls/session/session.h"
#include "transport/anytls/session/session_testutil.h"
#include "transport/socks5/addr.h"

namespace transport::anytls::testutil {

namespace asio = boost::asio;

// Declared ahead of the class because Handle calls it; the definition follows the class. The
// context and the network name are ignored.
common::net::Task<common::Result<common::net::ConnPtr>> DialTCP(common::Context, std::string,
                                                                std::string address);

// Accept starts one Serve for each connection, and Serve hands the streams of its session to
// Handle. These coroutines hold a plain pointer to the server, so it must outlive any of them
// still running on the executor.
class TestServer {
 public:
  TestServer(const asio::any_io_executor& ex, std::string password,
             std::string scheme = std::string(padding::kDefaultPaddingScheme), bool relay = false)
      : relay_(relay),
        acceptor_(ex, {asio::ip::address_v4::loopback(), 0}),
        padding_(std::make_shared<padding::Holder>(padding::PaddingFactory::New(scheme))) {
    const auto d =
        lib::crypto::Sha256(std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
    // Hashed once here, so Serve just compares 32 bytes.
    std::copy(d.begin(), d.end(), digest_.begin());
    auto cert = component::tls::testutil::MakeCert({.common_name = "localhost", .dns_names = {"localhost"}});
    auto pair = component::tls::Certificate::FromPEM(cert.cert_pem, cert.key_pem);
    config_.certificates.push_back(*pair);
    // The acceptor was bound to port 0, which lets the system pick a free port, so the real number
    // has to be read back.
    port = acceptor_.local_endpoint().port();
    // Started last, when the digest, certificate and port that the coroutines and callers rely on
    // are set.
    asio::co_spawn(ex, Accept(this), asio::detached);
  }
  // Closing the acceptor makes the pending accept fail, which ends the Accept loop. The sessions
  // closed here are those that got past the preamble.
  ~TestServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::lock_guard l(mu_);
    for (auto& s : sessions_) (void)s->Close();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  uint16_t port = 0;
  std::atomic<int> accepted{0};
  // Counts wrong digests and fillers that broke off. A failed TLS setup or a connection that ends
  // within the first 34 bytes counts as accepted but not as refused.
  std::atomic<int> refused{0};

  struct Record {
    std::vector<uint16_t> fillers;  // N of each preamble
    // Same order as fillers, one entry for each admitted connection; a filler of length 0 counts
    // as zero.
    std::vector<bool> filler_zero;
    std::vector<std::string> destinations;  // the address bytes each stream began with
  };
  // Returns a copy made under the lock, so a test can examine it while connections are still being
  // served.
  Record Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  static common::net::Task<void> Accept(TestServer* self) {
    for (;;) {
      boost::system::error_code ec;
      auto sock = co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++self->accepted;
      auto tcp = common::net::TcpConn::New(common::net::TcpSocket(std::move(sock)));
      auto ex = co_await asio::this_coro::executor;
      // Runs on its own, so a client that is slow with its handshake does not hold up the next
      // accept.
      asio::co_spawn(ex, Serve(self, tcp), asio::detached);
    }
  }

  // Fills the whole span, however the bytes are split between reads. On an error the bytes read so
  // far stay in it, but their count is not reported.
  static common::net::Task<common::Result<void>> ReadFull(common::net::Conn& c, std::span<uint8_t> b) {
    while (!b.empty()) {
      auto n = co_await c.Read(b);
      if (!n) co_return common::Fail(n.error());
      b = b.subspan(*n);
    }
    co_return common::Result<void>{};
  }

  static common::net::Task<void> Serve(TestServer* self, common::net::ConnPtr tcp) {
    auto tls = component::tls::TlsConn::Server(tcp, self->config_);
    if (!tls) co_return;
    common::net::ConnPtr conn = *tls;
    // Reads exactly the head and then exactly the filler, so the preamble may arrive in pieces and
    // the session's first bytes stay in the connection.
    std::vector<uint8_t> head(kPreambleHeadSize);
    if (!co_await ReadFull(*conn, head)) co_return;
    auto p = ParsePreambleHead(head);
    bool ok = p && std::equal(p->digest.begin(), p->digest.end(), self->digest_.begin());
    // After a wrong digest the claimed length is ignored and the client is refused without waiting
    // for filler.
    std::vector<uint8_t> filler(ok ? p->filler : 0);
    if (ok) {
      auto r = co_await ReadFull(*conn, filler);
      ok = r.has_value();
    }
    if (!ok) {
      ++self->refused;
      (void)conn->Close();
      co_return;
    }
    auto s = session::Session::NewServerSession(
        conn, [self](session::StreamPtr st) { return Handle(self, std::move(st)); }, self->padding_);
    {
      // Keeping the session here lets the destructor close it and so end the Run below.
      std::lock_guard l(self->mu_);
      self->seen_.fillers.push_back(p->filler);
      self->seen_.filler_zero.push_back(
          std::all_of(filler.begin(), filler.end(), [](uint8_t b) { return b == 0; }));
      self->sessions_.push_back(s);
    }
    (void)co_await s->Run();
  }

  // Reads the destination, then echoes.
  static common::net::Task<void> Handle(TestServer* self, session::StreamPtr st) {
    // The address is read one byte at a time until SplitAddr accepts it, so the payload after it
    // stays in the stream for the echo or relay. An IPv4 destination takes 7 bytes: one for the
    // type, four for the address and two for the port.
    std::vector<uint8_t> addr;
    for (;;) {
      std::span<const uint8_t> view(addr);
      if (auto a = socks5::SplitAddr(view)) {
        addr.resize(a->size());
        break;
      }
      std::array<uint8_t, 1> b{};
      auto n = co_await st->Read(b);
      if (!n) co_return;
      addr.push_back(b[0]);
    }
    {
      // Recorded before anything is echoed or dialled, so a client that has its echo back can find
      // its destination in Seen.
      std::lock_guard l(self->mu_);
      self->seen_.destinations.emplace_back(addr.begin(), addr.end());
    }
    if (!self->relay_) {
      co_await session::testutil::Echo(std::move(st));
      co_return;
    }
    auto dest = socks5::DecodeAddr(addr);
    if (!dest) co_return;
    const common::Context bg = common::Context::Background();
    const std::string network = "tcp", address = dest->String();
    auto up = co_await DialTCP(bg, network, address);
    // The client is told the dial error before the stream closes, and on success it is told so
    // before any relayed byte.
    if (!up) {
      auto reason = up.error();
      (void)co_await st->HandshakeFailure(reason);
      (void)st->Close();
      co_return;
    }
    (void)co_await st->HandshakeSuccess();
    co_await common::net::Relay(st, *up);
  }

  const bool relay_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<padding::Holder> padding_;
  PasswordDigest digest_{};
  component::tls::Config config_;
  // Guards seen_ and sessions_; the two counters are atomic and need no lock.
  std::mutex mu_;
  Record seen_;
  // Entries stay until the server is destroyed, even for sessions that have ended.
  std::vector<session::SessionPtr> sessions_;
};

// Dials TCP on the caller's executor.
inline common::net::Task<common::Result<common::net::ConnPtr>> DialTCP(common::Context, std::string,
                                                                       std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = common::net::Socksaddr::ParseHostPort(address);
  if (!hp) co_return common::Fail(hp.error());
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  // make_address throws for a host name, so the address must be an IP literal with a port.
  const asio::ip::tcp::endpoint ep(asio::ip::make_address(hp->Host()), hp->port);
  co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::Fail(common::Error("dial tcp " + address + ": " + ec.message()));
  co_return common::net::ConnPtr(common::net::TcpConn::New(common::net::TcpSocket(std::move(sock))));
}

}  // namespace transport::anytls::testutil
