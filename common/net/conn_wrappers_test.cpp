/*
 * Exercises the stream wrappers, the layer-walking helpers, the handshake listener and the
 * headroom helpers against real socket pairs and small fakes. A test typically writes on the peer
 * end, reads through the wrapped end and compares the outcome as text. Coroutines advance while
 * RunTask or an explicit run drives the local io_context, so spawned work may need a further
 * restart and run before its result is read. The context watches are the exception: they close
 * connections from the process-wide runtime, and the sockets must be gone before their io_context
 * is.
 */
#include "common/net/conn_wrappers.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/buf/buffer.h"
#include "common/net/handshake_listener.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "test/kit/fake_conn.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"

namespace common::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::Bytes;
using testkit::RunTask;
using testkit::Str;

std::vector<uint8_t> Vec(std::string_view s) { return {s.begin(), s.end()}; }

// Folds both outcomes into one string, so a test can compare a read's data or its failure with a
// single expectation. The connection is taken by value, which keeps it alive in the coroutine
// frame while the read is suspended.
Task<std::string> ReadOnce(ConnPtr c, size_t n) {
  std::vector<uint8_t> buf(n);
  auto r = co_await c->Read(buf);
  co_return r ? Str(std::span(buf).first(*r)) : "error: " + r.error().Text();
}

TEST(CachedConn, ServesCachedBytesFirst) {
  asio::io_context io;
  auto [peer, inner] = testkit::ConnPair(io);
  auto c = NewCachedConn(inner, Vec("abc"));
  // The wire bytes are already waiting before the first read, so getting "ab" shows that the cache
  // takes priority and not merely that nothing else had arrived.
  ASSERT_TRUE(RunTask(io, peer->Write(Bytes("wire"))));
  EXPECT_FALSE(c->ReaderReplaceable());
  EXPECT_EQ(RunTask(io, ReadOnce(c, 2)), "ab");
  // One byte of "abc" is left and the read has room for eight, yet it returns just "c": a read
  // does not top up the cached rest with wire bytes. Now pos_ equals data_.size() (3 == 3) and the
  // reader becomes replaceable.
  EXPECT_EQ(RunTask(io, ReadOnce(c, 8)), "c");
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_EQ(RunTask(io, ReadOnce(c, 8)), "wire");

  // ReadCached is not part of the Conn interface, hence the cast down to the concrete wrapper.
  auto c2 = std::static_pointer_cast<CachedConn>(NewCachedConn(inner, Vec("xyz")));
  auto held = c2->ReadCached();
  ASSERT_TRUE(held);
  EXPECT_EQ(Str(held->Bytes()), "xyz");
  EXPECT_FALSE(c2->ReadCached());
}

TEST(EarlyConn, CheckRunsOnceAndFailsEveryRead) {
  asio::io_context io;
  auto [peer, inner] = testkit::ConnPair(io);
  int runs = 0;
  // The check suspends for 20 ms, which leaves time for a second reader to arrive while it is
  // pending. The lambda captures runs by reference and is stored in the connection, so runs must
  // outlive the reads.
  auto c = std::static_pointer_cast<EarlyConn>(NewEarlyConn(inner, [&runs]() -> Task<Result<void>> {
    runs++;
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return Fail(Error("bad response"));
  }));
  EXPECT_TRUE(c->ReaderPossiblyReplaceable());
  // The request goes out before the check has run.
  ASSERT_TRUE(RunTask(io, c->Write(Bytes("req"))));
  EXPECT_EQ(RunTask(io, ReadOnce(peer, 8)), "req");
  // Data is ready on the wire, so the errors below show that a failed check withholds bytes that
  // could have been read.
  ASSERT_TRUE(RunTask(io, peer->Write(Bytes("data"))));
  // Two readers meet the pending check; both get its error.
  std::string second;
  // The lambda captures nothing and takes its inputs as parameters, which are copied into the
  // coroutine frame. Captures would live in the temporary closure, which is destroyed at the end
  // of this statement while the coroutine still runs.
  SpawnOn(io, [](ConnPtr c, std::string* out) -> Task<void> { *out = co_await ReadOnce(c, 8); }(c, &second));
  EXPECT_EQ(RunTask(io, ReadOnce(c, 8)), "error: bad response");
  // A stopped io_context returns from run at once until it is restarted. This run lets the spawned
  // reader finish, so second is filled before it is compared.
  io.restart();
  io.run();
  EXPECT_EQ(second, "error: bad response");
  // A read that starts after the check has ended gets the stored error as well, which makes three
  // failed reads for one run of the check.
  EXPECT_EQ(RunTask(io, ReadOnce(c, 8)), "error: bad response");
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(c->Success());
  EXPECT_FALSE(c->ReaderReplaceable());
}

