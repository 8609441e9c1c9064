/*
 * Drives a non-blocking UDP socket from coroutines. Each read or write tries its system call under
 * the lock in Run; if the kernel has nothing to give or take, it parks in WaitReady and tries
 * again once woken. Close, the deadline setters and the timers never hand a result to a parked
 * operation: they change the shared state under that lock and abort the wait, and Run then reads
 * the state to learn why it woke. The public methods are thin wrappers that keep the shared Impl
 * alive while they run and translate addresses on the way in and out.
 */
#include "common/net/udp_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/buf/allocator.h"
#include "common/net/close_now.h"
#include "common/system_error.h"

namespace common::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr int64_t kPacketBufferSize = 16384;

// A family other than IPv4 or IPv6, including storage still zeroed, gives an empty address.
Socksaddr FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return Socksaddr::From(AddrPort(IP::V4(b), ntohs(sin.sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    // The scope id travels as a decimal zone, so scope 2 becomes zone "2" and ToSockaddr can read
    // it back as a number. Unmap makes an IPv4 peer seen through an IPv6 socket look like plain
    // IPv4, so a peer has one form whatever the socket's family.
    std::string zone = sin6.sin6_scope_id != 0 ? std::to_string(sin6.sin6_scope_id) : std::string();
    return Socksaddr::From(AddrPort(IP::V6(b, std::move(zone)).Unmap(), ntohs(sin6.sin6_port)));
  }
  return {};
}

// The destination in the socket's family: IPv4 destinations are mapped on an IPv6 socket.
Result<socklen_t> ToSockaddr(const Socksaddr& to, int family, sockaddr_storage& ss) {
  if (!to.IsIP()) return Fail(Errorf("write udp: destination {} is not an IP address", to.String()));
  std::memset(&ss, 0, sizeof ss);
  const IP& ip = to.addr;
  if (family == AF_INET) {
    if (!ip.Unmap().Is4()) return Fail(Errorf("write udp: address {} not IPv4", ip.String()));
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(to.port);
    std::memcpy(&sin.sin_addr, ip.Unmap().Bytes().data(), 4);
    return socklen_t{sizeof sin};
  }
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(to.port);
  std::memcpy(&sin6.sin6_addr, ip.To16().Raw16().data(), 16);
  // A zone that is all digits is the scope id itself; otherwise it is looked up as an interface
  // name. The lookup gives 0 for an unknown name, which leaves the scope unset.
  if (!ip.Zone().empty()) {
    char* end = nullptr;
    unsigned long scope = std::strtoul(ip.Zone().c_str(), &end, 10);
    sin6.sin6_scope_id =
        (end && *end == '\0') ? static_cast<uint32_t>(scope) : if_nametoindex(ip.Zone().c_str());
  }
  return socklen_t{sizeof sin6};
}

// The values index both `timers` and `deadlines`, so they must stay 0 and 1.
enum Dir { kRead = 0, kWrite = 1 };

}  // namespace

