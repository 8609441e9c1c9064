/*
 * Exercises the TCP stream over real connected socket pairs: half-close, small-write behaviour,
 * closing and moving deadlines under a pending read, and a transfer large enough to need many
 * steps. In most tests both ends share one io_context, with RunTask driving the coroutine whose
 * result is checked and SpawnOn adding a second task that acts while the first one waits. The last
 * lines run the shared connection contract suite over the same kind of stream.
 */
#include "common/net/tcp_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/runtime.h"
#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"

namespace common::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::Bytes;
using testkit::RunTask;
using testkit::Str;

using testkit::Sleep;

TEST(TcpConn, ReadWriteAddressesAndEof) {
  asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  EXPECT_EQ(a->LocalAddr(), b->RemoteAddr());
  EXPECT_EQ(a->RemoteAddr(), b->LocalAddr());
  EXPECT_EQ(a->LocalAddr().Network(), "tcp");
  EXPECT_TRUE(a->LocalAddr().Endpoint().addr.IsLoopback());

  std::string got =
      RunTask(io, [](std::shared_ptr<TcpConn> a, std::shared_ptr<TcpConn> b) -> Task<std::string> {
        EXPECT_TRUE(co_await a->Write(Bytes("hello")));
        EXPECT_TRUE(co_await a->CloseWrite());
        std::string out;
        // Smaller than the message, so "hello" takes at least two reads, for instance "hel" and
        // then "lo", before the half-close shows up as ErrEOF.
        uint8_t buf[3];
        for (;;) {
          auto r = co_await b->Read(buf);
          if (!r) {
            EXPECT_TRUE(r.error().Is(errors::ErrEOF)) << r.error().Text();
            break;
          }
          out.append(reinterpret_cast<char*>(buf), *r);
        }
        // The other direction still works after the half-close.
        EXPECT_TRUE(co_await b->Write(Bytes("back")));
        auto r = co_await a->Read(buf);
        // Only a positive count is checked, because the four bytes of "back" cannot fit in the
        // three-byte buffer.
        EXPECT_TRUE(r && *r > 0);
        co_return out;
      }(a, b));
  EXPECT_EQ(got, "hello");
}

// Dialled and accepted streams alike send small writes at once (no Nagle delay behind an unacked write).
TEST(TcpConn, SmallWritesAreNotHeldBack) {
  asio::io_context io;
  auto [a, b] = testkit::SocketPair(io);
  for (auto* s : {&a, &b}) {
    asio::ip::tcp::no_delay before;
    s->get_option(before);
    // Shows that the option starts out off, so finding it on later must be the work of the TcpConn
    // constructor.
    EXPECT_FALSE(before.value());
  }
  auto ca = TcpConn::New(std::move(a));
  auto cb = TcpConn::New(std::move(b));
  for (auto* c : {ca.get(), cb.get()}) {
    asio::ip::tcp::no_delay option;
    c->Socket().get_option(option);
    EXPECT_TRUE(option.value());
  }
}

// The read has no data and no deadline, so only the Close can end it, first from a task on the
// same loop and then from a separate thread.
TEST(TcpConn, CloseWakesPendingReadFromAnotherTaskAndThread) {
  for (bool other_thread : {false, true}) {
    asio::io_context io;
    auto [a, b] = testkit::ConnPair(io);
    std::thread closer;
    if (other_thread) {
      // The init-capture copies the shared_ptr, so the thread keeps the connection alive by
      // itself.
      closer = std::thread([a = a] {
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(a->Close());
      });
    } else {
      SpawnOn(io, [](std::shared_ptr<TcpConn> a) -> Task<void> {
        co_await Sleep(20ms);
        EXPECT_TRUE(a->Close());
      }(a));
    }
    auto work = asio::make_work_guard(io);
    auto r = RunTask(io, [](std::shared_ptr<TcpConn> a) -> Task<Result<size_t>> {
      uint8_t buf[8];
      co_return co_await a->Read(buf);
    }(a));
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the program.
    if (closer.joinable()) closer.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errors::ErrClosed)) << r.error().Text();
    EXPECT_TRUE(a->Close());  // idempotent
    uint8_t buf[1];
    // One byte, not zero, since an empty write returns before it reaches the closed check. The
    // byte's value doesn't matter, as it is never sent.
    auto again = RunTask(io, a->Write(std::span<const uint8_t>(buf, 1)));
    EXPECT_TRUE(IsError(again, errors::ErrClosed));
  }
}

