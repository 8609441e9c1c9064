/*
 * Exercises UDP connections over real loopback sockets: data exchange, pooled buffers, deadlines,
 * closing, cancellation and bad destinations. Bind, Target, Send and Recv wrap the connection so
 * that a test can run an operation to its end on a task pool, or spawn it and act on the
 * connection while it waits. One test drives its own io_context instead, because it has to know
 * that the read is parked before it drops the connection.
 */
#include "common/net/udp_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <thread>

#include "common/buf/allocator.h"
#include "common/context_asio.h"
#include "common/runtime.h"
#include "test/kit/run.h"

namespace common::net {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;
using testkit::TaskPool;

// Port 0 lets the kernel choose, so tests do not compete for a fixed port. A failure is recorded
// here and gives null.
std::shared_ptr<UDPConn> Bind(TaskPool& pool, const char* ip) {
  auto c = UDPConn::Listen(pool.Executor(), AddrPort(*IP::Parse(ip), 0));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? *c : nullptr;
}

Socksaddr Target(const UDPConn& c) { return c.LocalAddr().Endpoint(); }

// The connection and the text are taken by value: they live in the coroutine frame, so the span
// stays valid until the write ends.
Task<Result<size_t>> Send(std::shared_ptr<UDPConn> c, std::string data, Socksaddr to) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  co_return co_await c->WriteTo(bytes, to);
}

// Joins payload and sender as "ping|<address>", so that one comparison checks both.
Task<Result<std::string>> Recv(std::shared_ptr<UDPConn> c) {
  std::vector<uint8_t> buf(2048);
  auto r = co_await c->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  co_return std::string(buf.begin(), buf.begin() + r->n) + "|" + r->from.String();
}

TEST(UDPConnTest, ExchangesDatagramsOverLoopback) {
  TaskPool pool;
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto a = Bind(pool, ip), b = Bind(pool, ip);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->LocalAddr().Network(), "udp");
    EXPECT_NE(Target(*a).port, 0);
    auto sent = pool.Run(Send(a, "ping", Target(*b)));
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, 4u);
    auto got = pool.Run(Recv(b));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, "ping|" + Target(*a).String());
  }
}

TEST(UDPConnTest, WaitReadFromHandsOverAPooledBuffer) {
  TaskPool pool(1);  // buffers taken and returned on one thread keep the pool counts exact
  auto a = Bind(pool, "127.0.0.1"), b = Bind(pool, "127.0.0.1");
  // The reference cast throws if the process allocator is of another type, so the counts below
  // cannot come from the wrong object.
  auto& alloc = dynamic_cast<buf::DefaultAllocator&>(buf::ProcessAllocator());
  const size_t k16 = buf::ClassOf(16384);

  ASSERT_TRUE(pool.Run(Send(a, "hello", Target(*b))).has_value());
  auto r = pool.Run(b->WaitReadFrom());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "hello");
  EXPECT_EQ(r->from, Target(*a));
  ASSERT_TRUE(r->release);
  size_t idle = alloc.Idle(k16);
  // Released from a task, so that it runs on the pool's one thread, where the buffer was taken.
  pool.Run([](std::function<void()> release) -> Task<void> {
    release();
    co_return;
  }(std::move(r->release)));
  EXPECT_EQ(alloc.Idle(k16), idle + 1);

  // An empty datagram: no data, no release function, the sender, and the buffer is back.
  ASSERT_TRUE(pool.Run(Send(a, "", Target(*b))).has_value());
  // Counted before the read: the buffer is taken and put back within it, so the number must end up
  // unchanged.
  idle = alloc.Idle(k16);
  auto e = pool.Run(b->WaitReadFrom());
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->data.empty());
  EXPECT_FALSE(e->release);
  EXPECT_EQ(e->from, Target(*a));
  EXPECT_EQ(alloc.Idle(k16), idle);
}

TEST(UDPConnTest, ReadDeadlinesApplyToPendingReadsAndLoseNoData) {
  TaskPool pool;
  auto a = Bind(pool, "127.0.0.1"), b = Bind(pool, "127.0.0.1");

  // A deadline already past fails at once, as a time-out.
  ASSERT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now() - 1s).has_value());
  auto past = pool.Run(Recv(b));
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().Is(errors::ErrTimeout));
  EXPECT_TRUE(past.error().Timeout());
  EXPECT_EQ(past.error().Text(), "i/o timeout");

  // Moved earlier while the read waits.
  ASSERT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now() + 1h).has_value());
  auto pending = pool.Spawn(Recv(b));
  // The read may be parked by now or not yet started. It must time out in both cases, either woken
  // by the re-armed timer or finding the new deadline on its own.
  ASSERT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now() + 50ms).has_value());
  auto timed = pending.get();
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(timed.error().Timeout());

  // Moved later while the read waits: the read outlives the first deadline and gets the data.
  ASSERT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now() + 500ms).has_value());
  pending = pool.Spawn(Recv(b));
  ASSERT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now() + 1h).has_value());
  // 800 ms lies beyond the first deadline of 500 ms and far short of the hour, so a read still
  // pending here has dropped the old deadline.
  EXPECT_EQ(pending.wait_for(800ms), std::future_status::timeout);
  // The datagram reaches the same read that was left waiting, which shows that moving the deadline
  // did not end it.
  ASSERT_TRUE(pool.Run(Send(a, "late", Target(*b))).has_value());
  auto late = pending.get();
  ASSERT_TRUE(late.has_value()) << late.error().Text();
  EXPECT_EQ(late->substr(0, 4), "late");

  // Cleared: the next datagram is read normally.
  ASSERT_TRUE(b->SetReadDeadline({}).has_value());
  ASSERT_TRUE(pool.Run(Send(a, "again", Target(*b))).has_value());
  EXPECT_TRUE(pool.Run(Recv(b)).has_value());
}

