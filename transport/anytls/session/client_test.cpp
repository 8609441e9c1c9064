/*
 * Exercises the session pool over loopback TCP connections, with a hand-moved clock where idle age
 * matters. A test's Fixture supplies the dialer: it makes a connected pair, runs an echoing server
 * session on one end and gives the other to the pool. A message therefore goes through a client
 * session, the socket and the echo handler and comes back, all on one io_context. Sessions are
 * numbered from 1 in dial order, and the tests use these numbers to see which session was reused,
 * kept or dropped.
 */
#include "transport/anytls/session/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "test/kit/clock.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/anytls/session/session_testutil.h"

namespace transport::anytls::session {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::Task;
using namespace std::chrono_literals;
namespace errors = common::errors;

// Makes a fresh holder per call, so client and server do not share one. Both start from the same
// scheme, so the digests match and the server has no padding update to send.
std::shared_ptr<padding::Holder> DefaultHolder() {
  return std::make_shared<padding::Holder>(padding::PaddingFactory::New(padding::kDefaultPaddingScheme));
}

// Sessions over loopback TCP pairs, each served by an echoing server session.
struct Fixture {
  explicit Fixture(asio::io_context& io) : ex(io.get_executor()) {}
  ~Fixture() {
    // A session the test has closed already just returns an error here, which is ignored.
    for (auto& s : servers) (void)s->Close();
  }

  Client::DialOutFunc Dialer() {
    // Captures the fixture by address, so the fixture must outlive any pool that may still dial.
    return [this](common::Context) -> Task<Result<common::net::ConnPtr>> {
      // Counted before the failure check, so a refused dial counts too.
      ++dials;
      if (fail_dial) co_return common::Fail(common::Error("no route"));
      auto [a, b] = testkit::ConnPair(ex);
      auto server = Session::NewServerSession(b, testutil::Echo, DefaultHolder());
      servers.push_back(server);
      // The session goes in as a parameter, which the coroutine frame keeps. A capture would die
      // with the temporary lambda while the coroutine still runs.
      asio::co_spawn(
          ex, [](SessionPtr s) -> Task<void> { (void)co_await s->Run(); }(server), asio::detached);
      co_return common::net::ConnPtr(a);
    };
  }

