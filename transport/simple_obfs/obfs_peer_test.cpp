// The simple-obfs wrappers against obfs-server (Debian's simple-obfs) in both modes: the server strips
// the obfuscation and forwards to an echo server, whose answers come back through it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "common/net/tcp_conn.h"
#include "test/kit/echo_server.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"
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

class ObfsServer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (std::system("command -v obfs-server >/dev/null 2>&1") != 0) GTEST_SKIP() << "obfs-server missing";
    port_ = testkit::FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    peer_ = std::make_unique<testkit::Peer>(
        std::vector<std::string>{"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port_), "--obfs",
                                 GetParam(), "-r", echo_.Addr()},
        dir_.Path() / "obfs.log");
    ASSERT_TRUE(testkit::WaitListening(port_)) << testkit::ReadFile(dir_.Path() / "obfs.log");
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
    auto r = co_await socks5::ReadFull(*c, {reinterpret_cast<uint8_t*>(echoed.data()), echoed.size()});
    if (!r) co_return common::Fail(r.error());
    if (echoed != first) co_return common::Fail("first echo differs: " + echoed);

    auto writer = [](ConnPtr c, const std::string& data) -> Task<Result<void>> {
      for (size_t off = 0; off < data.size(); off += 7000) {
        const size_t n = std::min<size_t>(7000, data.size() - off);
        auto w = co_await c->Write(testkit::Bytes(std::string_view(data).substr(off, n)));
        if (!w) co_return common::Fail(w.error());
      }
      co_return Result<void>{};
    };
    auto reader = [](ConnPtr c, size_t want) -> Task<Result<std::string>> {
      std::string back(want, '\0');
      auto r = co_await socks5::ReadFull(*c, {reinterpret_cast<uint8_t*>(back.data()), back.size()});
      if (!r) co_return common::Fail(r.error());
      co_return back;
    };
    using namespace asio::experimental::awaitable_operators;
    auto wt = writer(c, bulk);
    auto rt = reader(c, bulk.size());
    auto [wr, rr] = co_await (std::move(wt) && std::move(rt));
    c->Close();
    if (!wr) co_return common::Fail(wr.error());
    co_return rr;
  });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got == bulk);
}

INSTANTIATE_TEST_SUITE_P(Modes, ObfsServer, ::testing::Values("http", "tls"));

}  // namespace
}  // namespace transport::simple_obfs
