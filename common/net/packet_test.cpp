/*
 * Tests the packet wrappers and the library wait-read against in-memory connections, with real UDP
 * sockets for the plain shape. The fake library connection serves reads from a queue, directly or
 * through its waiter, so the same expectations run over both read paths; it also records writes
 * and whether two of them overlapped. An event holds one write inside the wrapper's lock while
 * other calls are tried. A second fake fails its reads with a known source, which must survive the
 * wrappers.
 */
#include "common/net/packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "common/net/deadline/deadline.h"
#include "test/kit/fake_conn.h"
#include "common/net/udp_conn.h"
#include "common/sync/event.h"
#include "test/kit/run.h"

namespace common::net {
namespace {

using namespace std::chrono_literals;
using testkit::TaskPool;

struct Datagram {
  std::string data;
  Socksaddr from;
  std::optional<Error> err = std::nullopt;  // the read fails with it, knowing the source
};

// A library-shaped connection over an in-memory queue of datagrams.
class FakeLibraryConn : public LibraryPacketConn {
 public:
  std::deque<Datagram> inbox;
  std::vector<Datagram> sent;
  // Set this before the first wait-read, since the base class asks for the waiter once and keeps
  // the answer.
  bool with_waiter = false;
  int waiter_inits = 0;
  sync::Event* write_gate = nullptr;  // WriteTo blocks on it when set
  // Atomic because the test thread polls it while a pool task writes.
  std::atomic<bool> writing{false};
  std::atomic<bool> overlapped{false};

  // Fails on purpose, so a wait-read that succeeds must have come through ReadPacket or the
  // waiter.
  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t>) override { co_return Fail(errors::ErrUnsupported); }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const Socksaddr& to) override {
    // Called before the gate, so writing stays true for as long as the write is held there.
    Enter();
    if (write_gate) co_await write_gate->Wait();
    sent.push_back({std::string(b.begin(), b.end()), to});
    writing = false;
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }

  Task<Result<Socksaddr>> ReadPacket(buf::Buffer& buffer) override {
    // An empty queue fails with ErrEOF instead of waiting, so a test can read one past its last
    // packet.
    if (inbox.empty()) co_return Fail(errors::ErrEOF);
    Datagram d = std::move(inbox.front());
    inbox.pop_front();
    // An entry with an error is consumed like a packet but never reaches the buffer; its source
    // travels inside the error.
    if (d.err) co_return Fail(WithPacketSource(*d.err, d.from));
    buffer.Write({reinterpret_cast<const uint8_t*>(d.data.data()), d.data.size()});
    co_return d.from;
  }
  Task<Result<void>> WritePacket(buf::Buffer& buffer, const Socksaddr& to) override {
    Enter();
    sent.push_back({std::string(buffer.Bytes().begin(), buffer.Bytes().end()), to});
    writing = false;
    co_return Result<void>{};
  }

  class Waiter : public PacketReadWaiter {
   public:
    explicit Waiter(FakeLibraryConn* c) : c_(c) {}
    bool InitializeReadWaiter(const ReadWaitOptions&) override {
      c_->waiter_inits++;
      return false;
    }
    Task<Result<Packet>> WaitReadPacket() override {
      buf::Buffer b = buf::Buffer::New(64);
      auto from = co_await c_->ReadPacket(b);
      if (!from) co_return Fail(from.error());
      co_return Packet{std::move(b), *from};
    }

   private:
    // A plain pointer, because the connection's base class holds the waiter and a shared pointer
    // back would form a cycle.
    FakeLibraryConn* c_;
  };
  std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter() override {
    return with_waiter ? std::make_shared<Waiter>(this) : nullptr;
  }

 private:
  void Enter() {
    // A write that arrives before the one ahead has cleared writing sets overlapped, and nothing
    // resets it afterwards.
    if (writing) overlapped = true;
    writing = true;
  }
};

Socksaddr V4(const char* s) { return Socksaddr::From(*AddrPort::Parse(s)); }