TEST(UDPConnTest, CloseFromAnotherThreadWakesAPendingRead) {
  TaskPool pool;
  auto b = Bind(pool, "127.0.0.1");
  auto pending = pool.Spawn(b->WaitReadFrom());
  // Joined at once, so Close has returned before the result is fetched. Whether the read was
  // parked or had yet to begin, it ends with ErrClosed.
  std::thread([&] { EXPECT_TRUE(b->Close().has_value()); }).join();
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::ErrClosed));
  EXPECT_TRUE(b->Close().has_value());
  // Nothing needs to listen on the target port, because the closed check comes before any send.
  auto w = pool.Run(Send(b, "x", Socksaddr::From(*AddrPort::Parse("127.0.0.1:9"))));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(errors::ErrClosed));
}

// A reactor thread takes the socket's readiness events while datagrams arrive; closing must not leave
// the port bound behind it, or a listener started again on the same port would fail.
TEST(UDPConnTest, ClosingUnderTrafficFreesThePortAtOnce) {
  TaskPool pool;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> stop{false};
  // Keeps sending to whichever port the loop published last, so sockets are closed while datagrams
  // are still coming in.
  std::thread flood([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!stop) {
      to.sin_port = htons(port.load());
      ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
  });
  int held = 0;
  for (int i = 0; i < 2000; ++i) {
    auto c = Bind(pool, "127.0.0.1");
    ASSERT_TRUE(c);
    const AddrPort local = *c->LocalAddr().ToAddrPort();
    port = local.Port();
    // Leaves time for datagrams to arrive and raise readiness events before the close.
    std::this_thread::sleep_for(100us);
    ASSERT_TRUE(c->Close().has_value());
    // Binds the very port just released, without a retry. A success is closed again at the end of
    // the pass, when `again` goes out of scope; a failure is counted, so the final check shows how
    // often the port was still held.
    auto again = UDPConn::Listen(pool.Executor(), local);
    if (!again) ++held;
  }
  stop = true;
  flood.join();
  EXPECT_EQ(held, 0);
}

TEST(UDPConnTest, LastHolderLettingGoEndsAPendingReadSafely) {
  boost::asio::io_context io;
  auto b = UDPConn::Listen(io.get_executor(), AddrPort(*IP::Parse("127.0.0.1"), 0));
  ASSERT_TRUE(b.has_value());
  std::optional<Result<PacketConn::WaitReadResult>> got;
  // The pending read holds only the object it was called on, not a reference to it.
  SpawnOn(io, [](UDPConn* c, std::optional<Result<PacketConn::WaitReadResult>>* out) -> Task<void> {
    auto r = co_await c->WaitReadFrom();
    out->emplace(std::move(r));
  }(b->get(), &got));
  // Runs what is ready without blocking, on this thread, so no other thread can move the read
  // along between here and the reset.
  io.poll();  // the read is now parked on readiness
  ASSERT_FALSE(got);
  // Drops the last reference; the destructor closes the socket while the read is suspended inside
  // a method of that object.
  b->reset();
  // Returns once no work is left, so a read that was never woken would hang here.
  io.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().Is(errors::ErrClosed));
}

TEST(UDPConnTest, ContextEndsAReadAndLeavesTheSocketUsable) {
  TaskPool pool;
  auto a = Bind(pool, "127.0.0.1"), b = Bind(pool, "127.0.0.1");
  auto ctx = Context::WithTimeout(Context::Background(), 30ms).first;
  auto r = pool.Run(WithContext<std::string>(ctx, Recv(b)));
  ASSERT_FALSE(r.has_value());
  // The context's own error comes back, not the ErrTimeout of a socket deadline: the read is ended
  // by cancelling its task, and the connection has no deadline set.
  EXPECT_TRUE(r.error().Is(errors::ErrDeadlineExceeded));
  // The cancelled read must leave neither a closed socket nor a stale cancellation behind, so a
  // fresh exchange has to work.
  ASSERT_TRUE(pool.Run(Send(a, "after", Target(*b))).has_value());
  auto got = pool.Run(Recv(b));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->substr(0, 5), "after");
}

TEST(UDPConnTest, WriteToADomainFails) {
  TaskPool pool;
  auto a = Bind(pool, "127.0.0.1");
  // A domain name is refused while the destination is translated, before anything is sent; it is
  // not resolved.
  auto r = pool.Run(Send(a, "x", Socksaddr::FromFqdn("example.org", 53)));
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace common::net