TEST(TcpConn, TimedOutReadLosesNoLaterData) {
  asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  auto got = RunTask(io, [](std::shared_ptr<TcpConn> a, std::shared_ptr<TcpConn> b) -> Task<std::string> {
    EXPECT_TRUE(a->SetReadDeadline(std::chrono::steady_clock::now() + 30ms));
    uint8_t buf[16];
    auto r = co_await a->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(errors::ErrTimeout));
      EXPECT_TRUE(r.error().Timeout());
      EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos);
    }
    // Still timed out until the deadline is cleared.
    EXPECT_FALSE(co_await a->Read(buf));
    // Sent while the reader's deadline is still in the past, so the data waits in the socket until
    // the deadline is cleared.
    EXPECT_TRUE(co_await b->Write(Bytes("later")));
    EXPECT_TRUE(a->SetReadDeadline({}));
    auto r2 = co_await a->Read(buf);
    co_return r2 ? std::string(reinterpret_cast<char*>(buf), *r2) : r2.error().Text();
  }(a, b));
  EXPECT_EQ(got, "later");
}

TEST(TcpConn, DeadlineMovedWhilePending) {
  asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  // A far deadline pulled in by another task while the read waits: the read times out.
  auto start = std::chrono::steady_clock::now();
  auto r = RunTask(io, [](std::shared_ptr<TcpConn> a) -> Task<Result<size_t>> {
    EXPECT_TRUE(a->SetReadDeadline(std::chrono::steady_clock::now() + 1h));
    SpawnOn(co_await asio::this_coro::executor, [](std::shared_ptr<TcpConn> a) -> Task<void> {
      // Replaces the one-hour deadline with one 20ms away. The pending wait stays as it is; the
      // new timer cancels it and the read then sees the passed deadline.
      EXPECT_TRUE(a->SetReadDeadline(std::chrono::steady_clock::now() + 20ms));
      co_return;
    }(a));
    uint8_t buf[4];
    co_return co_await a->Read(buf);
  }(a));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::ErrTimeout));
  // The bound only has to tell the 20ms deadline from the original hour, so a slow machine does
  // not fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30min);

  // A near deadline cleared while the read waits: the read outlives it and gets the data.
  auto r2 = RunTask(io, [](std::shared_ptr<TcpConn> a, std::shared_ptr<TcpConn> b) -> Task<Result<size_t>> {
    EXPECT_TRUE(a->SetReadDeadline(std::chrono::steady_clock::now() + 100ms));
    SpawnOn(co_await asio::this_coro::executor,
            [](std::shared_ptr<TcpConn> a, std::shared_ptr<TcpConn> b) -> Task<void> {
              EXPECT_TRUE(a->SetReadDeadline({}));
              // The data comes at about 300ms, well past the cleared 100ms deadline. If the old
              // timer or its stored value still counted, the read would fail before the byte
              // arrived.
              co_await Sleep(300ms);
              EXPECT_TRUE(co_await b->Write(Bytes("x")));
            }(a, b));
    uint8_t buf[4];
    co_return co_await a->Read(buf);
  }(a, b));
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(*r2, 1u);
}

// At 8 MiB a single send is likely to take only part of the data, so Write has to wait for the
// reader to drain the socket and then go on from the right offset.
TEST(TcpConn, LargeWriteCompletesAgainstSlowReader) {
  asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  std::vector<uint8_t> data(8 << 20);
  // The pattern repeats only every 256 bytes, because 7 is odd: index 37 gives 259, stored as 3. A
  // lost or shifted piece whose length is not a multiple of 256 breaks the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  // The vector is passed by reference, so it must outlive the writing task; the read below lasts
  // until the writer closes.
  SpawnOn(io, [](std::shared_ptr<TcpConn> a, std::vector<uint8_t>& data) -> Task<void> {
    EXPECT_TRUE(co_await a->Write(data));
    EXPECT_TRUE(a->Close());
  }(a, data));
  auto got = RunTask(io, [](std::shared_ptr<TcpConn> b) -> Task<std::vector<uint8_t>> {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(100000);
    for (;;) {
      auto r = co_await b->Read(buf);
      // Any error ends the loop, not just the end of the stream; a transfer cut short is caught by
      // the final comparison.
      if (!r) break;
      out.insert(out.end(), buf.begin(), buf.begin() + *r);
    }
    co_return out;
  }(b));
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace common::net

namespace testkit {
namespace {

// Hands both connections through unchanged, so the contract suite tests the TCP stream itself with
// no layer on top.
struct Plain {
  static StreamPair Pair(common::net::ConnPtr a, common::net::ConnPtr b) { return {a, b}; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Tcp, ConnContract, ::testing::Types<OverTcpPair<Plain>>);

}  // namespace
}  // namespace testkit