TEST(PacketTest, LibraryWaitReadFromWithAndWithoutReadWaiter) {
  TaskPool pool;
  for (bool waiter : {false, true}) {
    SCOPED_TRACE(waiter);
    auto c = std::make_shared<FakeLibraryConn>();
    c->with_waiter = waiter;
    c->inbox = {
        {"abc", V4("10.0.0.1:53")}, {"", V4("10.0.0.2:53")}, {"x", Socksaddr::FromFqdn("dns.example", 853)}};
    PacketConnPtr pc = NewEnhancePacketConn(c);
    EXPECT_EQ(pc.get(), c.get());

    auto r = pool.Run(pc->WaitReadFrom());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "abc");
    EXPECT_EQ(r->from, V4("10.0.0.1:53"));
    ASSERT_TRUE(r->release);
    r->release();

    auto empty = pool.Run(pc->WaitReadFrom());  // an empty packet gives no data and no release
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->data.empty());
    EXPECT_FALSE(empty->release);
    EXPECT_EQ(empty->from, V4("10.0.0.2:53"));

    auto named = pool.Run(pc->WaitReadFrom());  // a domain source stays unresolved
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->from.fqdn, "dns.example");
    EXPECT_EQ(named->from.port, 853);
    named->release();

    EXPECT_TRUE(pool.Run(pc->WaitReadFrom()).error().Is(errors::ErrEOF));
    // Three packets plus the read that fails with ErrEOF make four initialisations; without a
    // waiter there are none.
    EXPECT_EQ(c->waiter_inits, waiter ? 4 : 0);  // initialised before every read
  }
}

TEST(PacketTest, UdpSocketAndPlainConnectionsKeepTheirFace) {
  TaskPool pool;
  auto udp = UDPConn::Listen(pool.Executor(), *AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(udp.has_value());
  PacketConnPtr pc = *udp;
  EXPECT_EQ(NewEnhancePacketConn(pc).get(), pc.get());
}

TEST(PacketTest, RefWrapperKeepsTheOwnerAliveAndTheLibraryShape) {
  TaskPool pool;
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> weak = owner;
  auto c = std::make_shared<FakeLibraryConn>();
  c->inbox = {{"abc", V4("10.0.0.1:53")}};
  PacketConnPtr ref = NewRefPacketConn(c, owner);
  // The wrapper now holds the one strong reference left, so weak shows whether it keeps the owner
  // alive.
  owner.reset();
  EXPECT_FALSE(weak.expired());
  auto* lib = dynamic_cast<LibraryPacketConn*>(ref.get());
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(ref->Upstream(), c.get());
  EXPECT_TRUE(PacketReaderReplaceable(*ref));
  EXPECT_TRUE(PacketWriterReplaceable(*ref));

  buf::Buffer b = buf::Buffer::New(64);
  auto from = pool.Run(lib->ReadPacket(b));
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(b.Len(), 3u);
  // This also destroys what lib points to. The finished read must have let go of its own copy of
  // the owner, or weak would not expire here.
  ref.reset();
  EXPECT_TRUE(weak.expired());

  // A UDP socket does not have the library shape, so its wrapper must not claim it; a null ref is
  // accepted and keeps nothing alive.
  auto plain = NewRefPacketConn(*UDPConn::Listen(pool.Executor(), *AddrPort::Parse("127.0.0.1:0")), nullptr);
  EXPECT_EQ(dynamic_cast<LibraryPacketConn*>(plain.get()), nullptr);
}

TEST(PacketTest, ThreadSafeWrapperSerialisesAllWritesButNotReads) {
  TaskPool pool;
  auto c = std::make_shared<FakeLibraryConn>();
  sync::Event gate;
  c->write_gate = &gate;
  PacketConnPtr ts = NewThreadSafePacketConn(c);
  auto* lib = dynamic_cast<LibraryPacketConn*>(ts.get());
  ASSERT_NE(lib, nullptr);
  EXPECT_TRUE(PacketReaderReplaceable(*ts));
  EXPECT_FALSE(PacketWriterReplaceable(*ts));

  const uint8_t one[] = {'1'};
  const Socksaddr to = V4("10.0.0.1:1");  // outlives the lazily started write
  auto first = pool.Spawn(ts->WriteTo(one, to));
  // Wait until the first write is inside the lock and heading for the gate; otherwise the second
  // could take the lock first, and sent would hold "2" before "1".
  ASSERT_TRUE(testkit::Eventually([&] { return c->writing.load(); }));
  // lib is a parameter, not a capture: parameters are copied into the coroutine frame, while the
  // lambda object is gone once this statement ends.
  auto second = pool.Spawn([](LibraryPacketConn* lib) -> Task<Result<void>> {
    buf::Buffer b = buf::Buffer::New(8);
    b.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("2"), 1));
    Socksaddr to = V4("10.0.0.1:2");
    co_return co_await lib->WritePacket(b, to);
  }(lib));
  // A read goes through while the write holds the lock.
  c->inbox = {{"r", V4("10.0.0.3:3")}};
  EXPECT_TRUE(pool.Run(ts->WaitReadFrom()).has_value());
  // WritePacket does not wait at the gate, so what holds the second write back is the lock it
  // shares with WriteTo.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  gate.Set();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_FALSE(c->overlapped);
  ASSERT_EQ(c->sent.size(), 2u);
  EXPECT_EQ(c->sent[0].data, "1");
  EXPECT_EQ(c->sent[1].data, "2");
}

