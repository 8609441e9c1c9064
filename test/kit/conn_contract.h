// The stream contract of common/net/conn.h, stated once as a typed test suite. Every stream type
// instantiates it with a factory:
//
//   struct MyFactory {
//     // A connected pair: `conn` is the stream under test, `peer` its far end. Nothing else may hold
//     // `conn` (one case drops it while a read is pending).
//     static testkit::StreamPair Make(const boost::asio::any_io_executor& ex);
//     // Whether CloseWrite ends the write direction while reads go on.
//     static constexpr bool kHalfClose = true;
//     // The error of an operation that Close woke (ErrClosed for most streams).
//     static bool IsClosed(const common::Error& e) { return e.Is(common::errors::ErrClosed); }
//   };
//   using MyTypes = ::testing::Types<MyFactory>;
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, ConnContract, MyTypes);
//
// A stream over a socket can use OverTcpPair<Wrap>, where `Wrap::Pair(a, b)` turns the two ends of a
// loopback TCP pair into the stream under test and its peer.
//
// The operations run on a pool of threads with a strand per task, so a close or a deadline change
// from another task really comes from another thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/net/conn.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"

namespace testkit {

struct StreamPair {
  common::net::ConnPtr conn;
  common::net::ConnPtr peer;
};

// The traits of a stream over a socket: CloseWrite half-closes, Close wakes with ErrClosed.
struct SocketTraits {
  static constexpr bool kHalfClose = true;
  static bool IsClosed(const common::Error& e) { return e.Is(common::errors::ErrClosed); }
};

template <typename Wrap>
struct OverTcpPair : SocketTraits {
  static StreamPair Make(const boost::asio::any_io_executor& ex) {
    auto [a, b] = ConnPair(ex);
    return Wrap::Pair(std::move(a), std::move(b));
  }
};

namespace contract {

using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using namespace std::chrono_literals;

// More than loopback sockets buffer, so that a write of it stays pending while the peer reads nothing.
inline constexpr size_t kBlockingWrite = 32 << 20;

inline Task<Result<std::string>> ReadExactly(ConnPtr c, size_t n) {
  std::string out;
  while (out.size() < n) {
    auto r = co_await ReadText(c, n - out.size());
    if (!r) co_return common::Fail(r.error());
    out += *r;
  }
  co_return out;
}

inline Task<Result<void>> CloseFromTask(ConnPtr c) { co_return c->Close(); }

template <typename T>
bool Pending(std::future<T>& f) {
  return f.wait_for(30ms) == std::future_status::timeout;
}

}  // namespace contract

template <typename Factory>
class ConnContract : public ::testing::Test {
 protected:
  template <typename T>
  using Task = common::net::Task<T>;

  StreamPair Make() { return Factory::Make(pool_.Executor()); }

  template <typename T>
  T Run(Task<T> t) {
    return pool_.Run(std::move(t));
  }
  template <typename T>
  std::future<T> Spawn(Task<T> t) {
    return pool_.Spawn(std::move(t));
  }

  // The result of an operation that must end; one that does not is a failure, and both ends are then
  // closed so that the pool can stop.
  template <typename T>
  T Get(std::future<T>& f, StreamPair& p) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not end";
      if (p.conn) (void)p.conn->Close();
      (void)p.peer->Close();
    }
    return f.get();
  }

  // One exchange each way, so that a handshake, where there is one, is behind us.
  void Warm(StreamPair& p) {
    auto w = Spawn(WriteText(p.conn, "hi"));
    EXPECT_EQ(Run(contract::ReadExactly(p.peer, 2)).value_or("(failed)"), "hi");
    EXPECT_TRUE(Get(w, p));
    auto back = Spawn(WriteText(p.peer, "ok"));
    EXPECT_EQ(Run(contract::ReadExactly(p.conn, 2)).value_or("(failed)"), "ok");
    EXPECT_TRUE(Get(back, p));
  }

  static void Finish(StreamPair& p) {
    if (p.conn) (void)p.conn->Close();
    (void)p.peer->Close();
  }

  TaskPool pool_;
};

TYPED_TEST_SUITE_P(ConnContract);

TYPED_TEST_P(ConnContract, ReadReturnsAtLeastOneByteOrAnError) {
  auto p = this->Make();
  std::vector<uint8_t> none;
  auto empty = this->Run(p.conn->Read(none));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);

  auto w = this->Spawn(WriteText(p.peer, "abc"));
  std::string got;
  while (got.size() < 3) {
    auto r = this->Run(ReadText(p.conn, 16));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_FALSE(r->empty());
    got += *r;
  }
  EXPECT_EQ(got, "abc");
  EXPECT_TRUE(this->Get(w, p));

  // The peer's end: an error, never an empty success.
  (void)p.peer->Close();
  auto end = this->Run(ReadText(p.conn, 16));
  EXPECT_FALSE(end) << "read " << end.value_or("").size() << " bytes";
  this->Finish(p);
}