TEST(EarlyConn, SuccessMakesReadsBypassable) {
  asio::io_context io;
  auto [peer, inner] = testkit::ConnPair(io);
  auto c = std::static_pointer_cast<EarlyConn>(
      NewEarlyConn(inner, []() -> Task<Result<void>> { co_return Result<void>{}; }));
  ASSERT_TRUE(RunTask(io, peer->Write(Bytes("ok"))));
  EXPECT_EQ(RunTask(io, ReadOnce(c, 8)), "ok");
  // Both replaceable answers derive from Success, so they flip together: reads may now bypass the
  // wrapper, and there is no later change left to announce.
  EXPECT_TRUE(c->Success());
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_FALSE(c->ReaderPossiblyReplaceable());
}

TEST(RefConn, KeepsOwnerAlive) {
  asio::io_context io;
  auto [peer, inner] = testkit::ConnPair(io);
  auto owner = std::make_shared<int>(5);
  std::weak_ptr<int> watch = owner;
  auto c = NewRefConn(inner, owner);
  // The wrapper now holds the last strong reference; watch observes the owner without extending
  // its life. Dropping the wrapper below must therefore expire it.
  owner.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(c->Upstream(), inner.get());
  c.reset();
  EXPECT_TRUE(watch.expired());
}

// Reads deliver "d" from 10.0.0.1:9.
std::shared_ptr<testkit::FakePacketConn> NewFakePacketConn() {
  auto pc = std::make_shared<testkit::FakePacketConn>();
  pc->datagram = "d";
  pc->from = Socksaddr::Parse("10.0.0.1", 9);
  return pc;
}

TEST(BindPacketConn, StreamOverBoundRemote) {
  asio::io_context io;
  auto pc = NewFakePacketConn();
  auto remote = Addr::Udp(*AddrPort::Parse("192.0.2.1:53"));
  auto c = NewBindPacketConn(pc, remote);
  EXPECT_EQ(c->LocalAddr(), Addr::Udp(AddrPort(IP::V4(0, 0, 0, 0), 0)));
  EXPECT_EQ(c->RemoteAddr(), remote);
  // Bypassing this wrapper would lose the bound remote, which a stream write does not carry
  // itself, so neither direction may be replaced.
  EXPECT_FALSE(c->ReaderReplaceable());
  EXPECT_FALSE(c->WriterReplaceable());
  EXPECT_EQ(RunTask(io, ReadOnce(c, 4)), "d");
  EXPECT_EQ(*RunTask(io, c->Write(Bytes("q"))), 1u);
  EXPECT_EQ(pc->sent_to.String(), "192.0.2.1:53");
}

TEST(CustomAddr, KeepsNameTextAndRaw) {
  auto raw = Addr::Udp(*AddrPort::Parse("192.0.2.7:443"));
  // Neither string has to be an address; they come back unchanged, while the real address travels
  // separately in Raw.
  auto a = NewCustomAddr("tuic", "user-7", raw);
  EXPECT_EQ(a.Network(), "tuic");
  EXPECT_EQ(a.String(), "user-7");
  ASSERT_TRUE(a.Raw());
  EXPECT_EQ(*a.Raw(), raw);
}

