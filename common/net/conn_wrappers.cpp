/*
 * Implements small connection wrappers and the helpers that act on a whole stack of them. The
 * wrappers put something ahead of the inner connection's reads, such as held bytes or a handshake
 * response, or present a packet connection as a stream with one fixed peer. The stack helpers walk
 * from the outer layer through Upstream. A context can also be tied to a connection, so that
 * cancellation or a deadline closes it, and WebSocket keys and payload masking are handled at the
 * end.
 */
#include "common/net/conn_wrappers.h"


#include <bit>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/net/deadline/deadline.h"
#include "common/net/packet.h"
#include "common/net/pipe.h"
#include "common/runtime.h"

namespace common::net {

namespace asio = boost::asio;

// Held bytes are served alone, even when `buf` has room for more, so such a read does not wait for
// the stream. With 10 bytes held and a 4-byte buffer, three reads return 4, 4 and 2, and the
// fourth goes to the inner connection.
Task<Result<size_t>> CachedConn::Read(std::span<uint8_t> buf) {
  if (pos_ < data_.size()) {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    if (pos_ == data_.size()) {
      data_ = {};
      pos_ = 0;
    }
    co_return n;
  }
  co_return co_await conn_->Read(buf);
}

std::span<uint8_t> CachedConn::TakeCached() {
  std::span<uint8_t> rest(data_.data() + pos_, data_.size() - pos_);
  // The memory stays with the wrapper until the next read, which then finds it consumed.
  pos_ = data_.size();
  return rest;
}

Task<Result<void>> CachedConn::ReadBuffer(buf::Buffer& buffer) {
  // Once nothing is held, the call goes to the inner ReadBuffer and not to Read, which keeps any
  // buffer handling of its own that the inner connection has.
  if (pos_ < data_.size()) {
    auto n = co_await Read(buffer.FreeBytes());
    if (!n) co_return Fail(n.error());
    buffer.Extend(*n);
    co_return Result<void>{};
  }
  co_return co_await conn_->ReadBuffer(buffer);
}

// The buffer is a view of this wrapper's memory, so the wrapper has to outlive its use.
std::optional<buf::Buffer> CachedConn::ReadCached() {
  auto rest = TakeCached();
  if (rest.empty()) return std::nullopt;
  return buf::Buffer::As(rest);
}

Task<Result<void>> EarlyConn::ReadBuffer(buf::Buffer& buffer) {
  if (auto r = co_await Response(); !r) co_return r;
  co_return co_await conn_->ReadBuffer(buffer);
}

ConnPtr NewCachedConn(ConnPtr conn, std::vector<uint8_t> data) {
  return std::make_shared<CachedConn>(std::move(conn), std::move(data));
}

// The flag is loaded first: its acquire pairs with the release in Response and makes `res_err_`
// readable from another thread.
bool EarlyConn::Success() const { return done_.load(std::memory_order_acquire) && !res_err_; }

// Runs the response check once, however many reads arrive together. The first caller to flip
// `started_` runs it and the others wait on `res_once_`. The outcome is kept, so after a failure
// every later read gets the same error; without a check function the response counts as
// successful.
Task<Result<void>> EarlyConn::Response() {
  if (!done_.load(std::memory_order_acquire)) {
    if (!started_.exchange(true)) {
      if (res_func_) {
        auto r = co_await res_func_();
        if (!r) res_err_ = r.error();
      }
      // Must come after `res_err_` is written and before the waiters wake, since a reader that
      // sees the flag set goes on to read the error without a lock.
      done_.store(true, std::memory_order_release);
      res_once_.Set();
    } else {
      (void)co_await res_once_.Wait();
    }
  }
  if (res_err_) co_return Fail(*res_err_);
  co_return Result<void>{};
}

Task<Result<size_t>> EarlyConn::Read(std::span<uint8_t> buf) {
  if (auto r = co_await Response(); !r) co_return Fail(r.error());
  co_return co_await conn_->Read(buf);
}

ConnPtr NewEarlyConn(ConnPtr conn, EarlyConn::Check check) {
  return std::make_shared<EarlyConn>(std::move(conn), std::move(check));
}

ConnPtr NewRefConn(ConnPtr conn, std::shared_ptr<const void> owner) {
  return std::make_shared<RefConn>(std::move(conn), std::move(owner));
}

// The datagram's source is dropped, so a packet from another sender is returned like one from the
// bound peer.
Task<Result<size_t>> BindPacketConn::Read(std::span<uint8_t> buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  co_return r->n;
}

Task<Result<size_t>> BindPacketConn::Write(std::span<const uint8_t> buf) {
  return pc_->WriteTo(buf, r_addr_.Endpoint());
}

Addr BindPacketConn::LocalAddr() const {
  Addr a = pc_->LocalAddr();
  if (a.IsEmpty()) return Addr::Udp(AddrPort(IP::V4(0, 0, 0, 0), 0));
  return a;
}

ConnPtr NewBindPacketConn(PacketConnPtr pc, Addr remote) {
  return std::make_shared<BindPacketConn>(NewEnhancePacketConn(std::move(pc)), std::move(remote));
}

Addr NewCustomAddr(std::string network, std::string text, Addr raw) {
  return Addr::Custom(std::move(network), std::move(text), std::make_shared<const Addr>(std::move(raw)));
}

namespace {

// State shared by the cancel callback, the deadline timer and the stop function, which may run on
// different threads. `mu` guards the flags, and `fired` and `stopped` settle who came first: once
// stopped, a late trigger does nothing.
struct ContextWatch {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool fired = false;
  bool close_done = false;
  ConnPtr conn;
  CancelRegistration reg;
  std::optional<asio::steady_timer> timer;

