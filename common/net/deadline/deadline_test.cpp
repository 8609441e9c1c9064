#include "common/net/deadline/deadline.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/net/conn_wrappers.h"
#include "common/net/pipe.h"
#include "common/net/udp_conn.h"
#include "common/sync/event.h"
#include "test/kit/conn_contract.h"
#include "test/kit/fake_conn.h"
#include "test/kit/run.h"

namespace common::net::deadline {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;
using testkit::ReadText;
using testkit::TaskPool;
using testkit::WriteText;

Deadline In(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

// Forwards to a pipe end and records what reaches it.
class Probe final : public Conn {
 public:
  explicit Probe(ConnPtr inner) : inner_(std::move(inner)) {}
  std::atomic<int> reads{0};
  std::atomic<int> read_deadlines{0};
  std::atomic<int> deadlines{0};

  Task<Result<size_t>> Read(std::span<uint8_t> p) override {
    reads++;
    return inner_->Read(p);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override {
    deadlines++;
    return inner_->SetDeadline(t);
  }
  Result<void> SetReadDeadline(Deadline t) override {
    read_deadlines++;
    return inner_->SetReadDeadline(t);
  }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }

 private:
  ConnPtr inner_;
};

struct Fixture {
  TaskPool pool;
  ConnPtr peer;
  std::shared_ptr<Probe> probe;
  ConnPtr conn;
  Fixture() {
    auto [a, b] = Pipe();
    peer = b;
    probe = std::make_shared<Probe>(a);
    conn = NewConn(probe);
  }
};

TEST(PipeDeadlineTest, SetFiresReplacesAndClears) {
  PipeDeadline d;
  EXPECT_FALSE(d.Passed());
  d.Set(In(-1s));  // a time in the past sets the signal at once
  auto fired = d.Wait();
  EXPECT_TRUE(d.Passed());
  d.Set({});  // later waiters get a fresh, unset signal; the fired one stays set
  EXPECT_FALSE(d.Passed());
  EXPECT_NE(d.Wait(), fired);
  EXPECT_TRUE(PipeDeadline().Passed() == false);

  auto armed = d.Wait();
  d.Set(In(1h));
  d.Set(In(2h));  // an unset signal is re-armed in place
  EXPECT_EQ(d.Wait(), armed);
}

TEST(DeadlineConnTest, WithoutDeadlineReadsDirectly) {
  Fixture f;
  auto w = f.pool.Spawn(WriteText(f.peer, "direct"));
  EXPECT_EQ(*f.pool.Run(ReadText(f.conn, 16)), "direct");
  EXPECT_TRUE(w.get().has_value());
  EXPECT_TRUE(f.conn->ReaderReplaceable());
  EXPECT_EQ(f.conn->Upstream(), f.probe.get());
  EXPECT_TRUE(IsConn(f.conn.get()));
  EXPECT_FALSE(IsConn(f.probe.get()));
}

TEST(DeadlineConnTest, TimedOutReadLosesNoDataAndStoredChunksAreServedInPieces) {
  Fixture f;
  ASSERT_TRUE(f.conn->SetReadDeadline(In(30ms)).has_value());
  auto r = f.pool.Run(ReadText(f.conn, 100));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::ErrTimeout));
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_EQ(r.error().Text(), "i/o timeout");
  EXPECT_EQ(f.probe->read_deadlines.load(), 0);  // the wrapped connection's own deadline is left alone

  // The pending read is still there: it takes what the peer writes now.
  std::string chunk(100, 'x');
  for (int i = 0; i < 100; ++i) chunk[i] = static_cast<char>('a' + i % 26);
  EXPECT_TRUE(f.pool.Run(WriteText(f.peer, chunk)).has_value());
  EXPECT_FALSE(f.conn->ReaderReplaceable());

  ASSERT_TRUE(f.conn->SetReadDeadline(In(1h)).has_value());
  std::string got;
  for (size_t want : {30, 30, 30, 10}) {
    auto piece = f.pool.Run(ReadText(f.conn, 30));
    ASSERT_TRUE(piece.has_value());
    EXPECT_EQ(piece->size(), want);
    got += *piece;
  }
  EXPECT_EQ(got, chunk);
  EXPECT_EQ(f.probe->reads.load(), 1);  // nothing was read twice