TYPED_TEST_P(ConnContract, CloseFromAnotherTaskWakesPendingReadAndWrite) {
  auto p = this->Make();
  this->Warm(p);
  std::vector<uint8_t> in(64);
  std::vector<uint8_t> out(contract::kBlockingWrite, 'x');
  auto read = this->Spawn(p.conn->Read(in));
  auto write = this->Spawn(p.conn->Write(out));
  EXPECT_TRUE(contract::Pending(read));
  EXPECT_TRUE(contract::Pending(write));

  EXPECT_TRUE(this->Run(contract::CloseFromTask(p.conn)));
  auto r = this->Get(read, p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(TypeParam::IsClosed(r.error())) << r.error().Text();
  auto w = this->Get(write, p);
  ASSERT_FALSE(w);
  EXPECT_TRUE(TypeParam::IsClosed(w.error())) << w.error().Text();
  // Close is idempotent.
  EXPECT_TRUE(p.conn->Close());
  this->Finish(p);
}

TYPED_TEST_P(ConnContract, DeadlineMovedWhilePendingAppliesToIt) {
  auto p = this->Make();
  this->Warm(p);
  auto far = [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); };
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };

  std::vector<uint8_t> in(64);
  ASSERT_TRUE(p.conn->SetReadDeadline(far()));
  auto read = this->Spawn(p.conn->Read(in));
  EXPECT_TRUE(contract::Pending(read));
  ASSERT_TRUE(p.conn->SetReadDeadline(soon()));
  auto r = this->Get(read, p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().Text();

  std::vector<uint8_t> out(contract::kBlockingWrite, 'x');
  ASSERT_TRUE(p.conn->SetWriteDeadline(far()));
  auto write = this->Spawn(p.conn->Write(out));
  EXPECT_TRUE(contract::Pending(write));
  ASSERT_TRUE(p.conn->SetWriteDeadline(soon()));
  auto w = this->Get(write, p);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Timeout()) << w.error().Text();
  this->Finish(p);
}

TYPED_TEST_P(ConnContract, CloseWriteHalfCloses) {
  if constexpr (!TypeParam::kHalfClose) {
    GTEST_SKIP() << "no half-close";
  } else {
    auto p = this->Make();
    this->Warm(p);
    ASSERT_TRUE(this->Run(p.conn->CloseWrite()));
    auto end = this->Run(ReadText(p.peer, 16));
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(common::errors::ErrEOF)) << end.error().Text();
    EXPECT_FALSE(this->Run(WriteText(p.conn, "late")));

    // The other direction still carries data.
    auto w = this->Spawn(WriteText(p.peer, "back"));
    EXPECT_EQ(this->Run(contract::ReadExactly(p.conn, 4)).value_or("(failed)"), "back");
    EXPECT_TRUE(this->Get(w, p));
    this->Finish(p);
  }
}

TYPED_TEST_P(ConnContract, ReadAndWriteRunAtOnce) {
  // A fresh pair: where a handshake runs, the first read and the first write share it.
  auto p = this->Make();
  auto read = this->Spawn(contract::ReadExactly(p.conn, 4));
  auto write = this->Spawn(WriteText(p.conn, "ping"));
  EXPECT_EQ(this->Run(contract::ReadExactly(p.peer, 4)).value_or("(failed)"), "ping");
  EXPECT_TRUE(this->Get(write, p));
  EXPECT_TRUE(contract::Pending(read));
  auto back = this->Spawn(WriteText(p.peer, "pong"));
  EXPECT_EQ(this->Get(read, p).value_or("(failed)"), "pong");
  EXPECT_TRUE(this->Get(back, p));
  this->Finish(p);
}

TYPED_TEST_P(ConnContract, DroppingTheLastHolderWhileAReadIsPendingIsSafe) {
  auto p = this->Make();
  this->Warm(p);
  std::vector<uint8_t> in(64);
  common::net::Conn* raw = p.conn.get();
  auto read = this->Spawn(raw->Read(in));
  EXPECT_TRUE(contract::Pending(read));
  p.conn.reset();
  // The read ends with the peer's data, by the drop itself or by the peer's end; whichever it is, it
  // touches no freed state.
  auto late = this->Spawn(WriteText(p.peer, "late"));
  EXPECT_TRUE(late.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
  (void)p.peer->Close();
  auto r = this->Get(read, p);
  if (r) {
    EXPECT_EQ(Str(std::span<const uint8_t>(in.data(), *r)), std::string("late").substr(0, *r));
  }
  (void)late.get();
}

REGISTER_TYPED_TEST_SUITE_P(ConnContract, ReadReturnsAtLeastOneByteOrAnError,
                            CloseFromAnotherTaskWakesPendingReadAndWrite,
                            DeadlineMovedWhilePendingAppliesToIt, CloseWriteHalfCloses, ReadAndWriteRunAtOnce,
                            DroppingTheLastHolderWhileAReadIsPendingIsSafe);

}  // namespace testkit
