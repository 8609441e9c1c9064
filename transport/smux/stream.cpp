/*
 * Moves bytes between callers and a session's shared writer, parking an operation whenever it has
 * to wait. The session puts data in through Push and Read takes it out, then reports the amount to
 * the owner; Write cuts its buffer into frames, queues each one and stays in AwaitSent until it
 * has left. An operation checks the state under mu_, adds its parker to parked_ before unlocking
 * and checks again once woken, so a new reason to stop must call NotifyLocked. The owner is held
 * weakly and called with mu_ released.
 */
#include "transport/smux/stream.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

namespace transport::smux {

namespace {

using common::Result;
using common::net::Deadline;
using common::net::Task;

// Deadline{} stands for no deadline and never passes.
bool Passed(Deadline d) { return d != Deadline{} && std::chrono::steady_clock::now() >= d; }

}  // namespace

Task<Result<void>> AwaitSent(StreamOwner& owner, std::shared_ptr<StreamOwner::Pending> pending,
                             std::shared_ptr<common::sync::Parker> parker, WriteWait wait) {
  for (;;) {
    Deadline until{};
    {
      // The queue's mutex comes before the stream's; code that needs both must keep this order to
      // avoid deadlock.
      std::lock_guard ql(owner.QueueMutex());
      // Looked at before stop(), so a frame that has gone out counts as sent even if the stream
      // was closed meanwhile.
      if (pending->done) {
        if (pending->error) {
          // Closing a stream that owns its session ends the session too, which fails the frame; the
          // writer is told of the close it was woken by, not of the session's end that followed.
          std::lock_guard l(wait.mu);
          if (auto stop = wait.stop(); stop && stop->Is(common::errors::ErrClosed))
            co_return common::Fail(*stop);
          co_return common::Fail(*pending->error);
        }
        co_return Result<void>{};
      }
      std::lock_guard l(wait.mu);
      if (auto stop = wait.stop()) {
        // A frame already on its way finishes in the background, so the session stays in step; one not
        // started is dropped.
        pending->abandoned = true;
        co_return common::Fail(*stop);
      }
      // Parking under the same lock as the stop() check leaves no gap in which a close or a new
      // deadline could go unnoticed.
      wait.parked.push_back(parker);
      until = wait.deadline;
    }
    // ErrTimeout comes only from stop() on a later pass; a false result here ends in ErrCanceled.
    bool ok = co_await parker->Wait(until);
    {
      std::lock_guard l(wait.mu);
      std::erase(wait.parked, parker);
    }
    if (!ok) {
      std::lock_guard ql(owner.QueueMutex());
      pending->abandoned = true;
      co_return common::Fail(common::errors::ErrCanceled);
    }
  }
}

Stream::Stream(uint32_t id, std::weak_ptr<StreamOwner> owner, common::net::Addr local,
               common::net::Addr remote)
    : id_(id), owner_(std::move(owner)), local_(std::move(local)), remote_(std::move(remote)) {}

Stream::~Stream() { (void)Close(); }

void Stream::NotifyLocked() {
  for (const ParkerPtr& p : parked_) p->Notify();
}

void Stream::Unpark(const ParkerPtr& p) {
  std::lock_guard l(mu_);
  std::erase(parked_, p);
}

void Stream::Push(std::span<const uint8_t> data) {
  std::lock_guard l(mu_);
  if (closed_) return;
  rbuf_.insert(rbuf_.end(), data.begin(), data.end());
  NotifyLocked();
}

void Stream::PeerFinished() {
  std::lock_guard l(mu_);
  peer_fin_ = true;
  NotifyLocked();
}

void Stream::SessionEnded(common::Error reason) {
  std::lock_guard l(mu_);
  // The first reason is kept; later ones are ignored.
  if (!session_error_) session_error_ = std::move(reason);
  NotifyLocked();
}

size_t Stream::Buffered() const {
  std::lock_guard l(mu_);
  return rbuf_.size();
}

void Stream::EnableWindow(uint32_t initial) {
  std::lock_guard l(mu_);
  windowed_ = true;
  peer_window_ = initial;
}

void Stream::SetPeerWindow(uint32_t consumed, uint32_t window) {
  std::lock_guard l(mu_);
  peer_consumed_ = consumed;
  peer_window_ = window;
  NotifyLocked();
}

Task<Result<size_t>> Stream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  auto self = shared_from_this();
  auto ex = co_await boost::asio::this_coro::executor;
  auto parker = std::make_shared<common::sync::Parker>(ex);
  size_t n = 0;
  for (;;) {
    Deadline until{};
    {
      std::unique_lock l(mu_);
      std::erase(parked_, parker);
      if (closed_) co_return common::Fail(common::errors::ErrClosed);
      // Buffered bytes come before the end-of-data, session and deadline checks, so data that
      // arrived is still delivered after any of these; only a local close cuts it off.
      if (!rbuf_.empty()) {
        n = std::min(buf.size(), rbuf_.size());
        std::copy_n(rbuf_.begin(), n, buf.begin());
        rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<std::ptrdiff_t>(n));
        break;
      }
      if (peer_fin_) co_return common::Fail(common::errors::ErrEOF);
      if (session_error_) co_return common::Fail(*session_error_);
      if (Passed(rd_)) co_return common::Fail(common::errors::ErrTimeout);
      parked_.push_back(parker);
      until = rd_;
    }
    bool ok = co_await parker->Wait(until);
    if (!ok) {
      Unpark(parker);
      co_return common::Fail(common::errors::ErrCanceled);
    }
  }
  if (auto o = owner_.lock()) o->StreamConsumed(id_, n);
  co_return n;
}