TEST(SetupContextForConn, ClosesOnEndAndReportsContextError) {
  asio::io_context io;
  // The watch runs on the process-wide runtime and may drop its connection there after the test's
  // blocks end; the sockets belong to `io`, which must outlive them.
  std::vector<std::weak_ptr<TcpConn>> conns;
  {
    auto [peer, conn] = testkit::ConnPair(io);
    // Weak references let the end of the test observe when the connections are released without
    // prolonging their lives.
    conns.push_back(conn);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto done = SetupContextForConn(ctx, conn);
    cancel();
    auto r = RunTask(io, ReadOnce(conn, 4));  // the step sees the close
    EXPECT_NE(r.find("use of closed network connection"), std::string::npos) << r;
    Error err("read failed");
    // Waits for the close made on the other runtime, then replaces the read's own error with the
    // cancellation that caused it.
    done(&err);
    EXPECT_TRUE(err.Is(errors::ErrCanceled));
  }
  {
    auto [peer, conn] = testkit::ConnPair(io);
    conns.push_back(conn);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
    auto done = SetupContextForConn(ctx, conn);
    // The peer sends nothing, so this read stays pending until the 30 ms timeout closes the
    // connection under it.
    auto r = RunTask(io, ReadOnce(conn, 4));
    EXPECT_TRUE(conn->Closed()) << r;
    Error err("read failed");
    done(&err);
    EXPECT_TRUE(err.Is(errors::ErrDeadlineExceeded)) << err.Text();
    cancel();
  }
  {
    auto [peer, conn] = testkit::ConnPair(io);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto done = SetupContextForConn(ctx, conn);
    Error err("kept");
    // Called while the context is still live: no close has happened, so the error is left as it
    // was and the connection is released from the watch.
    done(&err);
    cancel();  // after done: no effect
    EXPECT_FALSE(conn->Closed());
    EXPECT_EQ(err.Text(), "kept");
    conns.push_back(conn);
  }
  // The watch may still hold a reference for a moment on another thread. Waiting here ensures the
  // sockets are destroyed before io, which is the first local declared and so the last destroyed.
  for (auto& c : conns) EXPECT_TRUE(testkit::Eventually([&] { return c.expired(); }));
}

class LayerConn final : public ForwardingConn {
 public:
  // Fixes the layer's handshake answer, while the inherited Upstream still lets a walk continue to
  // the connection below.
  LayerConn(ConnPtr c, bool need) : ForwardingConn(std::move(c)), need_(need) {}
  bool NeedHandshake() const override { return need_; }
  bool need_;
};

TEST(Layers, NeedHandshakeAndCloseWriteWalkUpstream) {
  asio::io_context io;
  auto [peer, inner] = testkit::ConnPair(io);
  // The buffered layer on top hides the one that needs a handshake, so a true answer can come only
  // from walking upstream.
  auto layered = NewBufferedConn(std::make_shared<LayerConn>(inner, true));
  EXPECT_TRUE(NeedHandshake(layered.get()));
  EXPECT_FALSE(NeedHandshake(NewBufferedConn(inner).get()));
  // The half-close reaches the socket under the wrappers; the other direction stays open.
  RunTask(io, CloseWrite(layered.get()));
  EXPECT_EQ(RunTask(io, ReadOnce(peer, 4)), "error: EOF");
  EXPECT_FALSE(inner->Closed());
  // A chain that cannot half-close is closed.
  auto bound = NewBindPacketConn(NewFakePacketConn(), Addr());
  RunTask(io, CloseWrite(bound.get()));
}

TEST(NewDeadlineConn, WrapsOnlyWhatLacksReliableDeadlines) {
  asio::io_context io;
  auto [peer, tcp] = testkit::ConnPair(io);
  auto wrapped = NewDeadlineConn(tcp);
  // Pointer identity tells the cases apart: a different pointer means a new wrapper, the same one
  // means the argument came back unchanged.
  EXPECT_NE(wrapped.get(), tcp.get());
  EXPECT_EQ(NewDeadlineConn(wrapped).get(), wrapped.get());
  auto [p1, p2] = Pipe();
  EXPECT_EQ(NewDeadlineConn(p1).get(), p1.get());
  auto over_pipe = NewRefConn(p2, nullptr);  // reads bypass it to the pipe
  EXPECT_EQ(NewDeadlineConn(over_pipe).get(), over_pipe.get());
}