  asio::any_io_executor ex;
  std::vector<SessionPtr> servers;
  int dials = 0;
  bool fail_dial = false;
};

TEST(AnyTLSPool, Periods) {
  struct Case {
    std::chrono::seconds given, want;
  };
  // Five seconds is the last value replaced by 30; six is the first one kept.
  const Case cases[] = {{0s, 30s}, {3s, 30s}, {5s, 30s}, {6s, 6s}, {100s, 100s}};
  asio::io_context io;
  Fixture fx(io);
  for (const Case& c : cases) {
    auto pool = Client::NewClient(common::Context::Background(), fx.Dialer(), DefaultHolder(), c.given,
                                  c.given, 0, io.get_executor());
    EXPECT_EQ(pool->CheckInterval(), c.want) << c.given.count();
    EXPECT_EQ(pool->IdleTimeout(), c.want) << c.given.count();
    (void)pool->Close();
  }
}

// Sends `msg` and reads until as many bytes have come back, since the echo may arrive in pieces. A
// read error ends the loop early and is returned.
Task<Result<std::string>> Roundtrip(StreamPtr s, std::string msg) {
  auto w = co_await s->Write(testkit::Bytes(msg));
  if (!w) co_return common::Fail(w.error());
  std::string got;
  while (got.size() < msg.size()) {
    std::array<uint8_t, 256> b{};
    auto n = co_await s->Read(b);
    if (!n) co_return common::Fail(n.error());
    got.append(reinterpret_cast<char*>(b.data()), *n);
  }
  co_return got;
}

// Busy sessions are not shared; closed streams return their sessions, and the newest is taken first.
TEST(AnyTLSPool, ReuseNewestFirst) {
  asio::io_context io;
  Fixture fx(io);
  testkit::ManualClock<> clock;
  auto pool = Client::NewClient(common::Context::Background(), fx.Dialer(), DefaultHolder(), 10s, 10s, 0,
                                io.get_executor(), clock.Fn());
  testkit::RunTask(io, [&]() -> Task<void> {
    std::vector<StreamPtr> streams;
    // The streams stay open in `streams`, so no session is idle when the next one is asked for and
    // each round has to dial.
    for (int i = 0; i < 3; ++i) {
      const common::Context bgs = common::Context::Background();
      auto s = co_await pool->CreateStream(bgs);
      EXPECT_TRUE(s);
      if (!s) co_return;
      const std::string msg = "hello " + std::to_string(i);
      auto back = co_await Roundtrip(*s, msg);
      EXPECT_EQ(back.value_or(""), msg);
      streams.push_back(*s);
    }
    EXPECT_EQ(fx.dials, 3);
    EXPECT_EQ(pool->SessionCount(), 3u);
    // They close in the order 1, 2, 3, yet the list reads 3, 2, 1 because the order follows the
    // session number.
    for (auto& s : streams) (void)s->Close();
    EXPECT_EQ(pool->IdleSeqs(), (std::vector<uint64_t>{3, 2, 1}));

    const common::Context bgagain = common::Context::Background();
    auto again = co_await pool->CreateStream(bgagain);
    EXPECT_TRUE(again);
    if (!again) co_return;
    EXPECT_EQ(pool->IdleSeqs(), (std::vector<uint64_t>{2, 1}));
    // A reused session opens stream 2 of that session.
    EXPECT_EQ((*again)->ID(), 2u);
    auto back = co_await Roundtrip(*again, "reused");
    EXPECT_EQ(back.value_or(""), "reused");
    EXPECT_EQ(fx.dials, 3);

    // A session that dies while idle leaves the pool.
    (void)fx.servers[0]->Close();
    // The client side notices the closed connection only when its receive loop runs, so poll for
    // up to 1000 sleeps of 1 ms. Session 1 is gone then, 3 is busy with `again`, and only 2 is
    // idle.
    for (int i = 0; i < 1000 && pool->SessionCount() > 2; ++i) co_await testkit::Sleep(1ms);
    EXPECT_EQ(pool->IdleSeqs(), (std::vector<uint64_t>{2}));
    (void)(*again)->Close();
    (void)pool->Close();
    EXPECT_EQ(pool->SessionCount(), 0u);
    const common::Context bglate = common::Context::Background();
    auto late = co_await pool->CreateStream(bglate);
    EXPECT_TRUE(!late && late.error().Is(errors::ErrClosedPipe));
  }());
}

TEST(AnyTLSPool, CleanupKeepsNewest) {
  struct Case {
    int64_t min_idle;
    std::vector<uint64_t> kept;
  };
  // A minimum of 5 exceeds the three sessions there are, so all of them stay.
  const Case cases[] = {{0, {}}, {1, {3}}, {2, {3, 2}}, {5, {3, 2, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_idle);
    asio::io_context io;
    Fixture fx(io);
    testkit::ManualClock<> clock;
    auto pool = Client::NewClient(common::Context::Background(), fx.Dialer(), DefaultHolder(), 10s, 10s,
                                  c.min_idle, io.get_executor(), clock.Fn());
    testkit::RunTask(io, [&]() -> Task<void> {
      std::vector<StreamPtr> streams;
      for (int i = 0; i < 3; ++i) {
        const common::Context bgs = common::Context::Background();
        auto s = co_await pool->CreateStream(bgs);
        if (s) streams.push_back(*s);
      }
      EXPECT_EQ(streams.size(), 3u);
      for (auto& s : streams) (void)s->Close();
      // Not yet expired: everything stays.
      clock.Advance(10s);
      // The idle age is exactly the 10 second timeout here, which does not yet count as longer.
      pool->CleanupIdle();
      EXPECT_EQ(pool->IdleSeqs(), (std::vector<uint64_t>{3, 2, 1}));
      // The age is now 11 seconds, so all three have expired and only the minimum saves any.
      clock.Advance(1s);
      pool->CleanupIdle();
      EXPECT_EQ(pool->IdleSeqs(), c.kept);
      EXPECT_EQ(pool->SessionCount(), c.kept.size());
      // The kept ones were renewed: they stay through the next pass.
      clock.Advance(5s);
      // Renewed sessions are 5 seconds old here; without the renewal they would be 16 and past the
      // timeout.
      pool->CleanupIdle();
      EXPECT_EQ(pool->IdleSeqs(), c.kept);
      (void)pool->Close();
    }());
  }
}

TEST(AnyTLSPool, Failures) {
  asio::io_context io;
  Fixture fx(io);
  fx.fail_dial = true;
  auto pool = Client::NewClient(common::Context::Background(), fx.Dialer(), DefaultHolder(), 10s, 10s, 0,
                                io.get_executor());
  testkit::RunTask(io, [&]() -> Task<void> {
    const common::Context bgs = common::Context::Background();
    auto s = co_await pool->CreateStream(bgs);
    // The dialer's own text must survive behind the pool's prefix.
    EXPECT_TRUE(!s && s.error().Text() == "failed to create session: no route")
        << (s ? "" : s.error().Text());
    (void)pool->Close();
  }());
}

}  // namespace
}  // namespace transport::anytls::session
