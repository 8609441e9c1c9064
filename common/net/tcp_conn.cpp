/*
 * Each stream operation is a loop over two steps: one non-blocking attempt at a system call under
 * the lock, then, if it would block, one readiness wait with the lock released. Close and the
 * deadline setters don't talk to a waiting operation directly; they change state under the same
 * lock and cancel the wait, and the loop finds the reason at its next attempt. A cancelled wait
 * and a ready socket therefore take the same path. The public methods are thin wrappers that pass
 * a system call, as a plain function pointer, into that loop.
 */
#include "common/net/tcp_conn.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>

#include "common/system_error.h"

namespace common::net {

namespace asio = boost::asio;
using boost::system::error_code;

Addr TcpAddr(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  IP ip;
  if (a.is_v4()) {
    ip = IP::V4(a.to_v4().to_bytes());
  } else {
    auto v6 = a.to_v6();
    auto scope = v6.scope_id();
    // Scope 0 means no scope and gives an empty string rather than "0"; scope 3 gives "3".
    ip = IP::V6(v6.to_bytes(), scope != 0 ? std::to_string(scope) : std::string()).Unmap();
  }
  return Addr::Tcp(AddrPort(ip, ep.port()));
}

// Shared between the connection and its running operations, while timer handlers hold it only
// weakly, so an armed deadline does not keep a dropped connection's socket alive.
struct TcpConn::Impl : std::enable_shared_from_this<Impl> {
  Impl(TcpSocket&& s, Addr peer, bool no_delay_set)
      : sock(std::move(s)),
        read_timer(sock.get_executor()),
        write_timer(sock.get_executor()),
        remote(std::move(peer)) {
    error_code ec;
    // The ops run with mu held, so a call that blocked would also stall Close, the deadline
    // setters and the other direction.
    sock.non_blocking(true, ec);
    // Small writes go out at once, as every stream layer above expects: a header written apart from
    // its body would otherwise wait for the peer's delayed acknowledgement.
    if (!no_delay_set) sock.set_option(asio::ip::tcp::no_delay(true), ec);
    auto l = sock.local_endpoint(ec);
    if (!ec) local = TcpAddr(l);
    // The peer is looked up only when the caller gave no address. If a lookup fails, the address
    // stays empty and construction still succeeds.
    if (remote.IsEmpty()) {
      if (auto r = sock.remote_endpoint(ec); !ec) remote = TcpAddr(r);
    }
  }

  // Guards every use of sock and the timers, and the fields below.
  mutable std::mutex mu;
  TcpSocket sock;
  asio::steady_timer read_timer;
  asio::steady_timer write_timer;
  // A default-constructed Deadline means no deadline, here and in every check below.
  Deadline read_deadline{};
  Deadline write_deadline{};
  // Goes from false to true once, in Close, and is never reset.
  bool closed = false;
  // Both addresses are written only in the constructor, which is why Op and the address getters
  // read them without mu.
  Addr local;
  Addr remote;

  std::string Op(const char* verb) const {
    return fmt::format("{} tcp {}->{}", verb, local.String(), remote.String());
  }

  // Re-arms one direction's timer; when it fires the pending waits wake and see the passed deadline.
  void ArmLocked(asio::steady_timer& timer, Deadline& slot, Deadline t) {
    // The slot is stored before anything is woken, since a woken loop decides by the slot and not
    // by the timer. Clearing a deadline stops the timer but leaves a pending wait in place.
    slot = t;
    if (closed) return;
    timer.cancel();
    if (t == Deadline{}) return;
    if (t <= std::chrono::steady_clock::now()) {
      error_code ec;
      // The deadline has already passed, so the waits are cancelled now instead of through a
      // timer. This wakes both directions, as the timer's handler does.
      sock.cancel(ec);
      return;
    }
    timer.expires_at(t);
    timer.async_wait([weak = weak_from_this()](const error_code& ec) {
      // An error here means the timer was cancelled by a re-arm or by Close. A handler that was
      // already queued when the re-arm came still runs, at the cost of one extra pass through the
      // waiting loop.
      if (ec) return;
      if (auto self = weak.lock()) {
        std::lock_guard l(self->mu);
        // Both directions wake; each re-checks its own deadline and waits again if it has not passed.
        error_code ignored;
        if (!self->closed) self->sock.cancel(ignored);
      }
    });
  }

