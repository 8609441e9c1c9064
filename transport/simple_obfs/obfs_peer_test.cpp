// The simple-obfs wrappers against obfs-server (Debian's simple-obfs) in both modes: the server strips
// the obfuscation and forwards to an echo server, whose answers come back through it; standing alone,
// and as the plug-in of ss-server (shadowsocks-libev) under a Shadowsocks AEAD stream.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "common/net/tcp_conn.h"
#include "lib/crypto/digest.h"
#include "test/kit/conn_contract.h"
#include "test/kit/echo_server.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"
#include "transport/shadowsocks/shadowaead/stream.h"
#include "transport/simple_obfs/http.h"
#include "transport/simple_obfs/tls.h"
#include "transport/socks5/stream.h"

namespace transport::simple_obfs {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

Task<ConnPtr> DialTcp(uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  co_await s.async_connect(to, asio::use_awaitable);
  co_return common::net::TcpConn::New(std::move(s));
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 7);
  return s;
}

// Writes `data` in pieces of 7000 bytes.
Task<Result<void>> WriteAll(ConnPtr c, std::string_view data) {
  for (size_t off = 0; off < data.size(); off += 7000) {
    const size_t n = std::min<size_t>(7000, data.size() - off);
    auto w = co_await c->Write(testkit::Bytes(data.substr(off, n)));
    if (!w) co_return common::Fail(w.error());
  }
  co_return Result<void>{};
}

Task<Result<std::string>> ReadAll(ConnPtr c, size_t want) {
  std::string back(want, '\0');
  const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(back.data()), back.size());
  auto r = co_await socks5::ReadFull(*c, into);
  if (!r) co_return common::Fail(r.error());
  co_return back;
}

// The password's key as shadowsocks-libev derives it (MD5 chain).
std::vector<uint8_t> PasswordKey(std::string_view password, size_t n) {
  std::vector<uint8_t> key;
  std::array<uint8_t, lib::crypto::kMd5Size> prev{};
  while (key.size() < n) {
    prev = key.empty() ? lib::crypto::Md5(testkit::Bytes(password))
                       : lib::crypto::Md5(prev, testkit::Bytes(password));
    key.insert(key.end(), prev.begin(), prev.end());
  }
  key.resize(n);
  return key;
}

class ObfsServer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (std::system("command -v obfs-server >/dev/null 2>&1") != 0) GTEST_SKIP() << "obfs-server missing";
    port_ = testkit::FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    peer_ = std::make_unique<testkit::Peer>(Command(), dir_.Path() / "server.log");
    ASSERT_TRUE(testkit::WaitListening(port_)) << testkit::ReadFile(dir_.Path() / "server.log");
  }

  virtual std::vector<std::string> Command() const {
    return {"obfs-server", "-s",       "127.0.0.1", "-p",        std::to_string(port_),
            "--obfs",      GetParam(), "-r",        echo_.Addr()};
  }

  ConnPtr Wrap(ConnPtr tcp) const {
    if (GetParam() == "http") return NewHTTPObfs(std::move(tcp), "cdn.example", std::to_string(port_));
    return NewTLSObfs(std::move(tcp), "cdn.example");
  }

  testkit::EchoServer echo_;
  testkit::TempDir dir_{"obfs"};
  uint16_t port_ = 0;
  std::unique_ptr<testkit::Peer> peer_;
};

// A first write with data, then a large transfer written while it is read back, in both directions
// at once.
TEST_P(ObfsServer, EchoesThroughTheServer) {
  const std::string first = "hello obfs";
  const std::string bulk = Pattern(300000);
  auto got = testkit::RunCo([&]() -> Task<Result<std::string>> {
    auto tcp = co_await DialTcp(port_);
    ConnPtr c = Wrap(tcp);
    auto w = co_await c->Write(testkit::Bytes(first));
    if (!w) co_return common::Fail(w.error());
    std::string echoed(first.size(), '\0');
    const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(echoed.data()), echoed.size());
    auto r = co_await socks5::ReadFull(*c, into);
    if (!r) co_return common::Fail(r.error());
    if (echoed != first) co_return common::Fail("first echo differs: " + echoed);

    using namespace asio::experimental::awaitable_operators;
    auto wt = WriteAll(c, bulk);
    auto rt = ReadAll(c, bulk.size());
    auto [wr, rr] = co_await (std::move(wt) && std::move(rt));
    (void)c->Close();
    if (!wr) co_return common::Fail(wr.error());
    co_return rr;
  });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got == bulk);
}

INSTANTIATE_TEST_SUITE_P(Modes, ObfsServer, ::testing::Values("http", "tls"));