  void Fire() {
    {
      std::lock_guard l(mu);
      if (stopped || fired) return;
      fired = true;
    }
    (void)conn->Close();
    // The lock was given up during Close and is taken again here, so a Stop waiting on `cv` cannot
    // miss the change.
    std::lock_guard l(mu);
    close_done = true;
    cv.notify_all();
  }

  // Ends the watch; waits for a close already under way and then reports the context's error.
  void Stop(const Context& ctx, Error* err) {
    CancelRegistration r;
    bool was_fired;
    {
      std::unique_lock l(mu);
      stopped = true;
      // Taken out under the lock but reset after it is released, because the cancel callback needs
      // the same mutex.
      r = std::move(reg);
      was_fired = fired;
      // Without this wait the caller could go on to use the connection while the other thread is
      // still closing it.
      if (was_fired) cv.wait(l, [&] { return close_done; });
    }
    r.Reset();
    if (was_fired && err) {
      // The I/O error that the forced close caused is replaced by the context's own error, which
      // names the real reason. If the context reports none, the caller's error stays.
      if (auto e = ctx.Err()) *err = *e;
    }
  }
};

}  // namespace

// Closes `conn` when the context is cancelled or its deadline passes. The caller must run the
// returned function when its operation ends, passing its error to have it replaced if the watch
// fired, or null.
std::function<void(Error*)> SetupContextForConn(const Context& ctx, ConnPtr conn) {
  auto w = std::make_shared<ContextWatch>();
  w->conn = std::move(conn);
  // Close is synchronous and never blocks, so it runs right in the cancel callback.
  w->reg = ctx.OnCancel([w](const Error&) { w->Fire(); });
  auto deadline = ctx.Deadline();
  if (!deadline) {
    return [w, ctx](Error* err) { w->Stop(ctx, err); };
  }
  auto strand = CurrentLoop().get_executor();
  // Deadlines do not run cancel callbacks: a timer watches this one.
  asio::post(strand, [w, strand, d = *deadline] {
    std::lock_guard l(w->mu);
    // The stop function may run before this posted task does, and then no timer must be armed.
    if (w->stopped) return;
    w->timer.emplace(strand, d);
    w->timer->async_wait([w](const boost::system::error_code& ec) {
      // A cancelled timer completes with an error code, so only a real expiry closes the
      // connection.
      if (!ec) w->Fire();
    });
  });
  return [w, ctx, strand](Error* err) {
    w->Stop(ctx, err);
    // The timer is created and cancelled on the same executor, so the cancel is posted there too.
    asio::post(strand, [w] {
      std::lock_guard l(w->mu);
      if (w->timer) w->timer->cancel();
    });
  };
}

ConnPtr NewDeadlineConn(ConnPtr conn) {
  // Pipes and connections that already have the deadline wrapper are returned as they are, which
  // avoids a second layer.
  if (IsPipe(conn.get()) || deadline::IsConn(conn.get())) return conn;
  return deadline::NewConn(std::move(conn));
}

bool NeedHandshake(Conn* conn) {
  for (Conn* c = conn; c; c = c->Upstream()) {
    if (c->NeedHandshake()) return true;
  }
  return false;
}

// Asks each layer in turn to end the write direction and stops at the first that supports it, even
// if that attempt failed. Only when all of them answer ErrUnsupported is the whole connection
// closed, which ends reading as well.
Task<void> CloseWrite(Conn* conn) {
  for (Conn* c = conn; c; c = c->Upstream()) {
    auto r = co_await c->CloseWrite();
    if (r || !r.error().Is(errors::ErrUnsupported)) co_return;
  }
  (void)conn->Close();
}

std::string GetWebSocketSecAccept(std::string_view key) {
  // WebSocketAccept gets exactly 24 bytes: a shorter key is filled up with zero bytes and a longer
  // one is cut.
  std::string fixed(24, '\0');
  std::memcpy(fixed.data(), key.data(), std::min<size_t>(key.size(), 24));
  return WebSocketAccept(fixed);
}

static_assert(std::endian::native == std::endian::little, "word-wise masking assumes little-endian");

namespace {
// XORs whole little-endian words of `key` over the front of the payload.
template <typename W>
void XorWords(uint8_t*& p, size_t& n, W key) {
  while (n >= sizeof(W)) {
    W v;
    // Copying through memcpy keeps the access valid when the payload does not start on a word
    // boundary.
    std::memcpy(&v, p, sizeof v);
    v ^= key;
    std::memcpy(p, &v, sizeof v);
    p += sizeof v;
    n -= sizeof v;
  }
}
}  // namespace

// The lowest byte of the key masks the first payload byte. For 15 bytes, 8 go through the doubled
// key, 4 through the plain one, and the last 3 take key bytes 0, 1 and 2. Both word sizes are
// multiples of 4, so the key needs no rotation between the stages. Applying the same mask twice
// restores the payload. Each call starts at key byte 0, so a payload split elsewhere than at a
// multiple of 4 needs a rotated key for its next part.
void MaskWebSocket(uint32_t key, std::span<uint8_t> payload) {
  uint8_t* p = payload.data();
  size_t n = payload.size();
  XorWords<uint64_t>(p, n, static_cast<uint64_t>(key) | (static_cast<uint64_t>(key) << 32));
  XorWords<uint32_t>(p, n, key);
  for (size_t i = 0; i < n; i++) {
    p[i] ^= static_cast<uint8_t>(key);
    key = (key >> 8) | (key << 24);
  }
}

}  // namespace common::net