  // One readiness wait, started under the lock so that it never races with Close. The deadline is
  // checked again here: a timer that fired between the failed attempt and this wait found nothing
  // to cancel.
  Task<void> WaitReady(asio::socket_base::wait_type type, const Deadline& deadline) {
    // as_tuple delivers the error as a value instead of an exception, and it is dropped: the next
    // attempt finds out what happened.
    auto token = asio::as_tuple(asio::use_awaitable);
    // The deadline is taken by reference and read under the lock, so a value set after the
    // operation began is the one that counts.
    auto start = [this, type, &deadline](auto handler) {
      std::lock_guard l(mu);
      if (closed || (deadline != Deadline{} && deadline <= std::chrono::steady_clock::now())) {
        auto ex = asio::get_associated_executor(handler, sock.get_executor());
        // Posted, not called: a direct call could resume the coroutine while this thread still
        // holds mu, which its next attempt locks again.
        asio::post(ex, [h = std::move(handler)]() mutable {
          std::move(h)(error_code(asio::error::operation_aborted));
        });
        return;
      }
      sock.async_wait(type, std::move(handler));
    };
    co_await asio::async_initiate<decltype(token), void(error_code)>(start, token);
  }

  // The frame holds the Impl, so an operation in flight never outlives the socket state.
  static Task<Result<size_t>> Run(std::shared_ptr<Impl> self, bool reading, FdOp op, void* arg) {
    co_return co_await self->RunLocked(reading, op, arg);
  }

  // One attempt under the lock. Sets `err` (and returns nothing) when the op failed with errno.
  Result<size_t> AttemptLocked(bool reading, FdOp op, void* arg, int& err) {
    err = 0;
    std::lock_guard l(mu);
    if (closed)
      return Fail(Error::Wrap(fmt::format("{}: {}", Op(reading ? "read" : "write"), errors::ErrClosed),
                              errors::ErrClosed));
    Deadline& deadline = reading ? read_deadline : write_deadline;
    // Checked before the op runs, so a passed deadline fails the call even when data is waiting.
    if (deadline != Deadline{} && deadline <= std::chrono::steady_clock::now()) {
      return Fail(Error::Wrap(fmt::format("{}: {}", Op(reading ? "read" : "write"), errors::ErrTimeout),
                              errors::ErrTimeout));
    }
    ssize_t n = op(sock.native_handle(), arg);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      if (reading) return Fail(errors::ErrEOF);
      return size_t{0};
    }
    // Read straight after the op, before unlocking or formatting can overwrite errno. The zero
    // returned below is a placeholder that callers ignore while err is set.
    err = errno;
    return size_t{0};
  }

  // 0 when the op would block.
  Result<size_t> TryOnce(bool reading, FdOp op, void* arg) {
    for (;;) {
      int err = 0;
      auto r = AttemptLocked(reading, op, arg, err);
      // Zero covers every final outcome, not just success: bytes moved, end of stream, closed and
      // timed out.
      if (err == 0) return r;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return size_t{0};
      return Fail(FromErrorCode(err, Op(reading ? "read" : "write")));
    }
  }

  // The lock is held within each attempt but not across the wait, so the other direction, Close
  // and the setters can get in between. Trying first means that data already there is returned
  // without a wait.
  Task<Result<size_t>> RunLocked(bool reading, FdOp op, void* arg) {
    Deadline& deadline = reading ? read_deadline : write_deadline;
    for (;;) {
      int err = 0;
      auto r = AttemptLocked(reading, op, arg, err);
      if (err == 0) co_return r;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        co_return Fail(FromErrorCode(err, Op(reading ? "read" : "write")));
      }
      const auto wait = reading ? asio::socket_base::wait_read : asio::socket_base::wait_write;
      co_await WaitReady(wait, deadline);
    }
  }

  static Task<void> AwaitRead(std::shared_ptr<Impl> self) {
    co_await self->WaitReady(asio::socket_base::wait_read, self->read_deadline);
  }
};

TcpConn::TcpConn(TcpSocket&& socket, Addr remote, bool no_delay_set)
    : impl_(std::make_shared<Impl>(std::move(socket), std::move(remote), no_delay_set)) {}

// Operations still in flight hold the Impl themselves; they wake and fail with ErrClosed.
TcpConn::~TcpConn() { (void)Close(); }

std::shared_ptr<TcpConn> TcpConn::New(TcpSocket&& socket, Addr remote, bool no_delay_set) {
  return std::make_shared<TcpConn>(std::move(socket), std::move(remote), no_delay_set);
}

Task<Result<size_t>> TcpConn::ReadWith(FdOp op, void* arg) { return Impl::Run(impl_, true, op, arg); }