TEST(WebSocket, AcceptValueAndMasking) {
  // This key is exactly 24 bytes long, so it is neither cut nor padded.
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Short keys are zero-padded to 24 bytes: same as an explicit padding.
  EXPECT_EQ(GetWebSocketSecAccept("abc"), GetWebSocketSecAccept(std::string("abc") + std::string(21, '\0')));
  const uint32_t key = 0x37fa213d;  // octets 3d 21 fa 37
  // The lengths cover an empty payload, ones shorter than the 4-byte key, exact multiples, and
  // ones with a tail: 131 is 32 full keys plus 3 bytes.
  for (size_t n : {0, 1, 3, 4, 7, 8, 131}) {
    std::vector<uint8_t> p(n), want(n);
    for (size_t i = 0; i < n; i++) p[i] = want[i] = static_cast<uint8_t>(i * 13 + 1);
    // Builds the expected bytes straight from the definition: i = 5 gives 5 mod 4 = 1, a shift of
    // 8 and the mask byte 0x21.
    for (size_t i = 0; i < n; i++) want[i] ^= static_cast<uint8_t>(key >> (8 * (i % 4)));
    MaskWebSocket(key, p);
    EXPECT_EQ(p, want) << n;
    // XOR with the same key undoes itself, so a second pass must restore the payload.
    MaskWebSocket(key, p);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(p[i], static_cast<uint8_t>(i * 13 + 1));
  }
  // RFC 6455 5.7: "Hello" masked with 37 fa 21 3d.
  std::vector<uint8_t> hello = Vec("Hello");
  // The octets are given in wire order, and the mask takes the least significant byte first, so
  // they are packed in reverse. 'H' gives 0x48 ^ 0x37 = 0x7f, and the fifth byte wraps to the
  // first octet: 0x6f ^ 0x37 = 0x58.
  MaskWebSocket(0x3d21fa37, hello);
  EXPECT_EQ(hello, (std::vector<uint8_t>{0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

// Hands out the connections pushed into it; Close makes Accept fail with its own error.
class FakeListener final : public Listener {
 public:
  // Room for 16 lets Push succeed with nobody receiving yet; try_send does not wait, and the tests
  // push at most three connections ahead.
  explicit FakeListener(asio::io_context& io) : ch_(io, 16) {}
  Task<Result<ConnPtr>> Accept() override {
    // Receives the channel's error as a value instead of an exception, so a closed channel can be
    // turned into the listener's own sentinel.
    auto [ec, c] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(kAcceptClosed);
    co_return c;
  }
  Result<void> Close() override {
    ch_.close();
    return {};
  }
  Addr ListenAddr() const override { return Addr::Tcp(*AddrPort::Parse("127.0.0.1:1")); }
  void Push(ConnPtr c) { ch_.try_send(boost::system::error_code{}, std::move(c)); }
  static inline const Error kAcceptClosed = Error::Sentinel("fake listener closed");

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, ConnPtr)> ch_;
};

TEST(HandshakeListener, ClosedBeforeAcceptFailsAtOnce) {
  asio::io_context io;
  auto inner = std::make_shared<FakeListener>(io);
  auto l = NewHandleContextListener(Context::Background(), inner,
                                    [](Context, ConnPtr c) -> Task<Result<ConnPtr>> { co_return c; });
  ASSERT_TRUE(l->Close());
  auto r = RunTask(io, l->Accept());
  ASSERT_FALSE(r);
  // Closed before any Accept, the outer listener answers with its own ErrClosed. Once accepting
  // has begun, the tests below expect the inner listener's error instead.
  EXPECT_TRUE(r.error().Is(errors::ErrClosed));
}

TEST(HandshakeListener, HandsOutOnlyHandshakenConnections) {
  asio::io_context io;
  auto inner = std::make_shared<FakeListener>(io);
  auto [p1, bad] = testkit::ConnPair(io);
  auto [p2, good] = testkit::ConnPair(io);
  auto [p3, boom] = testkit::ConnPair(io);
  // The panic handler holds a reference to this vector, so it is declared before the listener and
  // outlives it.
  std::vector<std::string> panics;
  auto l = NewHandleContextListener(
      Context::Background(), inner,
      [bad = bad, boom = boom](Context, ConnPtr c) -> Task<Result<ConnPtr>> {
        // The handler tells connections apart by identity to cover three outcomes: a returned
        // failure, an exception and a success.
        if (c == bad) co_return Fail(Error("handshake failed"));
        if (c == boom) throw std::runtime_error("boom");
        co_return c;
      },
      [&panics](const std::string& what) { panics.push_back(what); });
  EXPECT_EQ(l->ListenAddr().String(), "127.0.0.1:1");
  // The two failing connections go in ahead of the good one, so a successful Accept shows that
  // neither failure ends the accept loop nor reaches the caller.
  inner->Push(bad);
  inner->Push(boom);
  inner->Push(good);
  auto r = RunTask(io, l->Accept());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->get(), good.get());
  // The handler closes nothing itself; closing a connection whose handshake failed or threw falls
  // to the listener.
  EXPECT_TRUE(bad->Closed());
  EXPECT_TRUE(boom->Closed());
  EXPECT_EQ(panics, (std::vector<std::string>{"boom"}));
  ASSERT_TRUE(l->Close());
  auto after = RunTask(io, l->Accept());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(FakeListener::kAcceptClosed));
}

TEST(HandshakeListener, CloseClosesConnectionsNobodyTook) {
  asio::io_context io;
  auto inner = std::make_shared<FakeListener>(io);
  auto [p1, first] = testkit::ConnPair(io);
  auto [p2, second] = testkit::ConnPair(io);
  auto l = NewHandleContextListener(Context::Background(), inner,
                                    [](Context, ConnPtr c) -> Task<Result<ConnPtr>> { co_return c; });
  inner->Push(first);
  ASSERT_TRUE(RunTask(io, l->Accept()));
  // Handshaken and offered, but never accepted.
  inner->Push(second);
  io.restart();
  // Runs what is ready without blocking, so the second connection can pass its handshake and then
  // wait with no Accept to take it.
  io.poll();
  EXPECT_FALSE(second->Closed());
  ASSERT_TRUE(l->Close());
  io.restart();
  io.run_for(std::chrono::seconds(10));  // returns early once nothing is left parked
  EXPECT_TRUE(second->Closed());
  // This one was already handed out and belongs to the caller, so closing the listener must leave
  // it open.
  EXPECT_FALSE(first->Closed());
  auto after = RunTask(io, l->Accept());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(FakeListener::kAcceptClosed));
}

}  // namespace
}  // namespace common::net

