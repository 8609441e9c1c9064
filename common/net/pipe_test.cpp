/*
 * Checks the in-memory pipe from outside: hand-over, closing, deadlines, cancellation and buffer
 * layout, then runs the shared connection contract on it. Since a write parks until its bytes are
 * taken, a test spawns one side on the TaskPool and runs the other from the test thread,
 * collecting the spawned result through its future. Short waits on such a future show that an
 * operation is still parked.
 */
#include "common/net/pipe.h"

#include <gtest/gtest.h>

#include "common/context_asio.h"
#include "test/kit/conn_contract.h"
#include "test/kit/run.h"

namespace common::net {
namespace {

using namespace std::chrono_literals;
using testkit::ReadText;
using testkit::TaskPool;
using testkit::WriteText;

TEST(PipeTest, WriteCompletesOnlyAsTheReaderTakesItsBytes) {
  TaskPool pool;
  auto [a, b] = Pipe();
  auto w = pool.Spawn(WriteText(a, "0123456789"));
  EXPECT_EQ(*pool.Run(ReadText(b, 4)), "0123");
  EXPECT_EQ(*pool.Run(ReadText(b, 4)), "4567");
  // Eight of the ten bytes are gone, so the writer is still parked on its third offer.
  EXPECT_EQ(w.wait_for(20ms), std::future_status::timeout);
  // Asks for 4 but gets the 2 that are left; a read does not wait to fill its buffer.
  EXPECT_EQ(*pool.Run(ReadText(b, 4)), "89");
  auto n = w.get();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 10u);
  // The other direction works the same way.
  auto back = pool.Spawn(WriteText(b, "pong"));
  EXPECT_EQ(*pool.Run(ReadText(a, 16)), "pong");
  EXPECT_TRUE(back.get().has_value());
  // An empty write hands one empty list to a reader, whose read returns 0.
  auto empty = pool.Spawn(WriteText(a, ""));
  auto zero = pool.Run(ReadText(b, 4));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, "");
  EXPECT_EQ(*empty.get(), 0u);
  EXPECT_EQ(a->LocalAddr().String(), "pipe");
  EXPECT_EQ(b->RemoteAddr().String(), "pipe");
  EXPECT_EQ(a->LocalAddr().Network(), "pipe");
}

TEST(PipeTest, ClosingEitherEnd) {
  TaskPool pool;
  {
    auto [a, b] = Pipe();
    ASSERT_TRUE(a->Close().has_value());
    // Closing twice is not an error.
    EXPECT_TRUE(a->Close().has_value());
    EXPECT_TRUE(pool.Run(ReadText(b, 4)).error().Is(errors::ErrEOF));
    EXPECT_TRUE(pool.Run(WriteText(b, "x")).error().Is(errors::ErrClosedPipe));
    EXPECT_TRUE(pool.Run(ReadText(a, 4)).error().Is(errors::ErrClosedPipe));
    EXPECT_TRUE(pool.Run(WriteText(a, "x")).error().Is(errors::ErrClosedPipe));
    EXPECT_TRUE(a->SetDeadline(std::chrono::steady_clock::now()).error().Is(errors::ErrClosedPipe));
    EXPECT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now()).error().Is(errors::ErrClosedPipe));
  }
  {
    // Close from another thread wakes a pending read and a pending write of the closed end.
    auto [a, b] = Pipe();
    auto r = pool.Spawn(ReadText(a, 4));
    auto w = pool.Spawn(WriteText(a, "nobody reads"));
    // The close may come before or after the two tasks have parked. The result is the same,
    // because both the check on entry and the one in the wait loop report the end's own close
    // first.
    std::thread([a = a] { (void)a->Close(); }).join();
    EXPECT_TRUE(r.get().error().Is(errors::ErrClosedPipe));
    EXPECT_TRUE(w.get().error().Is(errors::ErrClosedPipe));
  }
}

