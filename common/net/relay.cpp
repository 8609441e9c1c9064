#include "common/net/relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/buffer.h"
#include "common/net/bufio.h"
#include "common/net/conn_wrappers.h"
#include "common/net/tcp_conn.h"

namespace common::net {

namespace asio = boost::asio;

namespace {

std::atomic<bool> splice_enabled{true};
std::atomic<PipeOpener> pipe_opener{nullptr};

// The kernel's default pipe (64 KiB). A larger one moves more per system call, yet with each connection
// on one loop a 1 MiB pipe spent about half again the processor time per byte and moved a fifth less
// (more of the stream in flight between the peers' copies, colder in the cache).
constexpr size_t kPipeSize = 64 << 10;
constexpr size_t kIdlePipesPerThread = 4;
// A burst gives its thread back after this many bytes, so one fast stream cannot starve the others.
constexpr size_t kBurstQuota = 16 << 20;

struct Pipe {
  int rd = -1;
  int wr = -1;
  bool Valid() const { return rd >= 0; }
};

void ClosePipe(Pipe p) {
  if (p.rd >= 0) ::close(p.rd);
  if (p.wr >= 0) ::close(p.wr);
}

// Empty pipes kept by one thread. A connection takes one only while it moves data, so an idle
// connection holds none and a busy thread does not make a pipe per burst.
class PipePool {
 public:
  ~PipePool() { Clear(); }
  Pipe Take() {
    if (count_ > 0) return idle_[--count_];
    int fds[2];
    PipeOpener open = pipe_opener.load(std::memory_order_relaxed);
    int rc = open ? open(fds) : ::pipe2(fds, O_NONBLOCK | O_CLOEXEC);
    if (rc != 0) return {};
    return {fds[0], fds[1]};
  }
  // `p` must be empty.
  void Give(Pipe p) {
    if (count_ < idle_.size()) {
      idle_[count_++] = p;
    } else {
      ClosePipe(p);
    }
  }
  void Clear() {
    while (count_ > 0) ClosePipe(idle_[--count_]);
  }
  size_t Size() const { return count_; }

 private:
  std::array<Pipe, kIdlePipesPerThread> idle_;
  size_t count_ = 0;
};

// Not inlined: a coroutine may resume on another thread, and the compiler must not reuse a
// thread-local address computed before a suspension.
[[gnu::noinline]] PipePool& LocalPipes() {
  thread_local PipePool pool;
  return pool;
}

// Owns a pipe taken from a pool. A pipe that may still hold bytes is closed, never pooled.
class HeldPipe {
 public:
  explicit HeldPipe(Pipe p) : p_(p) {}
  ~HeldPipe() { ClosePipe(p_); }
  HeldPipe(const HeldPipe&) = delete;
  HeldPipe& operator=(const HeldPipe&) = delete;
  const Pipe& Get() const { return p_; }
  void GiveBackEmpty() { LocalPipes().Give(std::exchange(p_, Pipe{})); }

