/*
 * Checks smux framing, configuration limits and whole sessions. Frame and configuration tests call
 * their functions directly; session tests run tasks on a pool's executor while the test thread
 * blocks in Await or on futures. The bulk test joins two real sessions, whereas the peer-input and
 * keep-alive tests put one session opposite a raw connection that the test reads or writes itself.
 * StreamsOver feeds the shared ConnContract suite, instantiated at the end for versions 1 and 2.
 */
#include "transport/smux/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/smux/frame.h"
#include "transport/smux/owned_stream.h"
#include "transport/smux/stream.h"
#include "transport/socks5/stream.h"

namespace transport::smux {
namespace {

using common::net::ConnPtr;

// Keep-alive is off so that a test meets no NOP frames it did not ask for. The buffers are small
// enough for bulk data to fill: 1 << 20 is 1 MiB, against 3 MiB per stream in the bulk test.
Config TestConfig(int version) {
  Config c;
  c.Version = version;
  c.KeepAliveDisabled = true;
  c.MaxFrameSize = 4096;
  c.MaxReceiveBuffer = 1 << 20;
  c.MaxStreamBuffer = 65536;
  return c;
}

// Blocks the calling thread on the future, so `ex` must be run by other threads or this never
// returns. An exception thrown out of the task is rethrown here by get().
template <typename T>
T Await(const boost::asio::any_io_executor& ex, common::net::Task<T> t) {
  return boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(t), boost::asio::use_future).get();
}

// A client stream and the server stream it opened, each owning its session.
testkit::StreamPair StreamsOver(ConnPtr a, ConnPtr b, int version, const boost::asio::any_io_executor& ex) {
  auto client = Client(std::move(a), TestConfig(version), ex);
  auto server = Server(std::move(b), TestConfig(version), ex);
  EXPECT_TRUE(client && server);
  auto opened = Await(ex, (*client)->OpenStream());
  EXPECT_TRUE(opened) << opened.error().Text();
  auto accepted = Await(ex, (*server)->AcceptStream());
  EXPECT_TRUE(accepted) << accepted.error().Text();
  return {NewOwnedStream(*opened, std::move(*client)), NewOwnedStream(*accepted, std::move(*server))};
}

template <int V>
struct Streams : testkit::SocketTraits {
  static testkit::StreamPair Make(const boost::asio::any_io_executor& ex) {
    auto [a, b] = testkit::FixedBufferConnPair(ex);
    return StreamsOver(a, b, V, ex);
  }
};

// Pins the wire layout: version, command, 16-bit length, 32-bit stream id, the numbers
// little-endian. Id 0x01020304 thus goes out as 4, 3, 2, 1.
TEST(SmuxFrame, HeaderBytes) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> data = {'a', 'b', 'c'};
  AppendFrame(out, 1, kCmdPSH, 0x01020304, data);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 0, 4, 3, 2, 1, 'a', 'b', 'c'}));
  out.clear();
  // The UPD payload is two 32-bit little-endian numbers, hence length 8: 0x100 becomes 0, 1, 0, 0
  // and 65536 becomes 0, 0, 1, 0.
  AppendUpd(out, 3, 0x100, 65536);
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 4, 8, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
}