TEST(PipeTest, DeadlinesTimeOutAsOperationErrors) {
  TaskPool pool;
  auto [a, b] = Pipe();
  ASSERT_TRUE(a->SetReadDeadline(std::chrono::steady_clock::now() + 30ms).has_value());
  auto r = pool.Run(ReadText(a, 4));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "read pipe: i/o timeout");
  EXPECT_TRUE(r.error().Timeout());

  ASSERT_TRUE(b->SetWriteDeadline(std::chrono::steady_clock::now() + 30ms).has_value());
  auto w = pool.Run(WriteText(b, "nobody reads"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "write pipe: i/o timeout");
  EXPECT_TRUE(w.error().Timeout());

  // Moved later while a read waits: the read outlives the first deadline.
  ASSERT_TRUE(a->SetReadDeadline(std::chrono::steady_clock::now() + 300ms).has_value());
  auto pending = pool.Spawn(ReadText(a, 4));
  ASSERT_TRUE(a->SetReadDeadline(std::chrono::steady_clock::now() + 1h).has_value());
  // 500 ms goes beyond the first deadline of 300 ms, so a read still bound to that one would have
  // failed by now.
  EXPECT_EQ(pending.wait_for(500ms), std::future_status::timeout);
  // Clears b's write deadline, which passed above and would fail the next write on entry.
  ASSERT_TRUE(b->SetWriteDeadline({}).has_value());
  EXPECT_TRUE(pool.Run(WriteText(b, "ok")).has_value());
  EXPECT_EQ(*pending.get(), "ok");
}

TEST(PipeTest, CancelledWriteWithdrawsItsBytes) {
  TaskPool pool;
  auto [a, b] = Pipe();
  auto ctx = Context::WithTimeout(Context::Background(), 30ms).first;
  auto r = pool.Run(WithContext<size_t>(ctx, WriteText(a, "stale")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::ErrDeadlineExceeded));
  auto w = pool.Spawn(WriteText(a, "fresh"));
  // Had the cancelled write left its offer behind, this read could have copied "stale" from a
  // string that is gone. The second write also needs the writer mutex to have been released.
  EXPECT_EQ(*pool.Run(ReadText(b, 16)), "fresh");
  EXPECT_TRUE(w.get().has_value());
}

TEST(PipeTest, WaitReadBufferLaysOutHeadroom) {
  TaskPool pool;
  auto [a, b] = Pipe();
  auto* waiter = dynamic_cast<StreamReadWaiter*>(a.get());
  ASSERT_NE(waiter, nullptr);
  // 8 bytes in front, 4 behind and no mtu, so data may fill 32768 - 12 = 32756 bytes.
  EXPECT_FALSE(waiter->InitializeReadWaiter({8, 4, 0}));
  auto w = pool.Spawn(WriteText(b, "payload"));
  auto r = pool.Run(waiter->WaitReadBuffer());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Start(), 8u);
  EXPECT_EQ(std::string(r->Bytes().begin(), r->Bytes().end()), "payload");
  EXPECT_EQ(r->Cap(), 32768u);  // the rear headroom is given back
  EXPECT_TRUE(w.get().has_value());

  // The headroom adds up to 32768 and leaves no room. The wait fails before it looks for an offer,
  // so no writer is needed.
  waiter->InitializeReadWaiter({16384, 16384, 0});
  EXPECT_FALSE(pool.Run(waiter->WaitReadBuffer()).has_value());
}

}  // namespace
}  // namespace common::net

namespace testkit {
namespace {

struct PipeFactory {
  // The executor goes unused: a pipe operation parks on the executor of the coroutine that calls
  // it.
  static StreamPair Make(const boost::asio::any_io_executor&) {
    auto [a, b] = common::net::Pipe();
    return {a, b};
  }
  // Closing a pipe end stops both of its directions.
  static constexpr bool kHalfClose = false;
  static bool IsClosed(const common::Error& e) { return e.Is(common::errors::ErrClosedPipe); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Pipe, ConnContract, ::testing::Types<PipeFactory>);

}  // namespace
}  // namespace testkit