  ASSERT_TRUE(f.conn->SetReadDeadline({}).has_value());
  EXPECT_TRUE(f.conn->ReaderReplaceable());  // idle again
  auto w = f.pool.Spawn(WriteText(f.peer, "next"));
  EXPECT_EQ(*f.pool.Run(ReadText(f.conn, 16)), "next");
  EXPECT_TRUE(w.get().has_value());
}

TEST(DeadlineConnTest, ReadBufferAppendsStoredDataAfterATimeOut) {
  Fixture f;
  ASSERT_TRUE(f.conn->SetReadDeadline(In(30ms)).has_value());
  buf::Buffer b = buf::Buffer::New(64);
  b.Resize(4, 0);
  EXPECT_TRUE(f.pool.Run(f.conn->ReadBuffer(b)).error().Timeout());
  EXPECT_TRUE(f.pool.Run(WriteText(f.peer, "buffered")).has_value());
  ASSERT_TRUE(f.conn->SetReadDeadline({}).has_value());
  ASSERT_TRUE(f.pool.Run(f.conn->ReadBuffer(b)).has_value());
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "buffered");
  EXPECT_EQ(b.Start(), 4u);
  // Idle again: the next buffer read goes to the wrapped connection directly.
  auto w = f.pool.Spawn(WriteText(f.peer, "!"));
  ASSERT_TRUE(f.pool.Run(f.conn->ReadBuffer(b)).has_value());
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "buffered!");
  EXPECT_TRUE(w.get().has_value());
}

TEST(DeadlineConnTest, DeadlineMovedWhileAReadWaits) {
  Fixture f;
  // Earlier: the waiting read times out.
  ASSERT_TRUE(f.conn->SetReadDeadline(In(1h)).has_value());
  auto early = f.pool.Spawn(ReadText(f.conn, 8));
  ASSERT_TRUE(f.conn->SetReadDeadline(In(30ms)).has_value());
  auto e = early.get();
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Timeout());

  // Later: the waiting read outlives the first deadline and gets the data of the pending read.
  ASSERT_TRUE(f.conn->SetReadDeadline(In(300ms)).has_value());
  auto late = f.pool.Spawn(ReadText(f.conn, 8));
  ASSERT_TRUE(f.conn->SetReadDeadline(In(1h)).has_value());
  EXPECT_EQ(late.wait_for(500ms), std::future_status::timeout);
  EXPECT_TRUE(f.pool.Run(WriteText(f.peer, "late")).has_value());
  EXPECT_EQ(*late.get(), "late");

  // A deadline in the past fails at once.
  ASSERT_TRUE(f.conn->SetReadDeadline(In(-1s)).has_value());
  EXPECT_TRUE(f.pool.Run(ReadText(f.conn, 8)).error().Timeout());
}

TEST(DeadlineConnTest, DeadlineSetDuringADirectReadSwitchesToPassThrough) {
  Fixture f;
  auto direct = f.pool.Spawn(ReadText(f.conn, 8));
  ASSERT_TRUE(Eventually([&] { return f.probe->reads.load() == 1; }));
  ASSERT_TRUE(f.conn->SetReadDeadline(In(30ms)).has_value());
  EXPECT_EQ(f.probe->read_deadlines.load(), 1);  // set on the wrapped connection
  auto r = direct.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "read pipe: i/o timeout");  // the pipe's own deadline fired
  ASSERT_TRUE(f.conn->SetReadDeadline({}).has_value());
  EXPECT_EQ(f.probe->read_deadlines.load(), 2);  // for good
}

TEST(DeadlineConnTest, SetDeadlineGoesToTheWrappedConnection) {
  Fixture f;
  ASSERT_TRUE(f.conn->SetDeadline(In(1h)).has_value());
  EXPECT_EQ(f.probe->deadlines.load(), 1);
  EXPECT_TRUE(f.conn->ReaderReplaceable());  // the wrapper's own read deadline is not armed
}

TEST(DeadlineConnTest, CloseEndsThePendingRead) {
  Fixture f;
  ASSERT_TRUE(f.conn->SetReadDeadline(In(1h)).has_value());
  auto r = f.pool.Spawn(ReadText(f.conn, 8));
  ASSERT_TRUE(Eventually([&] { return f.probe->reads.load() == 1; }));
  std::thread([&] { (void)f.conn->Close(); }).join();
  EXPECT_TRUE(r.get().error().Is(errors::ErrClosedPipe));
}

