/*
 * Checks the pipe's hand-over, close errors and deadlines by running coroutines through
 * testkit::RunCo. Where an operation needs a partner, the other end is spawned on the same
 * executor and the test awaits its own end. Operations on a closed pipe or past a deadline fail at
 * entry, so those checks need no partner.
 */
#include "transport/anytls/pipe/pipe.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "test/kit/run.h"

namespace transport::anytls::pipe {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::Task;
using testkit::Bytes;
namespace errors = common::errors;

TEST(AnyTLSPipe, WriteTakenInPieces) {
  auto [r, w] = Pipe();
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<size_t> reads;
    std::string got;
    // The pipe end and the result pointers are passed as parameters, which are copied into the
    // coroutine's frame. Captures would live in the temporary lambda, which is gone once this
    // statement ends.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<PipeReader> r, std::vector<size_t>* reads, std::string* got) -> Task<void> {
          // The buffer holds 4 bytes, so the 10-byte write takes three reads of 4, 4 and 2 bytes.
          for (int i = 0; i < 3; ++i) {
            std::array<uint8_t, 4> b{};
            auto n = co_await r->Read(b);
            if (!n) co_return;
            reads->push_back(*n);
            got->append(reinterpret_cast<char*>(b.data()), *n);
          }
        }(r, &reads, &got),
        asio::detached);
    auto n = co_await w->Write(Bytes("0123456789"));
    EXPECT_EQ(n.value_or(0), 10u);
    EXPECT_EQ(reads, (std::vector<size_t>{4, 4, 2}));
    EXPECT_EQ(got, "0123456789");
  });
}

TEST(AnyTLSPipe, CloseErrors) {
  struct Case {
    const char* name;
    bool close_reader;
    std::optional<common::Error> err;
    common::Error read_err, write_err;
  };
  const common::Error custom("custom reason");
  // The side that closed gets the closed-pipe error from its own operations, whatever error it
  // gave. The other side gets the given error; with none given, a reader sees end of stream and a
  // writer the closed-pipe error.
  const Case cases[] = {
      {"writer closed", false, std::nullopt, errors::ErrEOF, errors::ErrClosedPipe},
      {"writer closed with error", false, custom, custom, errors::ErrClosedPipe},
      {"reader closed", true, std::nullopt, errors::ErrClosedPipe, errors::ErrClosedPipe},
      {"reader closed with error", true, custom, errors::ErrClosedPipe, custom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, w] = Pipe();
    if (c.close_reader) {
      (void)r->CloseWithError(c.err);
    } else {
      (void)w->CloseWithError(c.err);
    }
    testkit::RunCo([&]() -> Task<void> {
      std::array<uint8_t, 4> b{};
      // Both calls return without a partner, since the closed state is tested before anything is
      // offered or awaited.
      auto rn = co_await r->Read(b);
      EXPECT_TRUE(!rn && rn.error().Is(c.read_err)) << (rn ? "read" : rn.error().Text());
      auto wn = co_await w->Write(Bytes("x"));
      EXPECT_TRUE(!wn && wn.error().Is(c.write_err)) << (wn ? "wrote" : wn.error().Text());
    });
    // An empty deadline, which would otherwise clear the current one, is refused as well.
    EXPECT_TRUE(common::IsError(r->SetReadDeadline({}), errors::ErrClosedPipe));
    EXPECT_TRUE(common::IsError(w->SetWriteDeadline({}), errors::ErrClosedPipe));
  }
}

TEST(AnyTLSPipe, CloseWakesPendingOperations) {
  testkit::RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [r, w] = Pipe();
    // The expectations hold whether the close runs before the write starts or while it is parked:
    // both ways it fails with the reader's error and no byte taken.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<PipeReader> r) -> Task<void> {
          (void)r->CloseWithError(common::Error("gone"));
          co_return;
        }(r),
        asio::detached);
    // Starts at 99 so that the 0 expected below proves Write stored it.
    size_t written = 99;
    auto n = co_await w->Write(Bytes("abc"), &written);
    EXPECT_TRUE(!n && n.error().Text() == "gone");
    EXPECT_EQ(written, 0u);

    // The same from the other end: a waiting read is ended by a plain close of the writer, which
    // counts as end of stream.
    auto [r2, w2] = Pipe();
    asio::co_spawn(
        ex,
        [](std::shared_ptr<PipeWriter> w) -> Task<void> {
          (void)w->Close();
          co_return;
        }(w2),
        asio::detached);
    std::array<uint8_t, 4> b{};
    auto rn = co_await r2->Read(b);
    EXPECT_TRUE(!rn && rn.error().Is(errors::ErrEOF));
  });
}

// A timeout does not stick to the pipe: after both operations have failed, clearing the deadlines
// makes the same two ends usable again.
TEST(AnyTLSPipe, DeadlineInThePastThenCleared) {
  using namespace std::chrono_literals;
  auto [r, w] = Pipe();
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto past = std::chrono::steady_clock::now() - 1s;
    EXPECT_TRUE(r->SetReadDeadline(past));
    EXPECT_TRUE(w->SetWriteDeadline(past));
    std::array<uint8_t, 4> b{};
    auto rn = co_await r->Read(b);
    EXPECT_TRUE(!rn && rn.error().Is(errors::ErrTimeout) && rn.error().Timeout());
    // No reader is present, so this would wait for good if the passed deadline were not checked
    // first.
    auto wn = co_await w->Write(Bytes("ab"));
    EXPECT_TRUE(!wn && wn.error().Is(errors::ErrTimeout));

    EXPECT_TRUE(r->SetReadDeadline({}));
    EXPECT_TRUE(w->SetWriteDeadline({}));
    asio::co_spawn(
        ex, [](std::shared_ptr<PipeWriter> w) -> Task<void> { (void)co_await w->Write(Bytes("ab")); }(w),
        asio::detached);
    // A read returns what one offer holds, here 2 bytes, and does not wait to fill its 4-byte
    // buffer.
    rn = co_await r->Read(b);
    EXPECT_EQ(rn.value_or(0), 2u);
  });
}

TEST(AnyTLSPipe, DeadlineEndsPendingRead) {
  using namespace std::chrono_literals;
  auto [r, w] = Pipe();
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Moved into the past while the read waits.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<PipeReader> r) -> Task<void> {
          (void)r->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
          co_return;
        }(r),
        asio::detached);
    std::array<uint8_t, 4> b{};
    // No writer ever offers anything, so the moved deadline is the one thing that can end this
    // read.
    auto rn = co_await r->Read(b);
    EXPECT_TRUE(!rn && rn.error().Is(errors::ErrTimeout));
  });
}

}  // namespace
}  // namespace transport::anytls::pipe