TEST(SmuxFrame, ParseHeaderChecksVersionAndCommand) {
  struct Case {
    std::array<uint8_t, 8> raw;
    uint8_t version;
    bool ok;
  } cases[] = {
      {{1, 0, 0, 0, 1, 0, 0, 0}, 1, true},   // SYN
      {{1, 3, 0, 0, 0, 0, 0, 0}, 1, true},   // NOP
      {{2, 2, 0, 0, 1, 0, 0, 0}, 2, true},   // PSH of no data
      {{2, 1, 0, 0, 1, 0, 0, 0}, 1, false},  // another version
      {{1, 4, 8, 0, 1, 0, 0, 0}, 1, false},  // UPD in version 1
      {{2, 4, 8, 0, 1, 0, 0, 0}, 2, true},   // UPD
      {{2, 4, 9, 0, 1, 0, 0, 0}, 2, false},  // UPD of a wrong length
      {{1, 5, 0, 0, 1, 0, 0, 0}, 1, false},  // unknown command
  };
  for (const Case& c : cases) {
    auto h = ParseHeader(c.raw, c.version);
    EXPECT_EQ(h.has_value(), c.ok) << int(c.raw[0]) << " " << int(c.raw[1]) << " " << int(c.raw[2]);
  }
  auto h = ParseHeader(std::array<uint8_t, 8>{1, 2, 0x34, 0x12, 5, 0, 0, 0x80}, 1);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->length, 0x1234);
  EXPECT_EQ(h->sid, 0x80000005u);
}