// Forwards to a pipe end but drops read deadlines while `drops` is set, as a fast-open connection
// does before its connect.
class DeadlineDropper final : public Conn {
 public:
  explicit DeadlineDropper(ConnPtr inner) : inner_(std::move(inner)) {}
  std::atomic<bool> drops{true};
  std::atomic<int> reads{0};

  Task<Result<size_t>> Read(std::span<uint8_t> p) override {
    reads++;
    return inner_->Read(p);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return drops ? Result<void>{} : inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override {
    return drops ? Result<void>{} : inner_->SetReadDeadline(t);
  }
  Result<void> SetWriteDeadline(Deadline t) override {
    return drops ? Result<void>{} : inner_->SetWriteDeadline(t);
  }
  bool NeedAdditionalReadDeadline() const override { return drops; }

 private:
  ConnPtr inner_;
};

TEST(DeadlineConnTest, EnforcesTheDeadlinesTheWrappedConnectionDrops) {
  TaskPool pool;
  auto [end, peer] = Pipe();
  auto dropper = std::make_shared<DeadlineDropper>(end);
  // Reached through a layer that reads may bypass, as in a real stack.
  ConnPtr conn = NewConn(NewCachedConn(dropper, {}));
  EXPECT_FALSE(conn->ReaderReplaceable());

  // A read begun without a deadline still ends at one set while it waits.
  auto read = pool.Spawn(ReadText(conn, 8));
  ASSERT_TRUE(Eventually([&] { return dropper->reads.load() == 1; }));
  ASSERT_TRUE(conn->SetReadDeadline(In(30ms)).has_value());
  if (read.wait_for(10s) != std::future_status::ready) {
    (void)peer->Close();
    FAIL() << "the read ignored the deadline";
  }
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::ErrTimeout));

  // Once the connection honours deadlines itself, the stored read hands over what it got.
  dropper->drops = false;
  EXPECT_TRUE(pool.Run(WriteText(peer, "late")).has_value());
  ASSERT_TRUE(conn->SetReadDeadline({}).has_value());
  EXPECT_EQ(*pool.Run(ReadText(conn, 8)), "late");
  EXPECT_EQ(dropper->reads.load(), 1);
  EXPECT_TRUE(conn->ReaderReplaceable());
}

// Asks for a deadline wrapper, but its reads may be bypassed and its read deadlines go on to the
// pipe end below, as a stream that only adds a response header does.
class BypassedAsker final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  std::atomic<int> reads{0};

  Task<Result<size_t>> Read(std::span<uint8_t> p) override {
    reads++;
    return conn_->Read(p);
  }
  bool NeedAdditionalReadDeadline() const override { return true; }
};

// Such a layer is not taken for one that drops deadlines: without a deadline the wrapper reads
// directly and may be bypassed, and a deadline set while that read waits still ends it.
TEST(DeadlineConnTest, BypassedLayerAskingForTheWrapperIsReadDirectly) {
  TaskPool pool;
  auto [end, peer] = Pipe();
  auto asker = std::make_shared<BypassedAsker>(end);
  ConnPtr conn = NewConn(asker);
  EXPECT_TRUE(conn->ReaderReplaceable());

  auto w = pool.Spawn(WriteText(peer, "now"));
  EXPECT_EQ(*pool.Run(ReadText(conn, 8)), "now");
  EXPECT_TRUE(w.get().has_value());
  EXPECT_EQ(asker->reads.load(), 1);

  auto read = pool.Spawn(ReadText(conn, 8));
  ASSERT_TRUE(Eventually([&] { return asker->reads.load() == 2; }));
  ASSERT_TRUE(conn->SetReadDeadline(In(30ms)).has_value());
  if (read.wait_for(10s) != std::future_status::ready) {
    (void)peer->Close();
    FAIL() << "the read ignored the deadline";
  }
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::ErrTimeout));
}

struct PacketFixture {
  TaskPool pool;
  std::shared_ptr<UDPConn> peer = *UDPConn::Listen(pool.Executor(), *AddrPort::Parse("127.0.0.1:0"));
  std::shared_ptr<UDPConn> udp = *UDPConn::Listen(pool.Executor(), *AddrPort::Parse("127.0.0.1:0"));
  PacketConnPtr conn = NewNetPacketConn(udp);

