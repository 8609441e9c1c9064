// The TLS stream, engine client against engine server over loopback TCP: the stream contract, a
// large transfer with KeyUpdates in both directions, a peer that stops inside a record, and the
// takeover of buffered bytes.
#include "lib/tls/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <optional>

#include "lib/tls/tls_testutil.h"
#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"

namespace lib::tls {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

// The function-local static is built on the first call and kept, so all tests in the process use
// one certificate and key instead of generating a new pair each time.
const std::shared_ptr<const Credential>& ServerCert() {
  static const auto cert = testutil::MakeCert().credential;
  return cert;
}

// Makes `a` the client end and `b` the server end. No handshake runs here: a test either calls
// Handshake itself or lets the first read or write run it.
std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> Wrap(ConnPtr a, ConnPtr b) {
  ClientConfig cc;
  cc.server_name = "localhost";
  // The server's certificate is self-signed, so no root vouches for it; this verifier takes any
  // chain that is not empty.
  cc.verify_certificate = testutil::AcceptAny();
  ServerConfig sc;
  sc.certificate = ServerCert();
  return {*Stream::Client(std::move(a), cc), *Stream::Server(std::move(b), sc)};
}

// Sends `total` bytes whose values depend only on their offset in the stream, so ReadAll can check
// them however the reads are cut. The value is offset * 7 modulo 256: offsets 0, 1, 2 give 0, 7,
// 14 and offset 37 gives 259 - 256 = 3. As 7 is odd, the pattern repeats only after 256 bytes.
Task<Result<void>> WriteAll(std::shared_ptr<Stream> s, size_t total, size_t chunk, bool key_updates) {
  std::vector<uint8_t> buf(chunk);
  size_t sent = 0;
  int round = 0;
  while (sent < total) {
    // The last chunk may be short. 24 MiB is 25165824 bytes, so chunks of 100000 make 251 full
    // writes and one of 65824.
    const size_t n = std::min(chunk, total - sent);
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>((sent + i) * 7);
    auto w = co_await s->Write(std::span<const uint8_t>(buf).first(n));
    if (!w) co_return common::Fail(w.error());
    sent += n;
    // A KeyUpdate follows each 16th write: 252 writes give 15 of them. It is sent from the writing
    // coroutine, between writes, so the stream still has a single writer.
    if (key_updates && ++round % 16 == 0) {
      auto k = co_await s->KeyUpdate(/*request_peer=*/true);
      if (!k) co_return k;
    }
  }
  // The close_notify is what ends the peer's ReadAll; without it that loop would go on waiting for
  // data.
  co_return co_await s->CloseWrite();
}

// Reads to the end of the stream and returns the number of bytes. Only ErrEOF counts as a proper
// end; every other error, a truncated stream included, fails the task.
Task<Result<size_t>> ReadAll(std::shared_ptr<Stream> s) {
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) {
      if (n.error().Is(common::errors::ErrEOF)) co_return got;
      co_return common::Fail(n.error());
    }
    // `got + i` is the offset within the whole stream, matching WriteAll's `sent + i`, so chunk
    // and read sizes need not agree.
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != static_cast<uint8_t>((got + i) * 7)) co_return common::Fail("corrupt byte");
    }
    got += *n;
  }
}

// Each stream has one reader and one writer at once, the most its contract allows. Nobody calls
// Handshake, so on each side the reader and the writer also meet in the implicit one.
TEST(StreamTest, LargeTransferWithKeyUpdatesBothWays) {
  testkit::TaskPool pool(2);
  auto [a, b] = testkit::ConnPair(pool.Executor());
  auto [client, server] = Wrap(a, b);
  constexpr size_t kTotal = 24 << 20;
  // All four tasks are started before any result is awaited: a writer can fill the socket buffers
  // and then finishes only if the other side is reading.
  auto c_write = pool.Spawn(WriteAll(client, kTotal, 100000, true));
  auto s_write = pool.Spawn(WriteAll(server, kTotal, 70000, true));
  auto c_read = pool.Spawn(ReadAll(client));
  auto s_read = pool.Spawn(ReadAll(server));
  auto cw = c_write.get();
  auto sw = s_write.get();
  ASSERT_TRUE(cw) << cw.error().Text();
  ASSERT_TRUE(sw) << sw.error().Text();
  auto cr = c_read.get();
  auto sr = s_read.get();
  ASSERT_TRUE(cr) << cr.error().Text();
  ASSERT_TRUE(sr) << sr.error().Text();
  EXPECT_EQ(*cr, kTotal);
  EXPECT_EQ(*sr, kTotal);
}

