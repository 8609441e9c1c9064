/*
 * Drives relays and single copies over real TCP pairs and compares what arrives with what was
 * sent. A Topology joins a to l and r to b; the tests talk through a and b while the relay runs
 * between l and r on the same io_context. The RelayPaths cases repeat on three roads, chosen by
 * the process-wide splice switch and by wrapping the relay's ends. The remaining tests cover
 * teardown after a failed write, the choice of path, and how pipes are kept, given back and done
 * without.
 */
#include "common/net/relay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/net/bufio.h"
#include "common/net/conn_wrappers.h"
#include "common/runtime.h"
#include "test/kit/fds.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"

namespace common::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::Bytes;
using testkit::RunTask;
using testkit::Str;

// A wrapper the copy may not bypass: forces the pooled-buffer path.
class OpaqueConn final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  // Copy stops unwrapping at this layer and finds no TcpConn in it, so splice is ruled out and so
  // is the loop that waits for the socket to become readable.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  // The relay half-closes the connection it was given, which is this wrapper; passing the call on
  // lets the socket beneath send its end of stream.
  Task<Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
};

// Writes fail; the first failing write closes nothing by itself.
class FailingWriteConn final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  // Keeps the copy from unwrapping to the socket, which would bypass the failing writes below.
  // Both are overridden because cached bytes go through Write and the pooled loops use
  // WriteBuffer.
  bool WriterReplaceable() const override { return false; }
  Task<Result<size_t>> Write(std::span<const uint8_t>) override { co_return Fail(Error("write refused")); }
  Task<Result<void>> WriteBuffer(buf::Buffer&) override { co_return Fail(Error("write refused")); }
};

// Stops at the first error of whatever kind, so a clean end and a failure look alike; callers tell
// them apart by comparing the content.
Task<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  co_return out;
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // 131 is odd, so the bytes run through all 256 values before repeating, and the seed shifts the
  // sequence. Seed 1 begins 1, 132, 7. Lost, swapped or crossed chunks thus tend to show up as a
  // mismatch.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

struct Topology {
  // Declared first so that it is destroyed last, after the sockets that use it.
  asio::io_context io;
  std::shared_ptr<TcpConn> a, l, r, b;  // a <-> l | relay | r <-> b
  bool relay_done = false;
  Topology() {
    std::tie(a, l) = testkit::ConnPair(io);
    std::tie(r, b) = testkit::ConnPair(io);
  }
  void StartRelay(ConnPtr left, ConnPtr right, RelayObservers observers = {}) {
    // The lambda captures nothing and takes its state as parameters, which are copied into the
    // coroutine frame. The closure itself is gone at the end of this statement, and captures would
    // go with it.
    SpawnOn(io, [](ConnPtr left, ConnPtr right, RelayObservers observers, bool* done) -> Task<void> {
      co_await Relay(left, right, observers);
      *done = true;
    }(std::move(left), std::move(right), observers, &relay_done));
  }
  template <typename T>
  T Run(Task<T> t) {
    return RunTask(io, std::move(t));
  }
  void Drain() {
    // A stopped io_context runs nothing until it is restarted. The step limit below ends the loop
    // even if the relay never finishes, and the caller's check of relay_done then fails.
    io.restart();
    for (int i = 0; i < 100000 && !relay_done; i++) io.run_one_for(10ms);
  }
};

// How the relay's bytes go: splice between plain sockets; pooled buffers read straight from the
// sockets (splice off, the road of streams that transform their bytes); or buffers behind a wrapper
// that cannot tell when it is readable.
enum class Road { kSplice, kPooled, kOpaque };

class RelayPaths : public ::testing::TestWithParam<Road> {
 protected:
  // The opaque road leaves splice on, so it also shows that a wrapper alone is enough to prevent
  // it. The switch is process-wide, hence the reset in TearDown.
  void SetUp() override { SetSpliceEnabled(GetParam() != Road::kPooled); }
  void TearDown() override { SetSpliceEnabled(true); }
  bool Opaque() const { return GetParam() == Road::kOpaque; }
  // The relay's own ends.
  std::pair<ConnPtr, ConnPtr> Ends(Topology& t) {
    if (!Opaque()) return {t.l, t.r};
    return {std::make_shared<OpaqueConn>(t.l), std::make_shared<OpaqueConn>(t.r)};
  }
};

