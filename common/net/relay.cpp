#include "common/net/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

// A larger pipe moves more per system call; the kernel may refuse, leaving the default 64 KiB.
constexpr int kPipeSize = 1 << 20;
constexpr size_t kSpliceChunk = kPipeSize;

struct PipePair {
  int fd[2] = {-1, -1};
  ~PipePair() {
    if (fd[0] >= 0) ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
  bool Open() {
    if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    (void)::fcntl(fd[1], F_SETPIPE_SZ, kPipeSize);
    return true;
  }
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

Result<void> EndOfStream(const Error& e) {
  if (e.Is(errors::ErrEOF)) return {};
  return Fail(e);
}

// The pipe is made only once data is ready, so an idle relayed connection holds no pipe.
Task<Result<void>> SpliceLoop(TcpConn& dst, TcpConn& src) {
  PipePair pipe;
  for (;;) {
    if (pipe.fd[0] < 0) {
      if (auto r = co_await src.WaitReadable(); !r) co_return r;
      if (!pipe.Open()) co_return Fail(FromErrorCode(errno, "pipe"));
    }
    SpliceArg in{pipe.fd[1], kSpliceChunk};
    auto n = co_await src.ReadWith(SpliceIn, &in);
    if (!n) co_return EndOfStream(n.error());
    size_t pending = *n;
    while (pending > 0) {
      SpliceArg out{pipe.fd[0], pending};
      auto m = co_await dst.WriteWith(SpliceOut, &out);
      if (!m) co_return Fail(m.error());
      if (*m == 0) co_return Fail(errors::ErrShortWrite);
      pending -= *m;
    }
  }
}

Task<Result<void>> PooledLoop(Conn& dst, Conn& src) {
  auto* tcp_src = dynamic_cast<TcpConn*>(&src);
  for (;;) {
    // Waiting first keeps an idle connection from holding a buffer.
    if (tcp_src) {
      if (auto r = co_await tcp_src->WaitReadable(); !r) co_return r;
    }
    auto b = buf::Buffer::New(kRelayBufferSize);
    if (auto n = co_await src.ReadBuffer(b); !n) co_return EndOfStream(n.error());
    if (b.IsEmpty()) continue;
    if (auto w = co_await dst.WriteBuffer(b); !w) co_return w;
  }
}

Conn* InnermostWriter(Conn& c) {
  Conn* d = &c;
  while (d->WriterReplaceable() && d->Upstream()) d = d->Upstream();
  return d;
}

Task<Result<void>> CopyDirection(ConnPtr dst, ConnPtr src) {
  auto r = co_await Copy(*dst, *src);
  if (r) {
    co_await CloseWrite(dst.get());
  } else {
    (void)dst->Close();
  }
  co_return Result<void>{};
}

}  // namespace

void SetSpliceEnabled(bool enabled) { splice_enabled.store(enabled, std::memory_order_relaxed); }

Task<Result<void>> Copy(Conn& dst_outer, Conn& src_outer, CopyPath* path) {
  if (path) *path = CopyPath::kNone;
  Conn* dst = InnermostWriter(dst_outer);
  Conn* src = &src_outer;
  for (;;) {
    if (auto* cached = dynamic_cast<CachedReader*>(src)) {
      for (auto held = cached->TakeCached(); !held.empty(); held = cached->TakeCached()) {
        if (auto w = co_await dst->Write(held); !w) co_return Fail(w.error());
      }
    }
    if (!src->ReaderReplaceable() || !src->Upstream()) break;
    src = src->Upstream();
  }
  auto* tcp_src = dynamic_cast<TcpConn*>(src);
  auto* tcp_dst = dynamic_cast<TcpConn*>(dst);
  if (tcp_src && tcp_dst && splice_enabled.load(std::memory_order_relaxed)) {
    if (path) *path = CopyPath::kSplice;
    co_return co_await SpliceLoop(*tcp_dst, *tcp_src);
  }
  if (path) *path = CopyPath::kPooled;
  co_return co_await PooledLoop(*dst, *src);
}

Task<void> Relay(ConnPtr left, ConnPtr right) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // right -> left on a task of its own, left -> right on this one.
  co_await (asio::co_spawn(asio::make_strand(ex), CopyDirection(left, right), asio::use_awaitable) &&
            CopyDirection(right, left));
  (void)left->Close();
  (void)right->Close();
}

}  // namespace common::net
