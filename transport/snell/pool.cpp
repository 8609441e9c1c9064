/*
 * Lends Snell streams out one request at a time and takes them back for reuse. Pool::GetContext
 * wraps an idle or new stream in a PoolConn; its Close spawns HandBack, which returns the stream
 * through Put or PutEnded. Before a stream becomes idle its end marker must have been written once
 * and its reply flag cleared, or the next request would start out of step. Operations and Close
 * coordinate through the atomics in State.
 */
#include "transport/snell/pool.h"

#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "common/runtime.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace transport::snell {

using common::Result;
using common::net::Task;

namespace {

// Hands a finished request's stream back, off the task that closed it.
Task<void> HandBack(std::shared_ptr<Pool> pool, std::shared_ptr<Snell> snell, bool ended) {
  // Put writes the end marker and clears the reply flag through HalfClose. If CloseWrite already
  // sent the marker, a second one would end the next request too early, so only the flag is
  // cleared.
  if (!ended) {
    co_await pool->Put(std::move(snell));
    co_return;
  }
  snell->SetReply(false);
  pool->PutEnded(std::move(snell));
}

}  // namespace

Pool::Pool(Factory factory, common::SteadyClock clock) : idle_(std::move(factory)) {
  idle_.size_ = kPoolSize;
  idle_.max_age_ = kPoolMaxIdleMs;
  // Streams the idle set discards are closed here, since no PoolConn holds them any more.
  idle_.evict_ = [](std::shared_ptr<Snell> s) { (void)s->Close(); };
  if (clock) idle_.now_ = std::move(clock);
}

Task<Result<common::net::ConnPtr>> Pool::GetContext(common::Context ctx) {
  auto snell = co_await idle_.GetContext(std::move(ctx));
  if (!snell) co_return common::Fail(snell.error());
  // The executor is captured now because Close is no coroutine and needs one to spawn the
  // hand-back on.
  auto ex = co_await boost::asio::this_coro::executor;
  // Requires the pool to be owned by a shared_ptr, as NewPool makes it; the reference keeps the
  // pool alive while a request is out.
  auto self = shared_from_this();
  co_return std::make_shared<PoolConn>(std::move(*snell), std::move(self), std::move(ex));
}

Task<Result<common::net::ConnPtr>> Pool::Get() {
  common::Context ctx = common::Context::Background();
  co_return co_await GetContext(std::move(ctx));
}

Task<void> Pool::Put(std::shared_ptr<Snell> snell) {
  auto ended = co_await HalfClose(*snell);
  if (!ended) {
    (void)snell->Close();
    co_return;
  }
  idle_.Put(std::move(snell));
}

void Pool::PutEnded(std::shared_ptr<Snell> snell) { idle_.Put(std::move(snell)); }

std::shared_ptr<Pool> NewPool(Pool::Factory factory, common::SteadyClock clock) {
  return std::make_shared<Pool>(std::move(factory), std::move(clock));
}

struct PoolConn::State {
  std::shared_ptr<Snell> snell;
  std::shared_ptr<Pool> pool;
  boost::asio::any_io_executor ex;
  std::atomic<int> busy{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> ended{false};  // our end marker went out (CloseWrite)
};

namespace {

// Counts an operation in flight for Close.
class Busy {
 public:
  explicit Busy(std::atomic<int>& n) : n_(n) { n_.fetch_add(1); }
  // Runs on each exit from the coroutine, so early returns and errors are counted down too.
  ~Busy() { n_.fetch_sub(1); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  std::atomic<int>& n_;
};

}  // namespace

PoolConn::PoolConn(std::shared_ptr<Snell> snell, std::shared_ptr<Pool> pool, boost::asio::any_io_executor ex)
    : s_(std::make_shared<State>()) {
  s_->snell = std::move(snell);
  s_->pool = std::move(pool);
  s_->ex = std::move(ex);
}

// Destruction alone neither closes the stream nor hands it back; only Close does.
PoolConn::~PoolConn() = default;

common::net::Addr PoolConn::LocalAddr() const { return s_->snell->LocalAddr(); }
common::net::Addr PoolConn::RemoteAddr() const { return s_->snell->RemoteAddr(); }
Result<void> PoolConn::SetDeadline(common::net::Deadline t) { return s_->snell->SetDeadline(t); }
Result<void> PoolConn::SetReadDeadline(common::net::Deadline t) { return s_->snell->SetReadDeadline(t); }
Result<void> PoolConn::SetWriteDeadline(common::net::Deadline t) { return s_->snell->SetWriteDeadline(t); }
common::net::Conn* PoolConn::Upstream() { return s_->snell.get(); }

Task<Result<size_t>> PoolConn::Read(std::span<uint8_t> buf) {
  std::shared_ptr<State> s = s_;
  // Counted before `closed` is tested, while Close sets `closed` before it reads the count.
  // Whatever the interleaving, either the operation sees the close or Close sees the operation, so
  // a stream in use is not handed on.
  Busy busy(s->busy);
  if (s->closed.load()) co_return common::Fail(common::errors::ErrClosed);
  // Sampled first because Snell::Read sets the flag itself, even when it then fails.
  const bool had_reply = s->snell->Reply();
  auto n = co_await s->snell->Read(buf);
  // Once the reply has been read, the same error means that this response has ended and goes to
  // the caller. Otherwise one retry is made; without clearing the flag, it would return the reply
  // byte as data.
  if (!n && !had_reply && n.error().Is(shadowsocks::shadowaead::ErrZeroChunk)) {
    // The end marker of the previous response on this stream: this request's reply comes next.
    s->snell->SetReply(false);
    n = co_await s->snell->Read(buf);
  }
  co_return n;
}

Task<Result<size_t>> PoolConn::Write(std::span<const uint8_t> buf) {
  std::shared_ptr<State> s = s_;
  Busy busy(s->busy);
  if (s->closed.load()) co_return common::Fail(common::errors::ErrClosed);
  // No bytes would send an end marker: the request goes on.
  if (buf.empty()) co_return size_t{0};
  co_return co_await s->snell->Write(buf);
}

Task<Result<void>> PoolConn::CloseWrite() {
  std::shared_ptr<State> s = s_;
  Busy busy(s->busy);
  if (s->closed.load()) co_return common::Fail(common::errors::ErrClosed);
  // A repeated call succeeds without sending a second marker.
  if (s->ended.load()) co_return Result<void>{};
  const std::span<const uint8_t> nothing;
  auto w = co_await s->snell->Write(nothing);
  if (!w) co_return common::Fail(w.error());
  // Set only after the write succeeds, so after a failure HandBack still tries to send the marker.
  s->ended.store(true);
  co_return Result<void>{};
}

Result<void> PoolConn::Close() {
  // The exchange lets one caller through, so the stream is handed back at most once. The read
  // deadline is then reset so that this request's does not carry over to the next.
  if (s_->closed.exchange(true)) return {};
  (void)s_->snell->SetReadDeadline({});
  if (s_->busy.load() > 0) {
    (void)s_->snell->Close();
    return {};
  }
  // The marker write has to be awaited, which Close cannot do. HandBack gets its own references
  // and does not need this wrapper to survive.
  common::SpawnOn(s_->ex, HandBack(s_->pool, s_->snell, s_->ended.load()));
  return {};
}

}  // namespace transport::snell