TEST_P(RelayPaths, HalfCloseOneWayWhileOtherKeepsFlowing) {
  Topology t;
  auto [left, right] = Ends(t);
  t.StartRelay(left, right);
  const std::string up = Pattern(3 << 20, 1);
  const std::string down = Pattern(5 << 20, 2);
  auto got_down = t.Run([](Topology& t, const std::string& up, const std::string& down) -> Task<std::string> {
    EXPECT_TRUE(co_await t.a->Write(Bytes(up)));
    EXPECT_TRUE(co_await t.a->CloseWrite());
    // b sees the whole upload and then the half-close...
    std::string got_up = co_await ReadAll(t.b);
    EXPECT_EQ(got_up.size(), up.size());
    EXPECT_TRUE(got_up == up);
    // ...and can still answer through the relay.
    SpawnOn(co_await asio::this_coro::executor, [](Topology& t, const std::string& down) -> Task<void> {
      EXPECT_TRUE(co_await t.b->Write(Bytes(down)));
      EXPECT_TRUE(t.b->Close());
    }(t, down));
    co_return co_await ReadAll(t.a);
  }(t, up, down));
  EXPECT_EQ(got_down.size(), down.size());
  EXPECT_TRUE(got_down == down);
  t.Drain();
  EXPECT_TRUE(t.relay_done);
  EXPECT_TRUE(t.l->Closed());
  EXPECT_TRUE(t.r->Closed());
}

TEST_P(RelayPaths, PeekedBytesGoFirst) {
  Topology t;
  auto buffered = NewBufferedConn(t.l);
  ASSERT_TRUE(t.Run(t.a->Write(Bytes("GET / HTTP/1.1\r\n"))));
  // Pulls at least 4 bytes off the socket into the look-ahead, where a splice from the socket
  // would miss them. Copy has to write them out before it unwraps to the socket.
  auto peek = t.Run(buffered->Peek(4));
  ASSERT_FALSE(peek.err);
  auto right = Ends(t).second;
  ConnPtr left = buffered;
  // Here the look-ahead is hidden from Copy, and its bytes come out through the wrapper's ordinary
  // reads instead.
  if (Opaque()) left = std::make_shared<OpaqueConn>(buffered);
  t.StartRelay(left, right);
  auto got = t.Run([](Topology& t) -> Task<std::string> {
    EXPECT_TRUE(co_await t.a->Write(Bytes("Host: x\r\n\r\n")));
    EXPECT_TRUE(co_await t.a->CloseWrite());
    co_return co_await ReadAll(t.b);
  }(t));
  EXPECT_EQ(got, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Ends the direction from b to a, without which the relay would not finish.
  EXPECT_TRUE(t.b->Close());
  t.Drain();
  EXPECT_TRUE(t.relay_done);
}

TEST_P(RelayPaths, ObserversSeeEveryByteEachWay) {
  Topology t;
  auto buffered = NewBufferedConn(t.l);
  ASSERT_TRUE(t.Run(t.a->Write(Bytes("peeked"))));
  ASSERT_FALSE(t.Run(buffered->Peek(6)).err);
  ConnPtr left = buffered;
  if (Opaque()) left = std::make_shared<OpaqueConn>(buffered);
  size_t to_right = 0, to_left = 0;
  // An observer is a plain function pointer with a context, so the lambda captures nothing and
  // gets its counter through `total`.
  auto add = [](void* total, size_t n) { *static_cast<size_t*>(total) += n; };
  t.StartRelay(left, Ends(t).second, {{add, &to_right}, {add, &to_left}});
  const std::string up = Pattern(3 << 20, 7), down = Pattern(2 << 20, 8);
  auto got = t.Run([](Topology& t, const std::string& up, const std::string& down) -> Task<std::string> {
    EXPECT_TRUE(co_await t.a->Write(Bytes(up)));
    EXPECT_TRUE(co_await t.a->CloseWrite());
    EXPECT_EQ((co_await ReadAll(t.b)).size(), 6 + up.size());
    EXPECT_TRUE(co_await t.b->Write(Bytes(down)));
    EXPECT_TRUE(co_await t.b->CloseWrite());
    co_return co_await ReadAll(t.a);
  }(t, up, down));
  EXPECT_TRUE(got == down);
  t.Drain();
  EXPECT_TRUE(t.relay_done);
  // The 6 peeked bytes are counted although they never pass through the main copy loop: 6 +
  // 3145728 = 3145734.
  EXPECT_EQ(to_right, 6 + up.size());
  EXPECT_EQ(to_left, down.size());
}

INSTANTIATE_TEST_SUITE_P(, RelayPaths, ::testing::Values(Road::kSplice, Road::kPooled, Road::kOpaque),
                         [](const auto& info) {
                           switch (info.param) {
                             case Road::kSplice:
                               return "Splice";
                             case Road::kPooled:
                               return "Pooled";
                             case Road::kOpaque:
                               break;
                           }
                           return "Opaque";
                         });

TEST_P(RelayPaths, BothDirectionsAtOnceOnSeveralThreads) {
  Topology t;
  auto [left, right] = Ends(t);
  t.StartRelay(left, right);
  const std::string up = Pattern(8 << 20, 3), down = Pattern(8 << 20, 4);
  std::string got_up, got_down;
  // Writes and reads one end at the same time, the writing in a spawned task. `data` stays a
  // reference, which holds because the strings outlive the joined threads.
  auto pump = [](std::shared_ptr<TcpConn> out, const std::string& data, std::shared_ptr<TcpConn> in,
                 std::string* got) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    SpawnOn(ex, [](std::shared_ptr<TcpConn> out, const std::string& data) -> Task<void> {
      EXPECT_TRUE(co_await out->Write(Bytes(data)));
      EXPECT_TRUE(co_await out->CloseWrite());
    }(out, data));
    *got = co_await ReadAll(in);
  };
  SpawnOn(t.io, pump(t.a, up, t.a, &got_down));
  SpawnOn(t.io, pump(t.b, down, t.b, &got_up));
  std::vector<std::thread> threads;
  // run() returns once no work is left, so after the joins the relay has ended and no Drain is
  // needed. A copy may resume on any of the four threads, so a pipe taken from one thread's pool
  // can be given to another's.
  for (int i = 0; i < 4; i++) threads.emplace_back([&] { t.io.run(); });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(t.relay_done);
  EXPECT_EQ(got_up.size(), up.size());
  EXPECT_TRUE(got_up == up);
  EXPECT_EQ(got_down.size(), down.size());
  EXPECT_TRUE(got_down == down);
}