  void Send(std::string s) {
    auto to = udp->LocalAddr().Endpoint();
    ASSERT_TRUE(
        pool.Run(peer->WriteTo({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, to)).has_value());
  }
};

TEST(DeadlinePacketConnTest, StoredDatagramIsCutToTheReadersList) {
  PacketFixture f;
  ASSERT_TRUE(f.conn->SetReadDeadline(In(30ms)).has_value());
  std::vector<uint8_t> large(200), small(30);
  auto r = f.pool.Run(f.conn->ReadFrom(large));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Timeout());
  // The pending read got the whole datagram; a 30-byte list takes its head.
  ASSERT_TRUE(f.conn->SetReadDeadline({}).has_value());
  f.Send(std::string(100, 'd'));
  auto got = f.pool.Run(f.conn->ReadFrom(small));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->n, 30u);
  EXPECT_EQ(got->from, f.peer->LocalAddr().Endpoint());
  f.Send("fresh");  // the other 70 bytes are gone
  std::vector<uint8_t> big(64);
  auto next = f.pool.Run(f.conn->ReadFrom(big));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(std::string(big.begin(), big.begin() + next->n), "fresh");
}

TEST(DeadlinePacketConnTest, WaitReadFromAfterATimeOutHandsOverTheStoredBuffer) {
  PacketFixture f;
  ASSERT_TRUE(f.conn->SetReadDeadline(In(30ms)).has_value());
  auto r = f.pool.Run(f.conn->WaitReadFrom());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_FALSE(PacketReaderReplaceable(*f.conn));
  f.Send("zero-copy");
  ASSERT_TRUE(f.conn->SetReadDeadline(In(1h)).has_value());
  auto got = f.pool.Run(f.conn->WaitReadFrom());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "zero-copy");
  ASSERT_TRUE(got->release);
  got->release();
  ASSERT_TRUE(f.conn->SetReadDeadline({}).has_value());
  EXPECT_TRUE(PacketReaderReplaceable(*f.conn));
  EXPECT_TRUE(PacketWriterReplaceable(*f.conn));
  EXPECT_EQ(f.conn->Upstream(), f.udp.get());
}

// Reads wait for `gate`, then fail knowing the datagram's source.
class GatedFailure final : public PacketConn {
 public:
  sync::Event gate;
  const Socksaddr from = Socksaddr::From(*AddrPort::Parse("192.0.2.7:53"));

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t>) override {
    (void)co_await gate.Wait();
    co_return Fail(WithPacketSource(Error("read broke"), from));
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const Socksaddr&) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
};

// A failure stored by a pending read reaches the next read with its source.
TEST(DeadlinePacketConnTest, StoredFailureKeepsItsSource) {
  TaskPool pool;
  for (bool zero_copy : {false, true}) {
    SCOPED_TRACE(zero_copy);
    auto inner = std::make_shared<GatedFailure>();
    PacketConnPtr conn = NewNetPacketConn(inner);
    std::vector<uint8_t> buf(16);
    auto read = [&]() -> Result<void> {
      if (zero_copy) {
        auto r = pool.Run(conn->WaitReadFrom());
        if (!r) return Fail(r.error());
        return {};
      }
      auto r = pool.Run(conn->ReadFrom(buf));
      if (!r) return Fail(r.error());
      return {};
    };
    ASSERT_TRUE(conn->SetReadDeadline(In(30ms)).has_value());
    auto timed_out = read();
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_TRUE(timed_out.error().Timeout());
    EXPECT_EQ(PacketSource(timed_out.error()), nullptr);
    inner->gate.Set();
    ASSERT_TRUE(conn->SetReadDeadline({}).has_value());
    auto failed = read();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(), "read broke");
    ASSERT_NE(PacketSource(failed.error()), nullptr);
    EXPECT_EQ(*PacketSource(failed.error()), inner->from);
  }
}