// The server side runs as a bare session so the test can cut its output anywhere.
Task<Result<void>> HalfRecordServer(ConnPtr b) {
  // Drives the session by hand: bytes from the socket go in through Feed, Advance processes them,
  // and TakeOutput yields what must be sent back.
  ServerConfig sc;
  sc.certificate = ServerCert();
  auto ses = *Session::NewServer(sc);
  std::vector<uint8_t> buf(32768);
  while (!ses->HandshakeDone()) {
    auto n = co_await b->Read(buf);
    if (!n) co_return common::Fail(n.error());
    ses->Feed(std::span<const uint8_t>(buf).first(*n));
    if (auto a = ses->Advance(); !a) co_return a;
    auto out = ses->TakeOutput();
    // The output is sent before the loop condition is tested again, so the flight that completes
    // the handshake is still written.
    if (!out.empty()) {
      auto w = co_await b->Write(out);
      if (!w) co_return common::Fail(w.error());
    }
  }
  const std::string text(1000, 'x');
  // Write only puts the sealed record into the session's output; nothing reaches the socket until
  // the test sends it. With 22 bytes of overhead the record is 1022 bytes, and the cut leaves 511.
  if (auto w = ses->Write(testkit::Bytes(text)); !w) co_return w;
  auto out = ses->TakeOutput();
  out.resize(out.size() / 2);  // half a record, then the end
  auto w = co_await b->Write(out);
  if (!w) co_return common::Fail(w.error());
  // Ends the TCP direction without a close_notify, so the client meets the end of the inner stream
  // while its record is incomplete.
  co_return co_await b->CloseWrite();
}

// The first read also runs the handshake. Afterwards it must report ErrUnexpectedEOF and not
// ErrEOF, since otherwise a cut stream would look like a complete one.
Task<Result<void>> ReadExpectingTruncation(std::shared_ptr<Stream> client) {
  std::vector<uint8_t> buf(4096);
  auto n = co_await client->Read(buf);
  if (n) co_return common::Fail("read succeeded");
  if (!n.error().Is(common::errors::ErrUnexpectedEOF)) co_return common::Fail(n.error());
  co_return Result<void>{};
}

TEST(StreamTest, PeerStoppingInsideARecordIsUnexpectedEof) {
  testkit::TaskPool pool(2);
  auto [a, b] = testkit::ConnPair(pool.Executor());
  ClientConfig cc;
  cc.verify_certificate = testutil::AcceptAny();
  auto client = *Stream::Client(a, cc);
  // The server must already be running, because the client's read cannot get past the handshake
  // without its answers. Its own result is checked last, so that an error there is not hidden.
  auto server = pool.Spawn(HalfRecordServer(b));
  auto r = pool.Run(ReadExpectingTruncation(client));
  ASSERT_TRUE(r) << r.error().Text();
  auto s = server.get();
  ASSERT_TRUE(s) << s.error().Text();
}

Task<Result<void>> WriteBurst(std::shared_ptr<Stream> server) {
  auto h = co_await server->Handshake();
  if (!h) co_return h;
  // Two records and then plain bytes after them, all sent before the client reads.
  auto w1 = co_await server->Write(testkit::Bytes("first record"));
  auto w2 = co_await server->Write(testkit::Bytes("second"));
  // Goes straight to the TCP connection, past the TLS layer. It is issued after both TLS writes
  // have returned, so these bytes follow the two records on the wire.
  auto w3 = co_await server->NetConn()->Write(testkit::Bytes("RAW"));
  if (!w1 || !w2 || !w3) co_return common::Fail("write");
  co_return Result<void>{};
}

Task<Result<void>> TakeOver(std::shared_ptr<Stream> client) {
  // One read of the inner stream takes every byte.
  std::vector<uint8_t> buf(5);
  // The buffer is shorter than the 12-byte record. The read opens the whole record, returns 5
  // bytes and leaves the other 7, " record", as pending plaintext.
  auto n = co_await client->Read(buf);
  if (!n) co_return common::Fail(n.error());
  EXPECT_EQ(testkit::Str(std::span<const uint8_t>(buf).first(*n)), "first");
  EXPECT_EQ(testkit::Str(client->TakePendingPlaintext()), " record");
  // The second record is not opened yet: it is raw, and the plain bytes follow it.
  auto raw = client->TakeUnreadRaw();
  // The least size is 31: a 5-byte record header, the 6 bytes of "second", 17 for the inner
  // content type and the tag, and 3 plain bytes. It also guards the index and the substr below.
  if (raw.size() < 5 + 6 + 17 + 3u) co_return common::Fail(fmt::format("raw bytes missing: {}", raw.size()));
  // 0x17 is the record type of application data, so the raw bytes start exactly at a record
  // header.
  EXPECT_EQ(raw[0], 0x17);
  EXPECT_EQ(testkit::Str(raw).substr(raw.size() - 3), "RAW");
  EXPECT_EQ(client->UnreadRawSize(), 0u);
  co_return Result<void>{};
}

TEST(StreamTest, TakeoverHandsOverPlaintextAndRawBytes) {
  testkit::TaskPool pool(2);
  auto [a, b] = testkit::ConnPair(pool.Executor());
  auto [client, server] = Wrap(a, b);
  // The client's handshake runs beside the server's, as neither can finish alone.
  auto hs = pool.Spawn(client->Handshake());
  auto w = pool.Run(WriteBurst(server));
  ASSERT_TRUE(w) << w.error().Text();
  // Waits until the client has finished its handshake reads, so that the polling below does not
  // compete with them for bytes in the socket.
  ASSERT_TRUE(hs.get());
  // Every byte is in the client's socket before it reads: 34 and 28 bytes of records, 3 plain.
  auto& sock = std::static_pointer_cast<common::net::TcpConn>(a)->Socket();
  ASSERT_TRUE(testkit::Eventually([&] { return sock.available() >= 65; }));
  auto r = pool.Run(TakeOver(client));
  ASSERT_TRUE(r) << r.error().Text();
}