TEST(Relay, FailedWriteTearsDownBothSides) {
  Topology t;
  t.StartRelay(t.l, std::make_shared<FailingWriteConn>(t.r));
  auto got = t.Run([](Topology& t) -> Task<std::string> {
    EXPECT_TRUE(co_await t.a->Write(Bytes("doomed")));
    // The right side is closed at once, so the other direction ends and the left is closed too.
    co_return co_await ReadAll(t.a);
  }(t));
  EXPECT_EQ(got, "");
  t.Drain();
  EXPECT_TRUE(t.relay_done);
  EXPECT_TRUE(t.l->Closed());
  EXPECT_TRUE(t.r->Closed());
  auto rest = t.Run(ReadAll(t.b));
  // Nothing of "doomed" got past the refused write, and b's read ends because r was closed.
  EXPECT_EQ(rest, "");
}

TEST(Copy, ChoosesSpliceOnlyBetweenPlainSockets) {
  struct Case {
    const char* name;
    bool wrap_src_opaque;
    bool wrap_dst_opaque;
    bool buffered_src;
    CopyPath want;
  };
  const Case cases[] = {
      {"plain", false, false, false, CopyPath::kSplice},
      {"drained look-ahead is bypassed", false, false, true, CopyPath::kSplice},
      {"opaque source", true, false, false, CopyPath::kPooled},
      {"opaque destination", false, true, false, CopyPath::kPooled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Topology t;
    ConnPtr src = t.l, dst = t.r;
    if (c.buffered_src) {
      auto b = NewBufferedConn(src);
      // Sent ahead of the payload so that it sits in the look-ahead when the copy starts; the
      // expected text is then "xpayload".
      ASSERT_TRUE(t.Run(t.a->Write(Bytes("x"))));
      ASSERT_FALSE(t.Run(b->Peek(1)).err);
      src = b;
    }
    if (c.wrap_src_opaque) src = std::make_shared<OpaqueConn>(src);
    if (c.wrap_dst_opaque) dst = std::make_shared<OpaqueConn>(dst);
    ASSERT_TRUE(t.Run(t.a->Write(Bytes("payload"))));
    // The source is complete before the copy begins, so Copy runs to its end with nobody else
    // driving a.
    ASSERT_TRUE(t.Run(t.a->CloseWrite()));
    CopyPath path = CopyPath::kNone;
    auto r = t.Run(Copy(*dst, *src, &path));
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_EQ(path, c.want);
    // Copy leaves the destination open; the half-close at the end of a direction belongs to Relay.
    // Without this one the ReadAll below would wait forever.
    ASSERT_TRUE(t.Run(t.r->CloseWrite()));
    EXPECT_EQ(t.Run(ReadAll(t.b)), c.buffered_src ? "xpayload" : "payload");
  }
}

using testkit::PipeDescriptors;

// Passes `up` from a to b and `down` back on a running relay, leaving the connection open.
Task<void> Exchange(Topology& t, std::string up, std::string down) {
  std::vector<uint8_t> buf(65536);
  auto expect = [&](std::shared_ptr<TcpConn> in, const std::string& want) -> Task<void> {
    std::string got;
    // Counts bytes instead of reading to the end, since the connection stays open and no end of
    // stream comes.
    while (got.size() < want.size()) {
      auto n = co_await in->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_TRUE(got == want);
  };
  EXPECT_TRUE(co_await t.a->Write(Bytes(up)));
  co_await expect(t.b, up);
  EXPECT_TRUE(co_await t.b->Write(Bytes(down)));
  co_await expect(t.a, down);
}

TEST(RelaySplice, IdleConnectionsHoldNoPipe) {
  // Pipes other than the empty ones this thread keeps for reuse.
  auto held = [] { return PipeDescriptors() - static_cast<int>(2 * IdlePipes()); };
  const int before = held();
  constexpr int kConns = 8;
  std::vector<std::unique_ptr<Topology>> relays;
  for (int i = 0; i < kConns; i++) {
    auto& t = *relays.emplace_back(std::make_unique<Topology>());
    t.StartRelay(t.l, t.r);
    // The topologies all run on this thread and so share its pool, which lets one relay reuse the
    // pipe another has given back.
    t.Run(Exchange(t, Pattern(1 << 20, i), Pattern(300000, i + 1)));
  }
  // However many connections passed data, the only pipes left are the few kept for reuse.
  EXPECT_EQ(held(), before);
  EXPECT_GE(IdlePipes(), 1u);
  // The pool has four places; a pipe given back to a full pool is closed.
  EXPECT_LE(IdlePipes(), 4u);
  // Still relaying after going idle.
  for (auto& t : relays) t->Run(Exchange(*t, "again", "and back"));
  for (auto& t : relays) {
    EXPECT_TRUE(t->a->Close());
    EXPECT_TRUE(t->b->Close());
    t->Drain();
    EXPECT_TRUE(t->relay_done);
  }
}

std::atomic<int> failed_pipes{0};

int NoPipe(int[2]) {
  failed_pipes++;
  // EMFILE is the error pipe2 gives when the process has no descriptors left.
  errno = EMFILE;
  return -1;
}

TEST(RelaySplice, NoPipeFallsBackToPooledCopy) {
  // This also closes the thread's idle pipes; otherwise pipes kept from an earlier test could
  // serve the bursts and NoPipe would not be asked.
  SetPipeOpener(NoPipe);
  failed_pipes = 0;
  Topology t;
  t.StartRelay(t.l, t.r);
  const std::string up = Pattern(3 << 20, 5), down = Pattern(2 << 20, 6);
  t.Run(Exchange(t, up, down));
  // Each burst asks for a pipe anew, so the count may be well above 2.
  EXPECT_GE(failed_pipes.load(), 2);  // both directions asked for a pipe and went on without one
  // Pipes come back: the same connection splices again.
  SetPipeOpener(nullptr);
  t.Run(Exchange(t, "spliced", "spliced back"));
  EXPECT_TRUE(t.a->Close());
  EXPECT_TRUE(t.b->Close());
  t.Drain();
  EXPECT_TRUE(t.relay_done);
}

}  // namespace
}  // namespace common::net
