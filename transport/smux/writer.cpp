/*
 * Frames from many callers go into one queue, and Run takes them off the front and writes each one
 * whole to the connection. One mutex guards the queue, the failure and the state flags of the
 * pending entries, and it is released before every co_await. Once a failure is recorded it stays:
 * later entries complete with it at once.
 */
#include "transport/smux/writer.h"

#include <boost/asio/this_coro.hpp>

namespace transport::smux {

FrameWriter::FrameWriter(common::net::ConnPtr conn, const boost::asio::any_io_executor& ex)
    : conn_(std::move(conn)), ex_(ex), parker_(std::make_shared<common::sync::Parker>(ex)) {}

void FrameWriter::Enqueue(std::shared_ptr<Pending> p) {
  std::lock_guard l(mu_);
  if (failure_) {
    p->done = true;
    p->error = *failure_;
    if (p->waker) p->waker->Notify();
    return;
  }
  queue_.push_back(std::move(p));
  parker_->Notify();
}

void FrameWriter::Send(std::vector<uint8_t> bytes) {
  auto p = std::make_shared<Pending>();
  p->bytes = std::move(bytes);
  Enqueue(std::move(p));
}

bool FrameWriter::Fail(common::Error reason) {
  std::lock_guard l(mu_);
  if (failure_) return false;
  failure_ = reason;
  for (auto& p : queue_) {
    p->done = true;
    p->error = reason;
    if (p->waker) p->waker->Notify();
  }
  queue_.clear();
  parker_->Notify();
  return true;
}

common::net::Task<common::Result<void>> FrameWriter::Written(std::shared_ptr<Pending> p) {
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (p->done) {
        if (p->error) co_return common::Fail(*p->error);
        co_return common::Result<void>{};
      }
    }
    // The wait runs without the lock, because Run and Fail need mu_ to set done. A wake-up proves
    // nothing by itself, so the loop checks done again.
    co_await p->waker->Wait();
  }
}

common::net::Task<common::Result<StreamPtr>> AcceptQueued(
    std::mutex& mu, std::deque<StreamPtr>& backlog,
    std::vector<std::shared_ptr<common::sync::Parker>>& parked, const FrameWriter& writer) {
  auto parker = std::make_shared<common::sync::Parker>(co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard l(mu);
      // Each round removes this call's own parker first, so it is listed at most once and is gone
      // when the call returns.
      std::erase(parked, parker);
      if (!backlog.empty()) {
        StreamPtr s = backlog.front();
        backlog.pop_front();
        co_return s;
      }
      // The backlog is checked before the failure, so streams already queued are still handed out
      // after the session ends. Failure() locks the writer's mutex while `mu` is held, so `mu`
      // must be a different mutex.
      if (auto failure = writer.Failure()) co_return common::Fail(*failure);
      parked.push_back(parker);
    }
    co_await parker->Wait();
  }
}

std::optional<common::Error> FrameWriter::Failure() const {
  std::lock_guard l(mu_);
  return failure_;
}

common::net::Task<void> FrameWriter::Run(std::shared_ptr<FrameWriter> self,
                                         std::function<void(common::Error)> on_error) {
  for (;;) {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard l(self->mu_);
      if (self->failure_) co_return;
      while (!self->queue_.empty() && self->queue_.front()->abandoned) self->queue_.pop_front();
      if (!self->queue_.empty()) {
        p = self->queue_.front();
        self->queue_.pop_front();
        // The pop and this mark share one lock, so a holder of Mutex() sees the frame either
        // queued or started.
        p->started = true;
      }
    }
    if (!p) {
      co_await self->parker_->Wait();
      continue;
    }
    auto w = co_await self->conn_->Write(p->bytes);
    {
      std::lock_guard l(self->mu_);
      p->done = true;
      if (!w) p->error = w.error();
      if (p->waker) p->waker->Notify();
    }
    if (!w) {
      // Called without the lock, so the callback may call Fail. Frames still queued complete only
      // through Fail.
      on_error(w.error());
      co_return;
    }
  }
}

}  // namespace transport::smux