// A library-shaped connection over a UDP socket, optionally with a read-waiter.
class UdpLibraryConn final : public LibraryPacketConn {
 public:
  UdpLibraryConn(std::shared_ptr<UDPConn> udp, bool waiter) : udp_(std::move(udp)), waiter_(waiter) {}

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> p) override { return udp_->ReadFrom(p); }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> p, const Socksaddr& to) override {
    return udp_->WriteTo(p, to);
  }
  Result<void> Close() override { return udp_->Close(); }
  Addr LocalAddr() const override { return udp_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return udp_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return udp_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return udp_->SetWriteDeadline(t); }
  Task<Result<Socksaddr>> ReadPacket(buf::Buffer& b) override {
    auto r = co_await udp_->ReadFrom(b.FreeBytes());
    if (!r) co_return Fail(r.error());
    b.Extend(r->n);
    co_return r->from;
  }
  Task<Result<void>> WritePacket(buf::Buffer& b, const Socksaddr& to) override {
    auto r = co_await udp_->WriteTo(b.Bytes(), to);
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }

  class Waiter final : public PacketReadWaiter {
   public:
    explicit Waiter(UdpLibraryConn* c) : c_(c) {}
    bool InitializeReadWaiter(const ReadWaitOptions&) override { return false; }
    Task<Result<Packet>> WaitReadPacket() override {
      buf::Buffer b = buf::Buffer::New(2048);
      auto from = co_await c_->ReadPacket(b);
      if (!from) co_return Fail(from.error());
      co_return Packet{std::move(b), *from};
    }

   private:
    UdpLibraryConn* c_;
  };
  std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter() override {
    return waiter_ ? std::make_shared<Waiter>(this) : nullptr;
  }

 private:
  std::shared_ptr<UDPConn> udp_;
  bool waiter_;
};

TEST(DeadlinePacketConnTest, LibraryShapeKeepsDeadlineAwareReads) {
  PacketFixture f;
  auto lib = NewNetPacketConn(std::make_shared<UdpLibraryConn>(f.udp, true));
  auto* shaped = dynamic_cast<LibraryPacketConn*>(lib.get());
  ASSERT_NE(shaped, nullptr);

  // The packet read: a time-out, then the stored packet appended as far as the buffer reaches.
  ASSERT_TRUE(lib->SetReadDeadline(In(30ms)).has_value());
  buf::Buffer b = buf::Buffer::New(64);
  EXPECT_TRUE(f.pool.Run(shaped->ReadPacket(b)).error().Timeout());
  f.Send("library");
  ASSERT_TRUE(lib->SetReadDeadline(In(1h)).has_value());
  buf::Buffer small = buf::Buffer::New(64);
  small.Resize(0, 61);  // three bytes of room
  auto from = f.pool.Run(shaped->ReadPacket(small));
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(*from, f.peer->LocalAddr().Endpoint());
  EXPECT_EQ(std::string(small.Bytes().end() - 3, small.Bytes().end()), "lib");

  // The read-waiter shares the wrapper's queue and deadline.
  auto waiter = shaped->CreatePacketReadWaiter();
  ASSERT_TRUE(waiter);
  waiter->InitializeReadWaiter({});
  ASSERT_TRUE(lib->SetReadDeadline(In(30ms)).has_value());
  EXPECT_TRUE(f.pool.Run(waiter->WaitReadPacket()).error().Timeout());
  f.Send("waited");
  ASSERT_TRUE(lib->SetReadDeadline({}).has_value());
  auto pkt = f.pool.Run(waiter->WaitReadPacket());
  ASSERT_TRUE(pkt.has_value());
  EXPECT_EQ(std::string(pkt->buffer.Bytes().begin(), pkt->buffer.Bytes().end()), "waited");
  EXPECT_TRUE(PacketReaderReplaceable(*lib));

  EXPECT_EQ(NewNetPacketConn(std::make_shared<UdpLibraryConn>(f.udp, false))->Upstream() != nullptr, true);
}

}  // namespace
}  // namespace common::net::deadline

namespace testkit {
namespace {

// The wrapper over a socket and over a pipe: reads and read deadlines are its own either way.
struct Wrapped {
  static StreamPair Pair(common::net::ConnPtr a, common::net::ConnPtr b) {
    return {common::net::deadline::NewConn(std::move(a)), b};
  }
};
using DeadlineTcpFactory = OverTcpPair<Wrapped>;

struct DeadlinePipeFactory {
  static StreamPair Make(const boost::asio::any_io_executor&) {
    auto [a, b] = common::net::Pipe();
    return {common::net::deadline::NewConn(a), b};
  }
  static constexpr bool kHalfClose = false;
  static bool IsClosed(const common::Error& e) { return e.Is(common::errors::ErrClosedPipe); }
};

using DeadlineFactories = ::testing::Types<DeadlineTcpFactory, DeadlinePipeFactory>;
INSTANTIATE_TYPED_TEST_SUITE_P(Deadline, ConnContract, DeadlineFactories);

}  // namespace
}  // namespace testkit