 private:
  Pipe p_;
};

struct SpliceArg {
  int fd;
  size_t len;
};

ssize_t SpliceIn(int sock, void* a) {
  auto* arg = static_cast<SpliceArg*>(a);
  return ::splice(sock, nullptr, arg->fd, nullptr, arg->len, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
}

ssize_t SpliceOut(int sock, void* a) {
  auto* arg = static_cast<SpliceArg*>(a);
  return ::splice(arg->fd, nullptr, sock, nullptr, arg->len, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
}

// The segment size the socket sends now.
ssize_t MaxSegment(int sock, void*) {
  int mss = 0;
  socklen_t len = sizeof mss;
  if (::getsockopt(sock, IPPROTO_TCP, TCP_MAXSEG, &mss, &len) != 0) return -1;
  return mss;
}

// A pipeful rounded down to whole segments of dst. With TCP_NODELAY every chunk leaves at once, and a
// pipeful of 64 KiB over loopback (segments of 65,483 bytes) would leave as a full segment and one of
// 53 bytes: twice the packets, each costing both ends the whole transmit and receive path.
size_t ChunkFor(TcpConn& dst) {
  auto mss = dst.TryWriteWith(MaxSegment, nullptr);
  if (!mss || *mss == 0 || *mss >= kPipeSize) return kPipeSize;
  return kPipeSize - kPipeSize % *mss;
}

ssize_t Recv(int sock, void* a) {
  auto* b = static_cast<std::span<uint8_t>*>(a);
  return ::recv(sock, b->data(), b->size(), 0);
}

Result<void> EndOfStream(const Error& e) {
  if (e.Is(errors::ErrEOF)) return {};
  return Fail(e);
}

// A burst moves data while the source has it. It ends with true once the source would block (holding
// nothing by then), with false when the quota is spent, or with the source's ErrEOF or an error.
using Burst = Result<bool>;

Task<Burst> PooledBurst(Conn& dst, TcpConn& src, CopyObserver written);

// The pipe is taken once the burst runs, so a frame torn down before it starts holds none.
Task<Burst> SpliceBurst(TcpConn& dst, TcpConn& src, CopyObserver written) {
  Pipe p = LocalPipes().Take();
  // No pipe to be had (descriptor limit): this burst goes through a pooled buffer.
  if (!p.Valid()) co_return co_await PooledBurst(dst, src, written);
  HeldPipe pipe(p);
  const size_t chunk = ChunkFor(dst);
  size_t moved = 0;
  while (moved < kBurstQuota) {
    SpliceArg in{pipe.Get().wr, chunk};
    auto n = src.TryReadWith(SpliceIn, &in);
    if (!n || *n == 0) {
      pipe.GiveBackEmpty();
      if (!n) co_return Fail(n.error());
      co_return true;
    }
    size_t pending = *n;
    while (pending > 0) {
      SpliceArg out{pipe.Get().rd, pending};
      auto m = co_await dst.WriteWith(SpliceOut, &out);
      if (!m) co_return Fail(m.error());
      if (*m == 0) co_return Fail(errors::ErrShortWrite);
      pending -= *m;
      written(*m);
    }
    moved += *n;
  }
  pipe.GiveBackEmpty();
  co_return false;
}

// The buffer grows while reads fill it and is gone when the burst ends. It keeps the room the
// destination's layers put around the bytes, so they frame them in place.
Task<Burst> PooledBurst(Conn& dst, TcpConn& src, CopyObserver written) {
  size_t size = kRelayBufferSize;
  const bool room = FrontHeadroomOf(dst) + RearHeadroomOf(dst) > 0;
  auto b = NewBufferFor(dst, size);
  size_t moved = 0;
  while (moved < kBurstQuota) {
    auto space = b.FreeBytes();
    auto n = src.TryReadWith(Recv, &space);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return true;
    b.Extend(*n);
    if (auto w = co_await dst.WriteBuffer(b); !w) co_return Fail(w.error());
    written(*n);
    moved += *n;
    if (*n == size && size < kRelayMaxBufferSize) {
      size *= 2;
      b = NewBufferFor(dst, size);
    } else if (room) {
      b = NewBufferFor(dst, size);
    } else {
      b.Reset();
    }
  }
  co_return false;
}

// Lets the other work queued on the context run first. Deferred rather than posted: the thread that
// yields picks the copy up again itself when its turn comes, instead of waking an idle one for it.
Task<void> Yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::defer(ex, asio::use_awaitable);
}

Task<Result<void>> SpliceLoop(TcpConn& dst, TcpConn& src, CopyObserver written) {
  for (;;) {
    auto r = co_await SpliceBurst(dst, src, written);
    if (!r) co_return EndOfStream(r.error());
    if (*r) {
      co_await src.AwaitReadReady();
    } else {
      co_await Yield();
    }
  }
}

Task<Result<void>> PooledLoop(Conn& dst, Conn& src, CopyObserver written) {
  if (auto* tcp_src = dynamic_cast<TcpConn*>(&src)) {
    for (;;) {
      auto r = co_await PooledBurst(dst, *tcp_src, written);
      if (!r) co_return EndOfStream(r.error());
      if (*r) {
        co_await tcp_src->AwaitReadReady();
      } else {
        co_await Yield();
      }
    }
  }
  // A source that cannot say when it is readable is read into a buffer that waits with it.
  for (;;) {
    auto b = NewBufferFor(dst, kRelayBufferSize);
    if (auto n = co_await src.ReadBuffer(b); !n) co_return EndOfStream(n.error());
    if (b.IsEmpty()) continue;
    const size_t n = b.Len();
    if (auto w = co_await dst.WriteBuffer(b); !w) co_return w;
    written(n);
  }
}

Conn* InnermostWriter(Conn& c) {
  Conn* d = &c;
  while (d->WriterReplaceable() && d->Upstream()) d = d->Upstream();
  return d;
}

Task<void> CopyDirection(ConnPtr dst, ConnPtr src, CopyObserver written) {
  auto r = co_await Copy(*dst, *src, nullptr, written);
  if (r) {
    co_await CloseWrite(dst.get());
  } else {
    (void)dst->Close();
  }
}

// Each direction is one coroutine that touches only its own state and the thread-safe connections,
// so it runs on the context itself: a readiness completion then resumes it in place instead of
// queueing it behind a strand.
asio::any_io_executor UnstrandedExecutor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return UnstrandedExecutor(s->get_inner_executor());
  }
  return ex;
}

}  // namespace

void SetSpliceEnabled(bool enabled) { splice_enabled.store(enabled, std::memory_order_relaxed); }

void SetPipeOpener(PipeOpener open) {
  pipe_opener.store(open, std::memory_order_relaxed);
  LocalPipes().Clear();
}

size_t IdlePipes() { return LocalPipes().Size(); }

Task<Result<void>> Copy(Conn& dst_outer, Conn& src_outer, CopyPath* path, CopyObserver written) {
  if (path) *path = CopyPath::kNone;
  Conn* dst = InnermostWriter(dst_outer);
  Conn* src = &src_outer;
  for (;;) {
    if (auto* cached = dynamic_cast<CachedReader*>(src)) {
      for (auto held = cached->TakeCached(); !held.empty(); held = cached->TakeCached()) {
        auto w = co_await dst->Write(held);
        if (!w) co_return Fail(w.error());
        written(*w);
      }
    }
    if (!src->ReaderReplaceable() || !src->Upstream()) break;
    src = src->Upstream();
  }
  auto* tcp_src = dynamic_cast<TcpConn*>(src);
  auto* tcp_dst = dynamic_cast<TcpConn*>(dst);
  if (tcp_src && tcp_dst && splice_enabled.load(std::memory_order_relaxed)) {
    if (path) *path = CopyPath::kSplice;
    co_return co_await SpliceLoop(*tcp_dst, *tcp_src, written);
  }
  if (path) *path = CopyPath::kPooled;
  co_return co_await PooledLoop(*dst, *src, written);
}

Task<void> Relay(ConnPtr left, ConnPtr right, RelayObservers observers) {
  auto ex = UnstrandedExecutor(co_await asio::this_coro::executor);
  auto both = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, CopyDirection(left, right, observers.to_left), asio::deferred),
      asio::co_spawn(ex, CopyDirection(right, left, observers.to_right), asio::deferred));
  co_await both.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)left->Close();
  (void)right->Close();
}

}  // namespace common::net
