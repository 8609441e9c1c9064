// UDP over a sudoku session, end to end: kdig asks a local UDP port, the client side carries each query
// through the session, the server side asks dnsmasq and carries the answer back.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <thread>

#include "test/kit/dnsmasq.h"
#include "test/kit/tcp_pair.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/kip_stream.h"
#include "transport/sudoku/seed.h"

namespace transport::sudoku {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Runs kdig for one A record and returns its short output with trailing newlines and spaces cut,
// or an empty string if popen fails. With +retry=0 one call sends one query, which the fixed loop
// counts of Server and Client rely on.
std::string Kdig(uint16_t port, const std::string& name) {
  const std::string cmd =
      fmt::format("kdig @127.0.0.1 -p {} +notcp +timeout=3 +retry=0 +short {} A 2>/dev/null", port, name);
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Handles `queries` datagrams strictly one after another, so the answer it sends back belongs to
// the query just read. Checks are EXPECT with a separate co_return because gtest's ASSERT macros
// use a plain return, which a coroutine cannot contain. raw and cfg are taken by value so that
// they live in the coroutine frame.
asio::awaitable<void> Server(common::net::ConnPtr raw, ProtocolConfig cfg, uint16_t dns_port, int queries) {
  auto hs = co_await ServerHandshake(raw, cfg);
  EXPECT_TRUE(hs);
  if (!hs) co_return;
  auto session = co_await ReadServerSession(*hs->conn, hs->meta.UserHash);
  EXPECT_TRUE(session && session->Type == SessionType::kUoT);
  udp::socket sock(co_await asio::this_coro::executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint dns(asio::ip::make_address("127.0.0.1"), dns_port);
  // Holds the largest payload a UDP datagram can have, so no answer is cut.
  std::vector<uint8_t> buf(65536);
  for (int i = 0; i < queries; ++i) {
    auto d = co_await ReadDatagram(*hs->conn);
    EXPECT_TRUE(d);
    if (!d) co_return;
    EXPECT_EQ(d->address, fmt::format("127.0.0.1:{}", dns_port));
    co_await sock.async_send_to(asio::buffer(d->payload), dns, asio::use_awaitable);
    udp::endpoint from;
    const size_t n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    const std::string to = fmt::format("127.0.0.1:{}", from.port());
    auto w = co_await WriteDatagram(*hs->conn, to, std::span(buf).first(n));
    EXPECT_TRUE(w);
  }
}

// `local` is a reference, so the socket must outlive this coroutine; the test declares it before
// the spawn and waits on the future before it goes out of scope.
asio::awaitable<void> Client(common::net::ConnPtr raw, ProtocolConfig cfg, udp::socket& local,
                             uint16_t dns_port, int queries) {
  auto conn = co_await ClientHandshake(raw, cfg);
  EXPECT_TRUE(conn);
  if (!conn) co_return;
  const std::vector<uint8_t> no_payload;
  // Has to precede the first datagram: ReadServerSession on the other side takes the session type
  // from it before the datagram loop starts.
  auto w = co_await WriteKIPMessage(**conn, kKIPTypeStartUoT, no_payload);
  EXPECT_TRUE(w);
  std::vector<uint8_t> buf(65536);
  for (int i = 0; i < queries; ++i) {
    udp::endpoint asker;
    const size_t n = co_await local.async_receive_from(asio::buffer(buf), asker, asio::use_awaitable);
    const std::string to = fmt::format("127.0.0.1:{}", dns_port);
    auto sent = co_await WriteDatagram(**conn, to, std::span(buf).first(n));
    EXPECT_TRUE(sent);
    auto d = co_await ReadDatagram(**conn);
    EXPECT_TRUE(d);
    if (!d) co_return;
    co_await local.async_send_to(asio::buffer(d->payload), asker, asio::use_awaitable);
  }
}

TEST(SudokuUoT, KdigToDnsmasqThroughTheSession) {
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq is not installed";
  testkit::Dnsmasq dns("192.0.2.7 one.test\n192.0.2.8 two.test\n");
  ASSERT_TRUE(dns.Started());
  ASSERT_TRUE(dns.WaitReady());

  ProtocolConfig cfg;
  cfg.Key = "uot test key";
  cfg.AEADMethod = "aes-128-gcm";
  cfg.DisableHTTPMask = true;
  cfg.Table = *NewTableWithCustom(ClientAEADSeed(cfg.Key), "prefer_entropy", "");

  asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  udp::socket local(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t local_port = local.local_endpoint().port();
  constexpr int kQueries = 3;
  auto server = asio::co_spawn(io, Server(b, cfg, dns.Port(), kQueries), asio::use_future);
  auto client = asio::co_spawn(io, Client(a, cfg, local, dns.Port(), kQueries), asio::use_future);
  // Kdig blocks the test thread, so the event loop needs a thread of its own. It starts after both
  // spawns because run returns once there is no work left.
  std::thread loop([&io] { io.run(); });
  // The number of Kdig calls must equal kQueries: with fewer, both coroutines would wait for
  // another datagram and get would block.
  EXPECT_EQ(Kdig(local_port, "one.test"), "192.0.2.7");
  EXPECT_EQ(Kdig(local_port, "two.test"), "192.0.2.8");
  EXPECT_EQ(Kdig(local_port, "one.test"), "192.0.2.7");
  // get also rethrows an exception that escaped the coroutine.
  client.get();
  server.get();
  loop.join();
}

}  // namespace
}  // namespace transport::sudoku
