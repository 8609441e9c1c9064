#include "tunnel/counted_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/conn_wrappers.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"

namespace tunnel {

namespace asio = boost::asio;
using common::Result;
using common::net::Conn;
using common::net::Task;
using common::net::TcpConn;

namespace {

constexpr int kPipeSize = 1 << 20;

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

// The TCP socket under `c` that reads (or writes) may go to directly, or null.
TcpConn* InnermostTcp(Conn* c, bool reader) {
  while (c && (reader ? c->ReaderReplaceable() : c->WriterReplaceable()) && c->Upstream()) c = c->Upstream();
  return dynamic_cast<TcpConn*>(c);
}

// Splices src to dst until src ends cleanly (success) or an error, counting each moved chunk. The pipe
// is made only once data is ready, so an idle connection holds none.
Task<Result<void>> CountedSplice(TcpConn& dst, TcpConn& src, const statistic::CountFunc& count) {
  PipePair pipe;
  for (;;) {
    if (pipe.fd[0] < 0) {
      if (auto r = co_await src.WaitReadable(); !r) co_return r;
      if (!pipe.Open()) co_return common::Fail(common::FromErrorCode(errno, "pipe"));
    }
    SpliceArg in{pipe.fd[1], kPipeSize};
    auto n = co_await src.ReadWith(SpliceIn, &in);
    if (!n) {
      if (n.error().Is(common::errors::ErrEOF)) co_return Result<void>{};
      co_return common::Fail(n.error());
    }
    size_t pending = *n;
    while (pending > 0) {
      SpliceArg out{pipe.fd[0], pending};
      auto m = co_await dst.WriteWith(SpliceOut, &out);
      if (!m) co_return common::Fail(m.error());
      if (*m == 0) co_return common::Fail(common::errors::ErrShortWrite);
      pending -= *m;
      count(static_cast<int64_t>(*m));
    }
  }
}

// One direction: the outer connections are half-closed or closed as the engine's relay does.
// `src_outer` keeps the source alive while its socket is read.
Task<void> Direction(common::net::ConnPtr dst_outer, [[maybe_unused]] common::net::ConnPtr src_outer,
                     TcpConn* dst, TcpConn* src, statistic::CountFunc count) {
  auto r = co_await CountedSplice(*dst, *src, count);
  if (r) {
    co_await common::net::CloseWrite(dst_outer.get());
  } else {
    (void)dst_outer->Close();
  }
}

}  // namespace

Task<void> RelayTracked(common::net::BufferedConnPtr inbound,
                        std::shared_ptr<statistic::tcpTracker> tracker) {
  auto [out_reader, count_down] = tracker->UnwrapReader();
  auto [out_writer, count_up] = tracker->UnwrapWriter();
  TcpConn* in_tcp_r = InnermostTcp(inbound.get(), true);
  TcpConn* in_tcp_w = InnermostTcp(inbound.get(), false);
  TcpConn* out_tcp_r = InnermostTcp(out_reader, true);
  TcpConn* out_tcp_w = InnermostTcp(out_writer, false);
  if (!in_tcp_w || !out_tcp_r || !out_tcp_w || inbound->Inner().get() != in_tcp_w) {
    co_await common::net::Relay(inbound, tracker);
    co_return;
  }
  // Bytes the look-ahead still holds go first, through the tracker so that they are counted.
  for (auto held = inbound->TakeCached(); !held.empty(); held = inbound->TakeCached()) {
    if (auto w = co_await tracker->Write(held); !w) {
      (void)inbound->Close();
      (void)tracker->Close();
      co_return;
    }
  }
  in_tcp_r = InnermostTcp(inbound.get(), true);
  if (!in_tcp_r) {
    co_await common::net::Relay(inbound, tracker);
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  co_await (asio::co_spawn(asio::make_strand(ex),
                           Direction(inbound, tracker, in_tcp_w, out_tcp_r, count_down),
                           asio::use_awaitable) &&
            Direction(tracker, inbound, out_tcp_w, in_tcp_r, count_up));
  (void)inbound->Close();
  (void)tracker->Close();
}

}  // namespace tunnel