// Both stores at once, never while a read of the inner stream is pending; no reads afterwards.
Task<Result<void>> TakeOverBetweenReads(std::shared_ptr<Stream> client, std::shared_ptr<Stream> server) {
  auto ex = co_await asio::this_coro::executor;
  auto hs = co_await server->Handshake();
  if (!hs) co_return hs;
  // The optional doubles as a completion flag: it stays empty while the spawned read is pending.
  std::optional<Result<size_t>> got;
  std::vector<uint8_t> buf(64);
  asio::co_spawn(
      ex, [&]() -> Task<void> { got = co_await client->Read(buf); }, asio::detached);
  // Goes through the executor's queue once, which lets the spawned read start and wait on the
  // inner stream before the takeover is tried.
  co_await asio::post(ex, asio::use_awaitable);
  // The refusal must leave the stream usable: the same pending read goes on to deliver "one".
  auto refused = client->TakeReadAhead();
  EXPECT_TRUE(!refused && refused.error().Is(ErrTakeoverDuringRead));
  auto w1 = co_await server->Write(testkit::Bytes("one"));
  auto w2 = co_await server->NetConn()->Write(testkit::Bytes("RAW"));
  if (!w1 || !w2) co_return common::Fail("write");
  while (!got) co_await asio::post(ex, asio::use_awaitable);
  if (!*got) co_return common::Fail(got->error());
  EXPECT_EQ(testkit::Str(std::span<const uint8_t>(buf).first(**got)), "one");
  auto taken = client->TakeReadAhead();
  if (!taken) co_return common::Fail(taken.error());
  EXPECT_TRUE(taken->plaintext.empty());
  std::string raw = testkit::Str(taken->raw);
  // Timing decides where the plain bytes are. They may have arrived in the same inner read as the
  // record and be in `taken->raw`, or still wait in the socket; the loop joins both cases.
  while (raw.size() < 3) {
    auto n = co_await client->NetConn()->Read(buf);
    if (!n) co_return common::Fail(n.error());
    raw += testkit::Str(std::span<const uint8_t>(buf).first(*n));
  }
  EXPECT_EQ(raw, "RAW");
  auto after = co_await client->Read(buf);
  EXPECT_TRUE(!after && after.error().Is(ErrReadTakenOver));
  co_return Result<void>{};
}

TEST(StreamTest, TakeReadAheadOnlyBetweenReads) {
  asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  auto [client, server] = Wrap(a, b);
  // The client's handshake needs a coroutine of its own, since the server's waits for its
  // messages. The future is read only after the loop has run, because the loop completes it.
  auto hs = asio::co_spawn(io, client->Handshake(), asio::use_future);
  auto r = testkit::RunTask(io, TakeOverBetweenReads(client, server));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(hs.get());
}

Task<Result<void>> HandshakeWithSilentServer() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port. The constructor already listens, so Dial can connect
  // before async_accept is called.
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  auto tcp = co_await testutil::Dial(acceptor.local_endpoint().port());
  if (!tcp) co_return common::Fail(tcp.error());
  // Kept in scope but never read or written: if it were closed, the client would see the
  // connection end instead of running into its deadline.
  auto silent = co_await acceptor.async_accept(asio::use_awaitable);
  ClientConfig cc;
  cc.verify_certificate = testutil::AcceptAny();
  auto client = *Stream::Client(*tcp, cc);
  auto [ctx, cancel] =
      common::Context::WithTimeout(common::Context::Background(), std::chrono::milliseconds(200));
  auto r = co_await client->Handshake(ctx);
  cancel();
  if (r) co_return common::Fail("handshake succeeded");
  // The deadline closes the inner stream, yet the caller must get the context's error and not that
  // of the closed connection.
  if (!r.error().Is(common::errors::ErrDeadlineExceeded)) co_return common::Fail(r.error());
  // The stream stays failed.
  std::vector<uint8_t> buf(10);
  // This read shares the failed handshake's outcome instead of trying a new one.
  auto n = co_await client->Read(buf);
  if (n) co_return common::Fail("read succeeded");
  co_return Result<void>{};
}

TEST(StreamTest, HandshakeEndsWithItsContext) {
  auto r = testkit::RunCo(HandshakeWithSilentServer);
  ASSERT_TRUE(r) << r.error().Text();
}

}  // namespace
}  // namespace lib::tls

namespace testkit {
namespace {

// Lets the shared connection contract run over TLS: each TCP pair it is given comes back as a
// client and a server stream.
struct OverEngineTls {
  static StreamPair Pair(common::net::ConnPtr a, common::net::ConnPtr b) {
    auto [c, s] = lib::tls::Wrap(std::move(a), std::move(b));
    return {c, s};
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(LibTls, ConnContract, ::testing::Types<OverTcpPair<OverEngineTls>>);

}  // namespace
}  // namespace testkit