// Reads fail with a known source.
class FailingPacketConn final : public PacketConn {
 public:
  explicit FailingPacketConn(Socksaddr from) : from_(std::move(from)) {}
  // WaitReadFrom is not overridden, so it runs the base class's version over this ReadFrom.
  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t>) override {
    co_return Fail(WithPacketSource(Error("read broke"), from_));
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const Socksaddr&) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }

 private:
  Socksaddr from_;
};

TEST(PacketTest, FailedWaitReadKeepsTheSource) {
  TaskPool pool;
  const Error broke("read broke");
  const Socksaddr from = V4("10.0.0.9:5353");
  // A failed ASSERT leaves only this lambda; the test itself goes on.
  auto check = [&](const Result<PacketConn::WaitReadResult>& r, const Socksaddr& want,
                   const Error& err = Error("read broke")) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), err.Text());
    const Socksaddr* got = PacketSource(r.error());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, want);
  };

  // The library form, with and without its read-waiter: the error keeps its identity and the
  // source comes back as the engine reports sources (a domain stays a domain).
  for (bool waiter : {false, true}) {
    SCOPED_TRACE(waiter);
    auto c = std::make_shared<FakeLibraryConn>();
    c->with_waiter = waiter;
    const Socksaddr named = Socksaddr::FromFqdn("dns.example", 853);
    c->inbox = {{"", from, broke}, {"", named, errors::ErrClosed}};
    auto first = pool.Run(c->WaitReadFrom());
    check(first, from);
    // The source was attached in ReadPacket and again in LibraryReadError, yet the error must
    // still match the one it started from.
    EXPECT_TRUE(first.error().Is(broke));
    auto second = pool.Run(c->WaitReadFrom());
    check(second, named, errors::ErrClosed);
    EXPECT_TRUE(second.error().Is(errors::ErrClosed));
  }

  // The generic form through ReadFrom and every wrapper that forwards the read.
  auto inner = std::make_shared<FailingPacketConn>(from);
  const std::pair<const char*, PacketConnPtr> forms[] = {
      {"plain", inner},
      {"ref", NewRefPacketConn(inner, nullptr)},
      {"thread-safe", NewThreadSafePacketConn(inner)},
      {"deadline", deadline::NewNetPacketConn(inner)},
  };
  for (const auto& [name, pc] : forms) {
    SCOPED_TRACE(name);
    check(pool.Run(pc->WaitReadFrom()), from);
    std::vector<uint8_t> buf(16);
    auto r = pool.Run(pc->ReadFrom(buf));
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(PacketSource(r.error()), nullptr);
    EXPECT_EQ(*PacketSource(r.error()), from);
  }
  // An error that was never given a source reports none; LibraryReadError relies on this null to
  // pass such errors on as they are.
  EXPECT_EQ(PacketSource(broke), nullptr);
}

}  // namespace
}  // namespace common::net