// ss-server runs obfs-server as its plug-in; the client stacks the Shadowsocks AEAD stream on the
// obfuscation and asks for the echo server.
class ShadowsocksObfsServer : public ObfsServer {
 protected:
  void SetUp() override {
    if (std::system("command -v ss-server >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss-server missing";
    ObfsServer::SetUp();
  }
  std::vector<std::string> Command() const override {
    return {"ss-server",         "-s", "127.0.0.1",   "-p",       std::to_string(port_), "-k",
            kPassword,           "-m", "aes-256-gcm", "--plugin", "obfs-server",         "--plugin-opts",
            "obfs=" + GetParam()};
  }
  static constexpr const char* kPassword = "obfs-test-password";
};

TEST_P(ShadowsocksObfsServer, EchoesThroughShadowsocks) {
  auto cipher = shadowsocks::shadowaead::AESGCM(PasswordKey(kPassword, 32));
  ASSERT_TRUE(cipher);
  const std::string bulk = Pattern(100000);
  auto got = testkit::RunCo([&]() -> Task<Result<std::string>> {
    auto tcp = co_await DialTcp(port_);
    auto ss = std::make_shared<shadowsocks::shadowaead::Conn>(Wrap(tcp), *cipher);
    // The destination in SOCKS form, then the data, in the first write.
    const uint16_t port = echo_.Port();
    std::string first{
        '\x01', '\x7f', '\0', '\0', '\x01', static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    first += bulk.substr(0, 1000);
    auto w = co_await ss->Write(testkit::Bytes(first));
    if (!w) co_return common::Fail(w.error());
    auto wt = WriteAll(ss, std::string_view(bulk).substr(1000));
    auto rt = ReadAll(ss, bulk.size());
    using namespace asio::experimental::awaitable_operators;
    auto [wr, rr] = co_await (std::move(wt) && std::move(rt));
    (void)ss->Close();
    if (!wr) co_return common::Fail(wr.error());
    co_return rr;
  });
  ASSERT_TRUE(got) << got.error().Text() << "\n" << testkit::ReadFile(dir_.Path() / "server.log");
  EXPECT_TRUE(*got == bulk);
}

INSTANTIATE_TEST_SUITE_P(Modes, ShadowsocksObfsServer, ::testing::Values("http", "tls"));

}  // namespace
}  // namespace transport::simple_obfs

namespace testkit {
namespace {

// The stream contract of the wrappers with obfs-server between them and the peer: the server strips
// the obfuscation and forwards to a listener of the test, whose accepted socket is the peer.
template <bool kTls>
struct ThroughObfsServer : SocketTraits {
  // obfs-server ends both directions once the client's side ends.
  static constexpr bool kHalfClose = false;

  struct Server {
    Server() : acceptor(io, {boost::asio::ip::address_v4::loopback(), 0}) {
      port = FreeLoopbackPort();
      const std::string remote = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
      peer = std::make_unique<Peer>(
          std::vector<std::string>{"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs",
                                   kTls ? "tls" : "http", "-r", remote},
          dir.Path() / "obfs.log");
      if (!WaitListening(port)) ADD_FAILURE() << ReadFile(dir.Path() / "obfs.log");
    }
    TempDir dir{"obfs-contract"};
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    uint16_t port = 0;
    std::unique_ptr<Peer> peer;
  };

  static StreamPair Make(const boost::asio::any_io_executor& ex) {
    static Server server;
    boost::asio::ip::tcp::socket a(ex);
    a.connect({boost::asio::ip::address_v4::loopback(), server.port});
    auto tcp = common::net::TcpConn::New(std::move(a));
    common::net::ConnPtr conn =
        kTls ? transport::simple_obfs::NewTLSObfs(tcp, "cdn.example")
             : transport::simple_obfs::NewHTTPObfs(tcp, "cdn.example", std::to_string(server.port));
    // The server reaches the remote once the request has come: one byte goes first, and the peer
    // takes it out again.
    auto first = boost::asio::co_spawn(ex, WriteText(conn, "!"), boost::asio::use_future).get();
    if (!first) ADD_FAILURE() << first.error().Text();
    boost::asio::ip::tcp::socket b(ex);
    server.acceptor.accept(b);
    char c = 0;
    boost::asio::read(b, boost::asio::buffer(&c, 1));
    return {conn, common::net::TcpConn::New(std::move(b))};
  }
};

using ObfsStreams = ::testing::Types<ThroughObfsServer<false>, ThroughObfsServer<true>>;
INSTANTIATE_TYPED_TEST_SUITE_P(SimpleObfs, ConnContract, ObfsStreams);

}  // namespace
}  // namespace testkit
