#include "transport/snell/pool.h"

#include <boost/asio/this_coro.hpp>

#include "common/runtime.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace transport::snell {

using common::Result;
using common::net::Task;

namespace {

// Hands a finished request's stream back, off the task that closed it.
Task<void> HandBack(std::shared_ptr<Pool> pool, std::shared_ptr<Snell> snell, bool ended) {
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
  idle_.evict_ = [](std::shared_ptr<Snell> s) { (void)s->Close(); };
  if (clock) idle_.now_ = std::move(clock);
}

Task<Result<common::net::ConnPtr>> Pool::GetContext(common::Context ctx) {
  auto snell = co_await idle_.GetContext(std::move(ctx));
  if (!snell) co_return common::Fail(snell.error());
  auto ex = co_await boost::asio::this_coro::executor;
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

// Counts an operation in flight for Close.
class PoolConn::Busy {
 public:
  explicit Busy(std::atomic<int>& n) : n_(n) { n_.fetch_add(1); }
  ~Busy() { n_.fetch_sub(1); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  std::atomic<int>& n_;
};

PoolConn::PoolConn(std::shared_ptr<Snell> snell, std::shared_ptr<Pool> pool, boost::asio::any_io_executor ex)
    : snell_(std::move(snell)), pool_(std::move(pool)), ex_(std::move(ex)) {}

PoolConn::~PoolConn() = default;

Task<Result<size_t>> PoolConn::Read(std::span<uint8_t> buf) {
  Busy busy(busy_);
  if (closed_.load()) co_return common::Fail(common::errors::ErrClosed);
  const bool had_reply = snell_->Reply();
  auto n = co_await snell_->Read(buf);
  if (!n && !had_reply && n.error().Is(shadowsocks::shadowaead::ErrZeroChunk)) {
    // The end marker of the previous response on this stream: this request's reply comes next.
    snell_->SetReply(false);
    n = co_await snell_->Read(buf);
  }
  co_return n;
}

Task<Result<size_t>> PoolConn::Write(std::span<const uint8_t> buf) {
  Busy busy(busy_);
  if (closed_.load()) co_return common::Fail(common::errors::ErrClosed);
  // No bytes would send an end marker: the request goes on.
  if (buf.empty()) co_return size_t{0};
  co_return co_await snell_->Write(buf);
}

Task<Result<void>> PoolConn::CloseWrite() {
  Busy busy(busy_);
  if (closed_.load()) co_return common::Fail(common::errors::ErrClosed);
  if (ended_.load()) co_return Result<void>{};
  const std::span<const uint8_t> nothing;
  auto w = co_await snell_->Write(nothing);
  if (!w) co_return common::Fail(w.error());
  ended_.store(true);
  co_return Result<void>{};
}

Result<void> PoolConn::Close() {
  if (closed_.exchange(true)) return {};
  (void)snell_->SetReadDeadline({});
  if (busy_.load() > 0) {
    (void)snell_->Close();
    return {};
  }
  common::SpawnOn(ex_, HandBack(pool_, snell_, ended_.load()));
  return {};
}

}  // namespace transport::snell
