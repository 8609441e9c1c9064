/*
 * Drives yamux sessions over connected pairs, in three ways. A client and a server session talk to
 * each other for the bulk test, hand-encoded frames written straight to the raw end play the peer
 * for the error cases, and a traits struct feeds stream pairs to a shared connection test suite. A
 * task pool's threads run the sessions while the test thread blocks on futures. Scripted frames
 * therefore have to go out before the test waits for what they cause.
 */
#include "transport/yamux/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/smux/stream.h"
#include "transport/socks5/stream.h"

namespace transport::yamux {
namespace {

using common::net::ConnPtr;

// Blocks the calling thread until the task ends, so other threads must be running `ex`; called
// from its only thread, get() would wait forever. The new strand keeps the steps of this one task
// from overlapping. An exception thrown in the task comes out of get().
template <typename T>
T Await(const boost::asio::any_io_executor& ex, common::net::Task<T> t) {
  return boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(t), boost::asio::use_future).get();
}

// Fields are big-endian: one byte each for version and type, two for flags, four for the stream
// and four for the length. The increment 65536 (0x00010000) thus ends the second case as 0, 1, 0,
// 0. The last field holds a byte count for data, an increment for window updates and the echoed
// value for pings.
TEST(YamuxFrame, HeaderBytes) {
  struct Case {
    Header h;
    std::array<uint8_t, kHeaderSize> bytes;
  } cases[] = {
      {{0, kTypeData, kFlagSYN, 1, 5}, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5}},
      {{0, kTypeWindowUpdate, kFlagACK, 1, 65536}, {0, 1, 0, 2, 0, 0, 0, 1, 0, 1, 0, 0}},
      {{0, kTypePing, kFlagSYN, 0, 7}, {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}},
      {{0, kTypeGoAway, 0, 0, 0}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeHeader(c.h), c.bytes);
    auto d = DecodeHeader(c.bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->flags, c.h.flags);
    EXPECT_EQ(d->length, c.h.length);
  }
  // Each header breaks one rule alone: version 1, then type 4, the first value after kTypeGoAway.
  const std::array<uint8_t, kHeaderSize> bad_version{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  const std::array<uint8_t, kHeaderSize> bad_type{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(DecodeHeader(bad_version));
  EXPECT_FALSE(DecodeHeader(bad_type));
}

// Bulk data both ways on several streams, each well past the 256 KiB window, so that senders stall
// and resume on window updates.
TEST(YamuxSession, ManyStreamsCarryBulkData) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  auto [a, b] = testkit::ConnPair(ex);
  auto client = Client(a, ex);
  auto server = Server(b, ex);
  constexpr int kStreams = 3;
  // 2 MiB is eight times the 262144-byte window, so no stream can finish on its initial credit.
  constexpr size_t kSize = 2 << 20;
  std::vector<uint8_t> data(kSize);
  // i * 7 alone repeats every 256 bytes. Adding i >> 11 raises the pattern by one every 2048
  // bytes, so neighbouring 2 KiB blocks differ and a swap shows up in the comparison.
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kStreams; ++i) {
    // Each open is accepted before the next one starts, so c and s are the two ends of the same
    // stream.
    auto c = Await(ex, client->OpenStream());
    ASSERT_TRUE(c);
    auto s = Await(ex, server->AcceptStream());
    ASSERT_TRUE(s);
    // These coroutine lambdas capture nothing, because the closure is gone at the end of the
    // iteration while the coroutine still runs. Parameters are kept in the coroutine frame
    // instead.
    auto echo = [](ConnPtr s) -> common::net::Task<bool> {
      std::vector<uint8_t> buf(10000);
      for (;;) {
        auto n = co_await s->Read(buf);
        // Only an orderly end counts as success; it comes after drive has half-closed its side.
        if (!n) co_return n.error().Is(common::errors::ErrEOF);
        auto w = co_await s->Write(std::span(buf.data(), *n));
        if (!w) co_return false;
      }
    };
    auto drive = [](ConnPtr c, const std::vector<uint8_t>* d) -> common::net::Task<bool> {
      auto w = co_await c->Write(*d);
      if (!w) co_return false;
      auto cw = co_await c->CloseWrite();
      co_return cw.has_value();
    };
    auto check = [](ConnPtr c, const std::vector<uint8_t>* d) -> common::net::Task<bool> {
      std::vector<uint8_t> got(d->size());
      auto r = co_await socks5::ReadFull(*c, got);
      co_return r.has_value() && got == *d;
    };
    // The three tasks must run at the same time. If nobody read the echoed bytes, the return
    // window would fill, echo would stop reading and drive would then stall on its own window.
    done.push_back(pool.Spawn(echo(*s)));
    done.push_back(pool.Spawn(drive(*c, &data)));
    done.push_back(pool.Spawn(check(*c, &data)));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
  // The client has only half-closed its streams and echo closes nothing, so all three are still
  // counted.
  EXPECT_EQ(client->NumStreams(), size_t{kStreams});
}

// Joins the encoded headers and puts `tail` after the last one as its payload. Lengths are not
// compared with the tail, so a case can announce more bytes than it sends.
std::vector<uint8_t> Wire(std::initializer_list<Header> hs, std::span<const uint8_t> tail = {}) {
  std::vector<uint8_t> out;
  for (const Header& h : hs) {
    auto b = EncodeHeader(h);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Raw frames from a scripted client to a server session.
TEST(YamuxSession, PeerInput) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  const std::array<uint8_t, 3> xyz{'x', 'y', 'z'};
  // Stream 9 is never opened, and its three payload bytes must still be consumed, or "xyz" would
  // be read as the next header. Client streams have odd ids, so a SYN for 4 is an error. The
  // oversized frame announces 262145 bytes, one above the window, and sends none of them: the
  // header alone must end the session.
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    bool session_survives;
  } cases[] = {
      {"data for an unknown stream is dropped", Wire({{0, kTypeData, 0, 9, 3}}, xyz), true},
      {"window update for an unknown stream", Wire({{0, kTypeWindowUpdate, 0, 9, 100}}), true},
      {"repeated SYN", Wire({{0, kTypeWindowUpdate, kFlagSYN, 7, 0}, {0, kTypeWindowUpdate, kFlagSYN, 7, 0}}),
       true},
      {"another version", Wire({{1, kTypeData, 0, 1, 0}}), false},
      {"unknown type", Wire({{0, 9, 0, 1, 0}}), false},
      {"stream id of the server's side", Wire({{0, kTypeWindowUpdate, kFlagSYN, 4, 0}}), false},
      {"data frame above the window", Wire({{0, kTypeData, kFlagSYN, 5, kInitialWindow + 1}}), false},
      {"go away", Wire({{0, kTypeGoAway, 0, 0, 0}}), false},
  };
  for (const Case& c : cases) {
    auto [a, b] = testkit::ConnPair(ex);
    auto server = Server(a, ex);
    ASSERT_TRUE(Await(ex, b->Write(c.wire)));
    // A stream opened after the scripted frames shows whether the session still reads.
    const std::array<uint8_t, 2> ok{'o', 'k'};
    // Id 11 is odd and used by no case, and this SYN arrives on a data frame carrying two bytes.
    // The write result is ignored because a session that has already ended may have closed the
    // connection.
    auto open = Wire({{0, kTypeData, kFlagSYN, 11, 2}}, ok);
    (void)Await(ex, b->Write(open));
    if (c.session_survives) {
      std::optional<ConnPtr> s;
      // A case can leave its own stream in the accept queue, as the repeated SYN does with 7, so
      // earlier streams are skipped until 11 appears.
      for (;;) {
        auto r = Await(ex, server->AcceptStream());
        ASSERT_TRUE(r) << c.name;
        // The cast is unchecked and relies on the session handing out smux::Stream objects.
        if (static_cast<smux::Stream*>(r->get())->ID() == 11) {
          s = *r;
          break;
        }
      }
      auto got = Await(ex, testkit::ReadText(*s, 2));
      EXPECT_EQ(got.value_or("(failed)"), "ok") << c.name;
    } else {
      // Streams queued before the violation may still be accepted. The first failed accept marks
      // the end of the session, so IsClosed is checked only after it.
      for (;;) {
        auto r = Await(ex, server->AcceptStream());
        if (!r) break;
      }
      EXPECT_TRUE(server->IsClosed()) << c.name;
    }
    (void)b->Close();
  }
}

// A ping is answered with its value; a stream reset by the peer fails its reader.
TEST(YamuxSession, PingAndReset) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  auto [a, b] = testkit::ConnPair(ex);
  auto server = Server(a, ex);
  auto ping = Wire({{0, kTypePing, kFlagSYN, 0, 0xdeadbeef}});
  ASSERT_TRUE(Await(ex, b->Write(ping)));
  // Nothing has been sent on this connection before, so the first twelve bytes to arrive are the
  // ping reply.
  std::array<uint8_t, kHeaderSize> reply;
  ASSERT_TRUE(Await(ex, socks5::ReadFull(*b, reply)));
  auto h = DecodeHeader(reply);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, kTypePing);
  EXPECT_EQ(h->flags, kFlagACK);
  EXPECT_EQ(h->length, 0xdeadbeefu);

  // A window update with SYN and increment 0 opens the stream without carrying data.
  auto open = Wire({{0, kTypeWindowUpdate, kFlagSYN, 1, 0}});
  ASSERT_TRUE(Await(ex, b->Write(open)));
  auto s = Await(ex, server->AcceptStream());
  ASSERT_TRUE(s);
  ASSERT_TRUE(Await(ex, socks5::ReadFull(*b, reply)));  // the ACK
  EXPECT_EQ(DecodeHeader(reply)->flags, kFlagACK);
  auto rst = Wire({{0, kTypeWindowUpdate, kFlagRST, 1, 0}});
  ASSERT_TRUE(Await(ex, b->Write(rst)));
  std::array<uint8_t, 4> buf;
  // The reset may arrive before or during this read; the result has to be ErrStreamReset either
  // way.
  auto r = Await(ex, (*s)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStreamReset)) << r.error().Text();
  EXPECT_FALSE(server->IsClosed());
}