struct UDPConn::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(UdpSocket&& s)
      : sock(std::move(s)),
        timers{asio::steady_timer(sock.get_executor()), asio::steady_timer(sock.get_executor())} {
    error_code ec;
    // Run makes its system calls while holding the lock, so a blocking descriptor would stall
    // Close and the setters along with the call.
    sock.non_blocking(true, ec);
    // The address and family are taken once, here, and not changed later. That lets LocalAddr and
    // WriteTo read them without the lock and keeps them available after Close. If the endpoint
    // cannot be read, the defaults below stay.
    auto ep = sock.local_endpoint(ec);
    if (!ec) {
      sockaddr_storage ss{};
      std::memcpy(&ss, ep.data(), std::min<size_t>(ep.size(), sizeof ss));
      local = Addr("udp", FromSockaddr(ss));
      family = ep.protocol().family();
    }
  }

  // Guards every use of sock and the timers, and the fields below.
  mutable std::mutex mu;
  UdpSocket sock;
  asio::steady_timer timers[2];
  // A default-constructed Deadline means none.
  Deadline deadlines[2]{};
  bool closed = false;
  int family = AF_INET6;
  Addr local;

  // Needs `mu` held. The default value is excluded first, since as a time point it would count as
  // long past.
  bool PassedLocked(Dir d) const {
    return deadlines[d] != Deadline{} && deadlines[d] <= std::chrono::steady_clock::now();
  }

  // Needs `mu` held. Cancelling aborts the waits of both directions, so a reader may wake because
  // of a write deadline; that costs it one more attempt and nothing else.
  void WakeAllLocked() {
    error_code ignored;
    if (!closed) sock.cancel(ignored);
  }

  // Needs `mu` held. A deadline moved to another future time only re-arms the timer and leaves the
  // pending wait alone. A timer handler already queued when its timer is cancelled may still run,
  // which is harmless: the woken operation compares the clock with the new deadline and waits
  // again.
  void ArmLocked(Dir d, Deadline t) {
    deadlines[d] = t;
    if (closed) return;
    timers[d].cancel();
    if (t == Deadline{}) {
      WakeAllLocked();  // a pending wait re-checks and waits on without a deadline
      return;
    }
    if (t <= std::chrono::steady_clock::now()) {
      WakeAllLocked();
      return;
    }
    timers[d].expires_at(t);
    // The timer holds only a weak reference, so a deadline an hour away does not keep a dropped
    // connection's state in memory.
    timers[d].async_wait([weak = weak_from_this()](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        std::lock_guard l(self->mu);
        // Both directions wake; each re-checks its own deadline.
        self->WakeAllLocked();
      }
    });
  }

  // One readiness wait, started under the lock so that it never races with Close. The deadline is
  // checked again here: a timer that fired since the failed attempt found no wait to cancel.
  // Cancelling the awaiting task wakes it through the same lock.
  Task<Result<void>> WaitReady(Dir d) {
    // Set by the cancellation handler; it lives in this frame, which outlives the handler.
    std::atomic<bool> cancelled{false};
    auto initiate = [this, d, flag = &cancelled](auto handler) {
      std::lock_guard l(mu);
      if (closed || PassedLocked(d)) {
        // Posted, not called: resuming the coroutine right here would send it back to Run, which
        // locks `mu` while this lambda still holds it.
        asio::post(asio::append(std::move(handler), error_code(asio::error::operation_aborted)));
        return;
      }
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.assign([self = shared_from_this(), flag](asio::cancellation_type) {
          std::lock_guard l(self->mu);
          *flag = true;
          self->WakeAllLocked();
        });
      }
      // The empty slot keeps Asio from installing its own cancellation handler for the wait, which
      // would replace the one assigned above and cancel without taking the lock.
      sock.async_wait(d == kRead ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                      asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    std::tuple<error_code> done =
        co_await asio::async_initiate<decltype(token), void(error_code)>(initiate, token);
    const error_code ec = std::get<0>(done);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // Drops the cancellation handler, which points at `cancelled`, before this frame can go away.
    state.slot().clear();
    if (cancelled) co_return Fail(errors::ErrCanceled);
    // An aborted wait is not an error in itself. It returns success, and Run finds out whether a
    // close, a deadline or a mere re-check was behind it.
    if (ec && ec != asio::error::operation_aborted) co_return Fail(FromSystemError(ec, "wait udp"));
    co_return Result<void>{};
  }

  // Runs `op` (a non-blocking system call on the descriptor) until it stops reporting EAGAIN.
  template <typename Op>
  Task<Result<ssize_t>> Run(Dir d, Op op) {
    for (;;) {
      int err = 0;
      {
        std::lock_guard l(mu);
        // Closed is tested before the deadline, so a closed connection reports ErrClosed even when
        // its deadline has passed too. Both tests share the lock with the system call, so the
        // descriptor cannot be closed between test and use.
        if (closed) co_return Fail(errors::ErrClosed);
        if (PassedLocked(d)) co_return Fail(errors::ErrTimeout);
        ssize_t n = op(sock.native_handle());
        // Zero is a success as well: it is an empty datagram, not an end of stream.
        if (n >= 0) co_return n;
        // Saved before the lock is released, since later calls may overwrite errno.
        err = errno;
      }
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        co_return Fail(FromErrorCode(err, d == kRead ? "read udp" : "write udp"));
      }
      // Reached with the lock released, as WaitReady takes it again. Readiness is only a hint, so
      // the loop repeats the call instead of assuming it will succeed.
      if (auto r = co_await WaitReady(d); !r) co_return Fail(r.error());
    }
  }

  Task<Result<PacketConn::ReadResult>> Receive(std::span<uint8_t> buf) {
    sockaddr_storage ss{};
    auto recv = [&](int fd) {
      // The kernel overwrites the length, so each attempt starts from the full size again.
      socklen_t len = sizeof ss;
      return ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    };
    auto r = co_await Run(kRead, recv);
    if (!r) co_return Fail(r.error());
    co_return PacketConn::ReadResult{static_cast<size_t>(*r), FromSockaddr(ss)};
  }
};