TEST(SmuxConfig, Verify) {
  // Each row makes at most one change to a default Config, so a rejection points at one rule.
  // Halving the 10 s interval, for instance, gives a 5 s time-out, below the interval.
  struct Case {
    void (*edit)(Config&);
    bool ok;
  } cases[] = {
      {[](Config&) {}, true},
      {[](Config& c) { c.Version = 3; }, false},
      {[](Config& c) { c.MaxFrameSize = 65536; }, false},
      {[](Config& c) { c.MaxFrameSize = 0; }, false},
      {[](Config& c) { c.KeepAliveTimeout = c.KeepAliveInterval / 2; }, false},
      {[](Config& c) { c.MaxStreamBuffer = c.MaxReceiveBuffer + 1; }, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Config c;
    cases[i].edit(c);
    EXPECT_EQ(VerifyConfig(c).has_value(), cases[i].ok) << i;
  }
}

// Bulk data both ways on several streams at once, larger than every buffer, so that the receive
// bucket and (in version 2) the windows hold writers back and release them.
TEST(SmuxSession, ManyStreamsCarryBulkData) {
  for (int version : {1, 2}) {
    testkit::TaskPool pool;
    auto ex = pool.Executor();
    auto [a, b] = testkit::ConnPair(ex);
    auto client = Client(a, TestConfig(version), ex);
    auto server = Server(b, TestConfig(version), ex);
    ASSERT_TRUE(client && server);
    constexpr int kStreams = 4;
    constexpr size_t kSize = 3 << 20;
    std::vector<uint8_t> data(kSize);
    // The i >> 11 term shifts the pattern every 2048 bytes, so swapped or repeated blocks show up:
    // byte 0 is 0, while byte 2048 is 1, as 2048 * 7 is a multiple of 256.
    for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kStreams; ++i) {
      auto c = Await(ex, (*client)->OpenStream());
      ASSERT_TRUE(c);
      auto s = Await(ex, (*server)->AcceptStream());
      ASSERT_TRUE(s);
      // These coroutine lambdas capture nothing: the lambda objects end with the loop pass while
      // their tasks run on, whereas parameters live in the coroutine frame. Only ErrEOF, brought
      // on by drive's CloseWrite, counts as success.
      auto echo = [](ConnPtr s) -> common::net::Task<bool> {
        std::vector<uint8_t> buf(10000);
        for (;;) {
          auto n = co_await s->Read(buf);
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
      // Runs beside drive, because echo stops reading while its writes are held up, so the echoed
      // bytes must be drained during sending. It reads exactly the expected size, as echo never
      // ends its write side.
      auto check = [](ConnPtr c, const std::vector<uint8_t>* d) -> common::net::Task<bool> {
        std::vector<uint8_t> got(d->size());
        auto r = co_await socks5::ReadFull(*c, got);
        co_return r.has_value() && got == *d;
      };
      done.push_back(pool.Spawn(echo(*s)));
      done.push_back(pool.Spawn(drive(*c, &data)));
      done.push_back(pool.Spawn(check(*c, &data)));
    }
    for (auto& f : done) EXPECT_TRUE(f.get()) << "version " << version;
    // CloseWrite ends one direction only, so the streams still count in the client session.
    EXPECT_EQ((*client)->NumStreams(), size_t{kStreams});
  }
}

// Raw frames from a scripted peer: wrong version, unknown command, data for unknown streams.
TEST(SmuxSession, PeerInput) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    bool session_survives;
  } cases[] = {
      {"data for an unknown stream is dropped", {1, 2, 3, 0, 9, 0, 0, 0, 'x', 'y', 'z'}, true},
      {"NOP with a payload", {1, 3, 1, 0, 0, 0, 0, 0, 0}, true},
      {"repeated SYN", {1, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0}, true},
      {"another version", {2, 2, 0, 0, 1, 0, 0, 0}, false},
      {"unknown command", {1, 9, 0, 0, 1, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    auto [a, b] = testkit::ConnPair(ex);
    auto server = Server(a, TestConfig(1), ex);
    ASSERT_TRUE(server);
    ASSERT_TRUE(Await(ex, b->Write(c.wire)));
    // A stream opened after the scripted frames shows whether the session still reads.
    std::vector<uint8_t> open = {1, 0, 0, 0, 11, 0, 0, 0, 1, 2, 2, 0, 11, 0, 0, 0, 'o', 'k'};
    (void)Await(ex, b->Write(open));
    if (c.session_survives) {
      std::optional<ConnPtr> s;
      for (;;) {
        // Streams opened by the scripted frames, such as id 7, may come out first and are passed
        // over until id 11 appears. A session that has ended makes AcceptStream fail, which stops
        // the loop.
        auto r = Await(ex, (*server)->AcceptStream());
        ASSERT_TRUE(r) << c.name;
        if (*r && static_cast<Stream*>(r->get())->ID() == 11) {
          s = *r;
          break;
        }
      }
      auto got = Await(ex, testkit::ReadText(*s, 2));
      EXPECT_EQ(got.value_or("(failed)"), "ok") << c.name;
    } else {
      auto r = Await(ex, (*server)->AcceptStream());
      EXPECT_FALSE(r) << c.name;
      EXPECT_TRUE(testkit::Eventually([&] { return (*server)->IsClosed(); })) << c.name;
    }
    (void)b->Close();
  }
}

// Keep-alive on: NOP frames go out, and a peer that sends nothing at all ends the session with the
// keep-alive time-out.
TEST(SmuxSession, KeepAlive) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  auto [a, b] = testkit::ConnPair(ex);
  Config c = TestConfig(2);
  c.KeepAliveDisabled = false;
  c.KeepAliveInterval = std::chrono::milliseconds(10);
  c.KeepAliveTimeout = std::chrono::milliseconds(30);
  auto client = Client(a, c, ex);
  ASSERT_TRUE(client);
  std::array<uint8_t, kHeaderSize> raw;
  // No stream has been opened, so the first frame the client sends must be a NOP. The test never
  // writes to `b`, which lets the 30 ms time-out run out.
  ASSERT_TRUE(Await(ex, socks5::ReadFull(*b, raw)));
  auto h = ParseHeader(raw, 2);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cmd, kCmdNOP);
  ASSERT_TRUE(testkit::Eventually([&] { return (*client)->IsClosed(); }, std::chrono::seconds(30)));
  // The session keeps the reason it ended: a later open reports the time-out rather than plain
  // ErrSessionClosed.
  auto opened = Await(ex, (*client)->OpenStream());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrTimeoutKeepalive)) << opened.error().Text();
}

}  // namespace
}  // namespace transport::smux

namespace testkit {
using SmuxV1 = transport::smux::Streams<1>;
using SmuxV2 = transport::smux::Streams<2>;
using SmuxTypes = ::testing::Types<SmuxV1, SmuxV2>;
// Runs the shared connection contract once per smux version, on stream pairs from that version's
// Make.
INSTANTIATE_TYPED_TEST_SUITE_P(SmuxStream, ConnContract, SmuxTypes);
}  // namespace testkit