// A stream that keeps both sessions alive until it is closed.
class OwnedStream final : public common::net::Conn {
 public:
  // Either session may be null; Streams::Make gives each end just its own.
  OwnedStream(ConnPtr s, std::unique_ptr<Session> a, std::unique_ptr<Session> b)
      : s_(std::move(s)), a_(std::move(a)), b_(std::move(b)) {}
  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    co_return co_await s_->Read(buf);
  }
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    co_return co_await s_->Write(buf);
  }
  common::Result<void> Close() override { return s_->Close(); }
  common::net::Task<common::Result<void>> CloseWrite() override { co_return co_await s_->CloseWrite(); }
  common::net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return s_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override { return s_->SetReadDeadline(t); }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override { return s_->SetWriteDeadline(t); }

 private:
  // Close only forwards to the stream; the sessions are released when this object is destroyed.
  // Members go in reverse order, so that happens before s_ is dropped.
  ConnPtr s_;
  std::unique_ptr<Session> a_, b_;
};

// Both sessions are locals of Make and would be destroyed on return, so each moves into the
// wrapper of its stream. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
struct Streams : testkit::SocketTraits {
  static testkit::StreamPair Make(const boost::asio::any_io_executor& ex) {
    auto [a, b] = testkit::ConnPair(ex);
    auto client = Client(a, ex);
    auto server = Server(b, ex);
    auto opened = Await(ex, client->OpenStream());
    EXPECT_TRUE(opened);
    auto accepted = Await(ex, server->AcceptStream());
    EXPECT_TRUE(accepted);
    auto conn = std::make_shared<OwnedStream>(*opened, std::move(client), nullptr);
    auto peer = std::make_shared<OwnedStream>(*accepted, std::move(server), nullptr);
    return {conn, peer};
  }
};

}  // namespace
}  // namespace transport::yamux

namespace testkit {
using YamuxTypes = ::testing::Types<transport::yamux::Streams>;
INSTANTIATE_TYPED_TEST_SUITE_P(YamuxStream, ConnContract, YamuxTypes);
}  // namespace testkit
