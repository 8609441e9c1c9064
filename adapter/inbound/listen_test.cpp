/*
 * Exercises the listen helpers against real loopback sockets: address checks, the process-wide
 * Fast Open and multipath switches, TCP accept and close, and UDP binding. Socket tests run as
 * coroutines under RunTask, bind port 0 so that the system picks a free port, and read the chosen
 * address back from the listener. Tests that turn a switch on turn it off again, because later
 * listeners and the check of the defaults depend on it.
 */
#include "adapter/inbound/listen.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "common/net/tcp_conn.h"
#include "test/kit/run.h"

namespace adapter::inbound {
namespace {

namespace asio = boost::asio;

// The edge cases are the ones that pass: "no-port" comes back unchanged although it has no port,
// and a unix address may hold a name. "localhost." with a trailing dot is not taken for localhost
// and is refused.
TEST(PreResolve, Table) {
  struct Case {
    std::string network, address, want;  // want "!" + text: the error
  } cases[] = {
      {"tcp", "localhost:7890", "127.0.0.1:7890"},
      {"tcp6", "localhost:7890", "[::1]:7890"},
      {"udp6", "localhost:53", "[::1]:53"},
      {"ip6", "localhost:0", "[::1]:0"},
      {"udp4", "localhost:53", "127.0.0.1:53"},
      {"tcp", ":7890", ":7890"},
      {"tcp", "[::1]:7890", "[::1]:7890"},
      {"tcp", "0.0.0.0:1", "0.0.0.0:1"},
      {"tcp", "example.com:7890", "!invalid network address: example.com:7890"},
      {"udp", "localhost.:53", "!invalid network address: localhost.:53"},
      {"tcp", "no-port", "no-port"},
      {"unix", "example.com:1", "example.com:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto r = PreResolve(c.network, c.address);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ListenSettings, TfoAndMultipath) {
  EXPECT_FALSE(Tfo());
  EXPECT_FALSE(MPTCP());
  SetTfo(true);
  EXPECT_TRUE(Tfo());
  SetTfo(false);
  EXPECT_FALSE(Tfo());
  SetMPTCP(true);
  EXPECT_TRUE(MPTCP());
  SetMPTCP(false);
  EXPECT_FALSE(MPTCP());
}

TEST(Listen, LocalhostAcceptsAndNamesFail) {
  testkit::RunTask([]() -> asio::awaitable<void> {
    auto l = co_await Listen("tcp", "localhost:0");
    // GoogleTest's ASSERT macros use a plain return, which a coroutine does not allow, hence
    // EXPECT followed by an explicit check.
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) co_return;
    auto addr = (*l)->ListenAddr().ToAddrPort();
    EXPECT_EQ(addr->Addr().String(), "127.0.0.1");
    EXPECT_NE(addr->Port(), 0);

    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect({asio::ip::make_address("127.0.0.1"), addr->Port()}, asio::use_awaitable);
    // The connect above can finish before this call because the kernel queues the connection in
    // the listener's backlog.
    auto conn = co_await (*l)->Accept();
    EXPECT_TRUE(conn);
    if (conn) {
      // Matching ports prove that the accepted connection is the one this client opened.
      EXPECT_EQ((*conn)->RemoteAddr().ToAddrPort()->Port(), client.local_endpoint().port());
    }
    EXPECT_TRUE((*l)->Close());
    EXPECT_FALSE(co_await (*l)->Accept());

    auto l6 = co_await Listen("tcp6", "localhost:0");
    EXPECT_TRUE(l6);
    if (l6) {
      EXPECT_EQ((*l6)->ListenAddr().ToAddrPort()->Addr().String(), "::1");
      (void)(*l6)->Close();
    }

    auto bad = co_await Listen("tcp", "example.com:7890");
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().Text(), "invalid network address: example.com:7890");
    }
    // The literal is valid but of the wrong family for tcp4; the next line passes a valid address
    // with a network that is not TCP.
    EXPECT_FALSE(co_await Listen("tcp4", "[::1]:0"));
    EXPECT_FALSE(co_await Listen("udp", "127.0.0.1:0"));

    auto any = co_await Listen("tcp", ":0");
    EXPECT_TRUE(any);
    if (any) {
      // An empty host on plain "tcp" binds the IPv6 wildcard.
      EXPECT_EQ((*any)->ListenAddr().ToAddrPort()->Addr().String(), "::");
      (void)(*any)->Close();
    }
  }());
}

TEST(Listen, FastOpenAndMultipathListenersAcceptAndCloseWakesAccept) {
  SetTfo(true);
  SetMPTCP(true);
  testkit::RunTask([]() -> asio::awaitable<void> {
    auto l = co_await Listen("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(
        {asio::ip::make_address("127.0.0.1"), (*l)->ListenAddr().ToAddrPort()->Port()}, asio::use_awaitable);
    EXPECT_TRUE(co_await (*l)->Accept());
    // A pending accept ends when the listener closes.
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    // The handler holds its own pointer to the listener and fires after 1 ms, while the accept
    // below is waiting; if Close did not wake it, the test would hang.
    t.async_wait([l = *l](boost::system::error_code) { (void)l->Close(); });
    EXPECT_FALSE(co_await (*l)->Accept());
  }());
  SetTfo(false);
  SetMPTCP(false);
}

TEST(ListenPacket, BindsLoopback) {
  testkit::RunTask([]() -> asio::awaitable<void> {
    auto p = co_await ListenPacket("udp", "localhost:0");
    EXPECT_TRUE(p) << p.error().Text();
    if (p) {
      EXPECT_EQ((*p)->LocalAddr().ToAddrPort()->Addr().String(), "127.0.0.1");
      (void)(*p)->Close();
    }
    EXPECT_FALSE(co_await ListenPacket("udp", "example.com:53"));
  }());
}

}  // namespace
}  // namespace adapter::inbound