Task<Result<size_t>> TcpConn::WriteWith(FdOp op, void* arg) { return Impl::Run(impl_, false, op, arg); }

Result<size_t> TcpConn::TryReadWith(FdOp op, void* arg) { return impl_->TryOnce(true, op, arg); }

Result<size_t> TcpConn::TryWriteWith(FdOp op, void* arg) { return impl_->TryOnce(false, op, arg); }

Task<void> TcpConn::AwaitReadReady() { return Impl::AwaitRead(impl_); }

Task<Result<void>> TcpConn::WaitReadable() {
  uint8_t probe;
  // MSG_PEEK leaves the byte in the socket for the next read. End of stream arrives as ErrEOF and
  // counts as readable; a timeout, a close or a socket error is passed on.
  auto r = co_await ReadWith([](int fd, void* a) -> ssize_t { return ::recv(fd, a, 1, MSG_PEEK); }, &probe);
  if (!r && !r.error().Is(errors::ErrEOF)) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<size_t>> TcpConn::Read(std::span<uint8_t> buf) {
  // recv with a zero-length buffer returns 0, which the attempt would report as the end of the
  // stream.
  if (buf.empty()) co_return size_t{0};
  co_return co_await ReadWith(
      [](int fd, void* a) -> ssize_t {
        auto* b = static_cast<std::span<uint8_t>*>(a);
        return ::recv(fd, b->data(), b->size(), 0);
      },
      &buf);
}

// Repeats until the kernel has taken everything: if send accepts 4 of 10 bytes, the next round
// starts at offset 4. An error partway returns only the error, not the count already sent. An
// empty buffer yields 0 without touching the socket, even after Close.
Task<Result<size_t>> TcpConn::Write(std::span<const uint8_t> buf) {
  size_t total = 0;
  while (total < buf.size()) {
    auto rest = buf.subspan(total);
    auto r = co_await WriteWith(
        [](int fd, void* a) -> ssize_t {
          auto* b = static_cast<std::span<const uint8_t>*>(a);
          // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
          // which by default ends the process; with it, send fails with EPIPE.
          return ::send(fd, b->data(), b->size(), MSG_NOSIGNAL);
        },
        &rest);
    if (!r) co_return Fail(r.error());
    total += *r;
  }
  co_return total;
}

// A repeated call succeeds and does nothing. Closing under the lock keeps an attempt from using a
// descriptor number that the system has since given to another file.
Result<void> TcpConn::Close() {
  std::lock_guard l(impl_->mu);
  if (impl_->closed) return {};
  impl_->closed = true;
  impl_->read_timer.cancel();
  impl_->write_timer.cancel();
  error_code ec;
  // close() aborts the pending readiness waits; their loops then see `closed`.
  impl_->sock.close(ec);
  if (ec) return Fail(FromSystemError(ec, "close"));
  return {};
}

Task<Result<void>> TcpConn::CloseWrite() {
  // Holding the lock in a coroutine works here because nothing is awaited before it returns.
  std::lock_guard l(impl_->mu);
  if (impl_->closed) co_return Fail(errors::ErrClosed);
  error_code ec;
  impl_->sock.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return Fail(FromSystemError(ec, "shutdown"));
  co_return Result<void>{};
}

Addr TcpConn::LocalAddr() const { return impl_->local; }
Addr TcpConn::RemoteAddr() const { return impl_->remote; }

Result<void> TcpConn::SetDeadline(Deadline t) {
  // One hold of the lock covers both directions, so no attempt sees just one of them changed.
  std::lock_guard l(impl_->mu);
  impl_->ArmLocked(impl_->read_timer, impl_->read_deadline, t);
  impl_->ArmLocked(impl_->write_timer, impl_->write_deadline, t);
  return {};
}

Result<void> TcpConn::SetReadDeadline(Deadline t) {
  std::lock_guard l(impl_->mu);
  impl_->ArmLocked(impl_->read_timer, impl_->read_deadline, t);
  return {};
}

Result<void> TcpConn::SetWriteDeadline(Deadline t) {
  std::lock_guard l(impl_->mu);
  impl_->ArmLocked(impl_->write_timer, impl_->write_deadline, t);
  return {};
}

TcpSocket& TcpConn::Socket() { return impl_->sock; }

// Another thread may close the connection right after this returns, so only a true answer stays
// valid.
bool TcpConn::Closed() const {
  std::lock_guard l(impl_->mu);
  return impl_->closed;
}

}  // namespace common::net