Task<Result<size_t>> Stream::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  auto ex = co_await boost::asio::this_coro::executor;
  auto parker = std::make_shared<common::sync::Parker>(ex);
  size_t done = 0;
  // An empty buffer still makes one pass and queues one frame with no data; the break at the
  // bottom ends it.
  while (done < buf.size() || buf.empty()) {
    auto owner = owner_.lock();
    if (!owner) co_return common::Fail(common::errors::ErrClosedPipe);
    size_t step = std::min(buf.size() - done, owner->MaxPayload());
    // Wait for room in the peer's window, then hand the frame to the writer and wait until it left.
    std::shared_ptr<StreamOwner::Pending> pending;
    for (;;) {
      Deadline until{};
      {
        std::lock_guard l(mu_);
        std::erase(parked_, parker);
        if (closed_) co_return common::Fail(common::errors::ErrClosed);
        if (write_closed_) co_return common::Fail(common::errors::ErrClosedPipe);
        if (session_error_) co_return common::Fail(*session_error_);
        if (Passed(wd_)) co_return common::Fail(common::errors::ErrTimeout);
        if (!windowed_) break;
        // Unsigned subtraction stays right when the totals wrap: with sent_ at 5 and
        // peer_consumed_ at 4294967290, 11 bytes are in flight.
        uint32_t inflight = sent_ - peer_consumed_;
        if (inflight < peer_window_) {
          // Sends what fits: with a window of 262144 and 260000 in flight, a step of 4096 shrinks
          // to 2144. Adding it to sent_ under the same lock keeps two writers from claiming the
          // same room.
          step = std::min<size_t>(step, peer_window_ - inflight);
          sent_ += static_cast<uint32_t>(step);
          break;
        }
        parked_.push_back(parker);
        until = wd_;
      }
      bool ok = co_await parker->Wait(until);
      if (!ok) {
        Unpark(parker);
        co_return common::Fail(common::errors::ErrCanceled);
      }
    }
    pending = std::make_shared<StreamOwner::Pending>();
    pending->bytes = owner->DataFrame(id_, buf.subspan(done, step));
    pending->waker = parker;
    owner->Enqueue(pending);
    // AwaitSent calls this with mu_ already held, so it must not lock. It leaves out
    // write_closed_: after CloseWrite a frame already queued is still awaited, and a further pass
    // fails with ErrClosedPipe.
    auto stop = [this]() -> std::optional<common::Error> {
      if (closed_) return common::errors::ErrClosed;
      if (session_error_) return *session_error_;
      if (Passed(wd_)) return common::errors::ErrTimeout;
      return std::nullopt;
    };
    auto sent = AwaitSent(*owner, pending, parker, WriteWait{mu_, parked_, wd_, stop});
    // A failure reports just the error, not how many earlier bytes went out.
    if (auto r = co_await std::move(sent); !r) co_return common::Fail(r.error());
    done += step;
    if (buf.empty()) break;
  }
  co_return buf.size();
}

Task<Result<void>> Stream::CloseWrite() {
  {
    std::lock_guard l(mu_);
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    if (write_closed_) co_return Result<void>{};
    write_closed_ = true;
    NotifyLocked();
  }
  if (auto o = owner_.lock()) o->StreamWriteClosed(id_);
  co_return Result<void>{};
}

Result<void> Stream::Close() {
  bool send_fin = false;
  size_t dropped = 0;
  {
    std::lock_guard l(mu_);
    if (closed_) return {};
    closed_ = true;
    // The owner is asked for the end frame once per stream, so this is false if CloseWrite already
    // did it.
    send_fin = !write_closed_;
    write_closed_ = true;
    // Counted before the clear, so the session can be told how many unread bytes went.
    dropped = rbuf_.size();
    rbuf_.clear();
    NotifyLocked();
  }
  if (auto o = owner_.lock()) {
    if (send_fin) o->StreamWriteClosed(id_);
    o->StreamClosed(id_, dropped);
  }
  return {};
}

// Waking the parked operations makes them wait again with the new deadline, or fail with
// ErrTimeout if it has passed.
Result<void> Stream::SetDeadline(Deadline t) {
  std::lock_guard l(mu_);
  rd_ = wd_ = t;
  NotifyLocked();
  return {};
}

Result<void> Stream::SetReadDeadline(Deadline t) {
  std::lock_guard l(mu_);
  rd_ = t;
  NotifyLocked();
  return {};
}

Result<void> Stream::SetWriteDeadline(Deadline t) {
  std::lock_guard l(mu_);
  wd_ = t;
  NotifyLocked();
  return {};
}

}  // namespace transport::smux