UDPConn::UDPConn(UdpSocket&& socket) : impl_(std::make_shared<Impl>(std::move(socket))) {}

// Operations still pending hold their own reference to the Impl; closing wakes them and they end
// with ErrClosed.
UDPConn::~UDPConn() { (void)Close(); }

Result<std::shared_ptr<UDPConn>> UDPConn::Listen(const asio::any_io_executor& ex, const AddrPort& local,
                                                 bool reuse_port) {
  error_code ec;
  auto addr = asio::ip::make_address(local.Addr().String(), ec);
  if (ec) return Fail(FromSystemError(ec, "listen udp"));
  asio::ip::udp::endpoint ep(addr, local.Port());
  UdpSocket sock(ex);
  sock.open(ep.protocol(), ec);
  if (!ec && reuse_port) {
    int on = 1;
    // Must come before bind, which is where the kernel decides whether the port may be shared.
    if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      ec.assign(errno, boost::system::system_category());
  }
  if (!ec) sock.bind(ep, ec);
  if (ec) return Fail(FromSystemError(ec, fmt::format("listen udp {}", local.String())));
  return std::make_shared<UDPConn>(std::move(sock));
}

// Each operation holds the Impl, so a pending one never outlives the socket state when the last
// holder of the connection lets go meanwhile.
Task<Result<PacketConn::ReadResult>> UDPConn::ReadFrom(std::span<uint8_t> buf) {
  auto self = impl_;
  co_return co_await self->Receive(buf);
}

Task<Result<PacketConn::WaitReadResult>> UDPConn::WaitReadFrom() {
  auto self = impl_;
  buf::Block block = buf::Get(kPacketBufferSize);
  auto r = co_await self->Receive(block.Span());
  // On failure or an empty datagram the block goes back to the pool here. Otherwise that duty
  // passes to the release function, and the data is valid only until it is called.
  if (!r || r->n == 0) {
    (void)buf::Put(block);
    if (!r) co_return Fail(r.error());
    co_return WaitReadResult{{}, {}, std::move(r->from)};
  }
  co_return WaitReadResult{block.Span().first(r->n), [block] { (void)buf::Put(block); }, std::move(r->from)};
}

Task<Result<size_t>> UDPConn::WriteTo(std::span<const uint8_t> buf, const Socksaddr& to) {
  auto self = impl_;
  sockaddr_storage ss;
  // Translated once, before the first attempt, so a destination the socket cannot reach fails
  // without a system call.
  auto len = ToSockaddr(to, self->family, ss);
  if (!len) co_return Fail(len.error());
  auto send = [&](int fd) {
    return ::sendto(fd, buf.data(), buf.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), *len);
  };
  auto r = co_await self->Run(kWrite, send);
  if (!r) co_return Fail(r.error());
  co_return static_cast<size_t>(*r);
}

Result<void> UDPConn::Close() {
  std::lock_guard l(impl_->mu);
  // Closing again is a success and does nothing.
  if (impl_->closed) return {};
  // Set before the socket is closed, so a timer handler that is already queued will not cancel on
  // a closed socket.
  impl_->closed = true;
  impl_->timers[kRead].cancel();
  impl_->timers[kWrite].cancel();
  error_code ec;
  // The close aborts the pending readiness waits; their loops then see `closed`.
  CloseNow(impl_->sock, ec);
  if (ec) return Fail(FromSystemError(ec, "close udp"));
  return {};
}

Addr UDPConn::LocalAddr() const { return impl_->local; }

// Both directions change under one lock, so no operation sees only one of them moved.
Result<void> UDPConn::SetDeadline(Deadline t) {
  std::lock_guard l(impl_->mu);
  impl_->ArmLocked(kRead, t);
  impl_->ArmLocked(kWrite, t);
  return {};
}

Result<void> UDPConn::SetReadDeadline(Deadline t) {
  std::lock_guard l(impl_->mu);
  impl_->ArmLocked(kRead, t);
  return {};
}

Result<void> UDPConn::SetWriteDeadline(Deadline t) {
  std::lock_guard l(impl_->mu);
  impl_->ArmLocked(kWrite, t);
  return {};
}

UdpSocket& UDPConn::Socket() { return impl_->sock; }

Result<void> UDPConn::Control(const std::function<Result<void>(int fd)>& f) {
  std::lock_guard l(impl_->mu);
  if (impl_->closed) return Fail(errors::ErrClosed);
  return f(impl_->sock.native_handle());
}

}  // namespace common::net