namespace common::net {
namespace {

// A layer with room of its own over another, recording the buffers that reach it.
class RoomLayer final : public testkit::FakeConn {
 public:
  // The layer below is held by a plain pointer, so it must outlive this one; the test declares its
  // layers from the bottom up.
  RoomLayer(size_t front, size_t rear, Conn* below) : front_(front), rear_(rear), below_(below) {}
  size_t FrontHeadroom() const override { return front_; }
  size_t RearHeadroom() const override { return rear_; }
  Conn* Upstream() override { return below_; }
  Task<Result<void>> WriteBuffer(buf::Buffer& b) override {
    seen_start = b.Start();
    // Subtracting the space a writer may still fill leaves the room reserved behind it for lower
    // layers.
    seen_rear = b.RearRoom() - b.FreeLen();
    seen_data = b.Bytes().data();
    // The bytes are copied because the buffer may be gone when the test looks; seen_data is kept
    // merely to compare addresses.
    seen.assign(b.Bytes().begin(), b.Bytes().end());
    co_return Result<void>{};
  }
  size_t seen_start = 0, seen_rear = 0;
  const uint8_t* seen_data = nullptr;
  std::vector<uint8_t> seen;

 private:
  size_t front_, rear_;
  Conn* below_;
};

TEST(Headroom, SummedOverTheLayersAndGivenToEveryWrittenBuffer) {
  boost::asio::io_context io;
  testkit::FakeConn socket;
  RoomLayer websocket(14, 0, &socket);
  RoomLayer padded(21, 1400, &websocket);
  // 21 + 14 + 0 = 35 in front and 1400 + 0 + 0 behind: each layer adds its own need to that of the
  // layers below.
  EXPECT_EQ(FrontHeadroomOf(padded), 35u);
  EXPECT_EQ(RearHeadroomOf(padded), 1400u);
  EXPECT_EQ(FrontHeadroomOf(socket), 0u);

  // A buffer made for the stream goes down as it is.
  auto b = NewBufferFor(padded, 100);
  EXPECT_EQ(b.Start(), 35u);
  EXPECT_EQ(b.FreeLen(), 100u);
  b.Write(std::vector<uint8_t>(100, 7));
  const uint8_t* data = b.Bytes().data();
  ASSERT_TRUE(RunTask(io, WriteBufferTo(padded, b)));
  // An equal address proves that the write passed the same memory on; a copy would also have
  // matched byte for byte.
  EXPECT_EQ(padded.seen_data, data);

  // One without the room is copied into a buffer that has it, bytes unchanged.
  auto bare = buf::Buffer::New(3);
  bare.Write(std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(RunTask(io, WriteBufferTo(padded, bare)));
  EXPECT_EQ(padded.seen, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(padded.seen_start, 35u);
  // A lower bound, since the replacement buffer may have more room behind than was asked for,
  // while its start is exact.
  EXPECT_GE(padded.seen_rear, 1400u);
}

}  // namespace
}  // namespace common::net
