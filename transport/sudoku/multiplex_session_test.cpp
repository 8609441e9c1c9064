// The multiplexer end to end: an engine client and an engine server over one handshaken session.
#include "transport/sudoku/multiplex_session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/sync/event.h"
#include "test/kit/co_assert.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/kip_stream.h"
#include "transport/sudoku/seed.h"

namespace transport::sudoku {
namespace {

namespace asio = boost::asio;
using common::net::ConnPtr;
using common::net::Task;

// A failed check in a coroutine that returns a count.
#define CO_CHECK_OR_ZERO(cond)                  \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "expected true: " #cond; \
      co_return 0;                              \
    }                                           \
  } while (0)

constexpr int kStreams = 100;
// 1 GiB over the streams, each way; 64 MiB in unoptimized and sanitizer builds, where the codec runs
// some twenty times slower and the volume adds nothing to what they check.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr size_t kTotal = size_t{64} << 20;
#else
constexpr size_t kTotal = size_t{1} << 30;
#endif
// Rounded up so that the streams together carry at least kTotal: 64 MiB over 100 streams gives
// 671089 bytes each, 36 more than kTotal in sum.
constexpr size_t kPerStream = (kTotal + kStreams - 1) / kStreams;
// Differs from the 40000-byte echo buffer and the 65536-byte read buffer, so pieces do not line up
// between the ends. With 671089 bytes per stream there are 13 full writes and a last one of 21089.
constexpr size_t kWriteSize = 50000;

// The first term repeats every 256 bytes, so i >> 11 is added to make a displaced 2048-byte block
// show, and stream * 29 to make a mix-up between streams show. For stream 1, byte 0 is 29 and byte
// 2048 is 30.
uint8_t PatternByte(int stream, size_t i) { return static_cast<uint8_t>(i * 131 + (i >> 11) + stream * 29); }

// Echoes one stream to its end, then closes the write side.
Task<void> Echo(ConnPtr conn) {
  std::vector<uint8_t> buf(40000);
  for (;;) {
    auto n = co_await conn->Read(buf);
    // Any read error ends the loop, the client's half-close included. The CloseWrite below then
    // passes the end on, which is what lets the client's read loop finish.
    if (!n) break;
    auto w = co_await conn->Write(std::span(buf).first(*n));
    if (!w) co_return;
  }
  (void)co_await conn->CloseWrite();
}

// Returns the number of streams accepted, or 0 when a setup step fails. The handshake and the
// session message must be read off the connection before the multiplexer takes it over.
Task<int> Server(ConnPtr raw, ProtocolConfig cfg) {
  auto hs = co_await ServerHandshake(raw, cfg);
  CO_CHECK_OR_ZERO(hs);
  auto session = co_await ReadServerSession(*hs->conn, hs->meta.UserHash);
  CO_CHECK_OR_ZERO(session);
  EXPECT_EQ(session->Type, SessionType::kMux);
  auto mux = co_await AcceptMultiplexServer(hs->conn);
  CO_CHECK_OR_ZERO(mux);
  int accepted = 0;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto a = co_await (*mux)->AcceptTCP();
    // AcceptTCP failing is the normal way out: it happens once the client closes its session.
    if (!a) break;
    // The client awaits each Dial before starting the next, so streams are expected in dial order;
    // the fourth must name stream3.test:1003.
    EXPECT_EQ(a->target, fmt::format("stream{}.test:{}", accepted, 1000 + accepted));
    ++accepted;
    asio::co_spawn(ex, Echo(a->conn), asio::detached);
  }
  co_return accepted;
}

// The offset from counts from the start of the stream, so writer and reader get the same bytes
// however they cut it up.
void FillPattern(int stream, size_t from, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = PatternByte(stream, from + i);
}

// Runs detached beside the reader, so the result flag and the event are shared pointers that both
// sides hold. A failed write clears ok, which ends the loop and skips the half-close, but done is
// still set so that the waiting reader wakes.
Task<void> WritePattern(ConnPtr c, int index, std::shared_ptr<bool> ok,
                        std::shared_ptr<common::sync::Event> done) {
  std::vector<uint8_t> buf(kWriteSize);
  for (size_t off = 0; off < kPerStream && *ok; off += kWriteSize) {
    const auto part = std::span(buf).first(std::min(kWriteSize, kPerStream - off));
    FillPattern(index, off, part);
    auto w = co_await c->Write(part);
    *ok = w.has_value();
  }
  if (*ok) *ok = (co_await c->CloseWrite()).has_value();
  done->Set();
}

