/*
 * Runs the AnyTLS client against an in-process test server that records what it receives. Each
 * test builds a server and a client on one io_context, drives CreateProxy and Roundtrip inside a
 * coroutine, and then compares the server's records with the bytes or connection counts expected.
 * Together they cover the preamble, a refused password, a failed dial, and sessions used in
 * parallel and then again.
 */
#include "transport/anytls/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "test/kit/run.h"
#include "transport/anytls/server_testutil.h"

namespace transport::anytls {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using namespace std::chrono_literals;

// The long idle times keep the cleanup from closing sessions during a test, which the reuse counts
// rely on. Certificate checks are off, so the password is the only credential that the tests vary.
ClientConfig ConfigFor(const testutil::TestServer& server, std::string password) {
  ClientConfig c;
  c.password = std::move(password);
  c.idle_session_check_interval = 30s;
  c.idle_session_timeout = 30s;
  c.server = server.Address();
  c.dialer = testutil::DialTCP;
  c.tls_config.Host = "localhost";
  c.tls_config.SkipCertVerify = true;
  c.tls_config.ClientFingerprint = "none";
  return c;
}

// Expects the peer to echo. One read may return only part of the message, so it reads until as
// many bytes as were sent have arrived; an error or a hang-up before that fails the whole
// exchange.
Task<Result<std::string>> Roundtrip(ConnPtr c, std::string msg) {
  auto w = co_await c->Write(testkit::Bytes(msg));
  if (!w) co_return common::Fail(w.error());
  std::string got;
  std::vector<uint8_t> b(65536);
  while (got.size() < msg.size()) {
    auto n = co_await c->Read(b);
    if (!n) co_return common::Fail(n.error());
    got.append(reinterpret_cast<char*>(b.data()), *n);
  }
  co_return got;
}

// The preamble carries the password digest and packet 0's filler; the destination is the stream's
// first bytes.
TEST(AnyTLSClient, PreambleAndDestination) {
  struct Case {
    const char* name;
    std::string scheme;  // the client's scheme at the dial
    uint16_t filler;
  };
  // The fixed part of the preamble is 34 bytes: a 32-byte digest and a 2-byte filler length.
  // "0=30-30" therefore gives 34 + 30 = 64 bytes. Without an entry for packet 0, or with a check
  // marker as its first item, the filler is 0.
  const Case cases[] = {
      {"built-in: 64 bytes", std::string(padding::kDefaultPaddingScheme), 30},
      {"no packet 0: 34 bytes", "stop=8\n1=100-400", 0},
      {"check marker first", "stop=8\n0=c,30-30", 0},
      {"fixed size", "stop=1\n0=200-200", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    testutil::TestServer server(io.get_executor(), "secret");
    auto client =
        Client::NewClient(common::Context::Background(), ConfigFor(server, "secret"), io.get_executor());
    // NewClient has installed the built-in scheme, so the case's scheme must replace it before
    // CreateProxy dials and builds the preamble.
    EXPECT_TRUE(padding::UpdatePaddingScheme(c.scheme, *client->Padding()));
    testkit::RunTask(io, [&]() -> Task<void> {
      const common::Context bg = common::Context::Background();
      const auto to = common::net::Socksaddr::FromFqdn("example.com", 443);
      auto conn = co_await client->CreateProxy(bg, to);
      EXPECT_TRUE(conn) << conn.error().Text();
      if (!conn) co_return;
      auto back = co_await Roundtrip(*conn, "ping");
      EXPECT_EQ(back.value_or(""), "ping") << (back ? "" : back.error().Text());
      (void)(*conn)->Close();
      (void)client->Close();
    }());
    auto seen = server.Seen();
    EXPECT_EQ(seen.fillers, (std::vector<uint16_t>{c.filler}));
    EXPECT_EQ(seen.filler_zero, (std::vector<bool>{true}));
    // 0x03 marks a domain name, 0x0b is its length of 11, and 0x01bb is port 443. The literal is
    // split after \x0b because the "e" of "example" is a hex digit and would be read as part of
    // the escape.
    ASSERT_EQ(seen.destinations.size(), 1u);
    // 1 + 1 + 11 + 2 bytes.
    EXPECT_EQ(seen.destinations[0], std::string("\x03\x0b"
                                                "example.com\x01\xbb",
                                                15));
  }
}

// The refusal may show up in CreateProxy or in the later read, so both are accepted; the server's
// own counter decides the test.
TEST(AnyTLSClient, WrongPasswordIsRefused) {
  asio::io_context io;
  testutil::TestServer server(io.get_executor(), "secret");
  auto client =
      Client::NewClient(common::Context::Background(), ConfigFor(server, "wrong"), io.get_executor());
  testkit::RunTask(io, [&]() -> Task<void> {
    const common::Context bg = common::Context::Background();
    const auto to = common::net::Socksaddr::Parse("10.0.0.1", 80);
    auto conn = co_await client->CreateProxy(bg, to);
    // The stream opens (nothing is answered before data); its read sees the server hang up.
    if (conn) {
      auto back = co_await Roundtrip(*conn, "x");
      EXPECT_FALSE(back);
    }
    (void)client->Close();
  }());
  EXPECT_EQ(server.refused.load(), 1);
}

TEST(AnyTLSClient, DialFailure) {
  asio::io_context io;
  testutil::TestServer server(io.get_executor(), "secret");
  auto config = ConfigFor(server, "secret");
  // Failing in the dialer means that neither TLS nor the test server is reached.
  config.dialer = [](common::Context, std::string, std::string) -> Task<Result<ConnPtr>> {
    co_return common::Fail(common::Error("connect refused"));
  };
  auto client = Client::NewClient(common::Context::Background(), config, io.get_executor());
  testkit::RunTask(io, [&]() -> Task<void> {
    const common::Context bg = common::Context::Background();
    const auto to = common::net::Socksaddr::Parse("10.0.0.1", 80);
    auto conn = co_await client->CreateProxy(bg, to);
    // CreateOutConnection passes the dialer's error on as it is, and the text before the colon is
    // added on the pool's side.
    EXPECT_TRUE(!conn && conn.error().Text() == "failed to create session: connect refused");
    (void)client->Close();
  }());
}

// Parallel streams each take a session of their own; afterwards the sessions serve again.
TEST(AnyTLSClient, ParallelStreamsAndReuse) {
  constexpr int kStreams = 16;
  asio::io_context io;
  testutil::TestServer server(io.get_executor(), "secret");
  auto client =
      Client::NewClient(common::Context::Background(), ConfigFor(server, "secret"), io.get_executor());
  testkit::RunTask(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kStreams; ++i) {
      // The client and the index are parameters, not captures. Parameters are copied into the
      // coroutine's frame, whereas captures would die with the temporary lambda while the
      // coroutine is still suspended.
      done.push_back(asio::co_spawn(
          ex,
          [](std::shared_ptr<Client> c, int i) -> Task<bool> {
            const auto dest = common::net::Socksaddr::Parse("192.0.2.1", static_cast<uint16_t>(1000 + i));
            const common::Context bg = common::Context::Background();
            auto conn = co_await c->CreateProxy(bg, dest);
            if (!conn) co_return false;
            // Each stream has its own letter and length, from 100000 times "a" to 100015 times
            // "p", so data delivered to the wrong stream cannot compare equal.
            std::string msg(100000 + i, static_cast<char>('a' + i));
            auto back = co_await Roundtrip(*conn, msg);
            (void)(*conn)->Close();
            co_return back&&* back == msg;
          }(client, i),
          asio::use_future));
    }
    // Polling with a sleep leaves the executor free to run the streams; waiting on a future here
    // would block one of its threads. The loop gives up after 5000 sleeps of 2 ms, about 10
    // seconds.
    for (int i = 0; i < 5000; ++i) {
      bool all = true;
      for (auto& f : done) all = all && f.wait_for(0s) == std::future_status::ready;
      if (all) break;
      co_await testkit::Sleep(2ms);
    }
    int ok = 0;
    // The state is tested before get(), so a stream that never finished counts as a failure
    // instead of hanging the test.
    for (auto& f : done) ok += f.wait_for(0s) == std::future_status::ready && f.get();
    EXPECT_EQ(ok, kStreams);
    const int sessions = server.accepted.load();
    // Every connection the server accepted must be back in the idle pool: none lost, none still
    // held by a closed stream.
    EXPECT_EQ(client->Pool().IdleSeqs().size(), static_cast<size_t>(sessions));

    // Sequential streams now reuse the idle sessions: no new connection.
    for (int i = 0; i < 5; ++i) {
      const common::Context bg = common::Context::Background();
      const auto to = common::net::Socksaddr::Parse("2001:db8::1", 53);
      auto conn = co_await client->CreateProxy(bg, to);
      EXPECT_TRUE(conn);
      if (!conn) break;
      auto back = co_await Roundtrip(*conn, "again");
      EXPECT_EQ(back.value_or(""), "again");
      (void)(*conn)->Close();
    }
    EXPECT_EQ(server.accepted.load(), sessions);
    (void)client->Close();
  }());
  auto seen = server.Seen();
  // Reused sessions still report a destination for each stream, hence 16 + 5 = 21 records.
  ASSERT_EQ(seen.destinations.size(), static_cast<size_t>(kStreams + 5));
  // The last record comes from the sequential streams: type 0x04, a 16-byte IPv6 address and a
  // 2-byte port, 19 bytes in all.
  EXPECT_EQ(seen.destinations.back().size(), 1u + 16 + 2);
  EXPECT_EQ(seen.destinations.back()[0], '\x04');
}

}  // namespace
}  // namespace transport::anytls