// Writes its pattern, half-closes, and checks the echo as it comes, to the end.
Task<bool> OneStream(ConnPtr conn, int index) {
  auto ok = std::make_shared<bool>(true);
  auto wrote = std::make_shared<common::sync::Event>();
  auto ex = co_await asio::this_coro::executor;
  // Writing goes on in the background because the echo returns while the pattern is still being
  // sent; reading only afterwards would leave the whole echo waiting.
  asio::co_spawn(ex, WritePattern(conn, index, ok, wrote), asio::detached);
  std::vector<uint8_t> buf(65536), want(65536);
  size_t got = 0;
  bool intact = true;
  common::Result<size_t> n;
  // The error that ends the loop stays in n, and the check below requires it to be a plain end of
  // stream. Until then got is both the byte count and the pattern offset for the next piece.
  while ((n = co_await conn->Read(buf))) {
    FillPattern(index, got, std::span(want).first(*n));
    intact = intact && std::equal(buf.begin(), buf.begin() + *n, want.begin());
    got += *n;
  }
  EXPECT_TRUE(n.error().Is(common::errors::ErrEOF)) << n.error().Text();
  EXPECT_EQ(got, kPerStream) << index;
  (void)co_await wrote->Wait();
  // The writer may change ok up to its last step, so it is read only after the wait above.
  co_return *ok&& intact&& got == kPerStream;
}

Task<int> Client(ConnPtr raw, ProtocolConfig cfg) {
  auto conn = co_await ClientHandshake(raw, cfg);
  CO_CHECK_OR_ZERO(conn);
  auto client = co_await StartMultiplexClient(*conn);
  CO_CHECK_OR_ZERO(client);
  auto ex = co_await asio::this_coro::executor;
  int intact = 0, done = 0;
  common::sync::Event all_done;
  // Captures would live in the lambda object and not in the coroutine's frame, so everything
  // arrives as a parameter. The counters need no lock because a single thread runs the io_context.
  auto run = [](ConnPtr s, int i, int& intact, int& done, common::sync::Event& all) -> Task<void> {
    const bool ok = co_await OneStream(s, i);
    intact += ok ? 1 : 0;
    if (++done == kStreams) all.Set();
  };
  for (int i = 0; i < kStreams; ++i) {
    const std::string target = fmt::format("stream{}.test:{}", i, 1000 + i);
    const auto bg = common::Context::Background();
    auto s = co_await (*client)->Dial(bg, target);
    CO_CHECK_OR_ZERO(s);
    asio::co_spawn(ex, run(*s, i, intact, done, all_done), asio::detached);
  }
  (void)co_await all_done.Wait();
  (*client)->Close();
  EXPECT_TRUE((*client)->IsClosed());
  const auto bg = common::Context::Background();
  // A well-formed target, so the closed session is the only reason for the refusal.
  const std::string late_target = "x.test:1";
  auto late = co_await (*client)->Dial(bg, late_target);
  CO_CHECK_OR_ZERO(!late);
  EXPECT_EQ(late.error().Text(), "multiplex session is closed");
  co_return intact;
}

// Both ends call this and so agree on key and table. Key has to be set before Table, whose seed is
// derived from it.
ProtocolConfig Config() {
  ProtocolConfig cfg;
  cfg.Key = "mux test key";
  cfg.AEADMethod = "aes-128-gcm";
  cfg.DisableHTTPMask = true;
  cfg.EnablePureDownlink = false;
  cfg.Table = *NewTableWithCustom(ClientAEADSeed(cfg.Key), "prefer_entropy", "");
  return cfg;
}

// 100 streams carry kTotal bytes each way: each half-closed by the client once its bytes are out, echoed whole
// by the server.
TEST(SudokuMultiplex, HundredStreamsEchoIntactOverOneSession) {
  asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  auto server = asio::co_spawn(io, Server(b, Config()), asio::use_future);
  auto client = asio::co_spawn(io, Client(a, Config()), asio::use_future);
  // Drives both ends on this thread and returns when no work is left; the futures then give the
  // counts or rethrow an exception.
  io.run();
  EXPECT_EQ(client.get(), kStreams);
  EXPECT_EQ(server.get(), kStreams);
}

// No server session is needed: each of these dials is refused before a stream is opened.
TEST(SudokuMultiplex, DialRefusesBadTargetsAndADoneContext) {
  asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  testkit::RunTask(io, [&]() -> Task<void> {
    auto client = co_await StartMultiplexClient(a);
    CO_ASSERT_TRUE(client);
    // The peer sees the start message first.
    auto m = co_await ReadKIPMessage(*b);
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, kKIPTypeStartMux);
    struct Case {
      std::string target;
      const char* error;
    };
    // Blanks fail the emptiness check, while the other two reach EncodeAddress: one has no port,
    // the other a port one above the 16-bit maximum of 65535.
    const std::vector<Case> cases = {{"  ", "target address cannot be empty"},
                                     {"no-port", "encode target address failed: "},
                                     {"h.test:65536", "encode target address failed: "}};
    for (const auto& c : cases) {
      const auto bg = common::Context::Background();
      auto d = co_await (*client)->Dial(bg, c.target);
      CO_ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().Text().starts_with(c.error)) << c.target << ": " << d.error().Text();
    }
    auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
    // Cancelled before a dial whose target is valid, so that only the context check can refuse it.
    cancel();
    const std::string target = "h.test:80";
    auto d = co_await (*client)->Dial(ctx, target);
    CO_ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "context canceled");
    (*client)->Close();
  }());
}

}  // namespace
}  // namespace transport::sudoku
