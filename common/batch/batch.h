// Batch: keyed tasks with an optional concurrency limit. Each task's value and error are recorded
// under its key; the first error is kept with its key and ends the batch's context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/once/once.h"
#include "common/runtime.h"
#include "common/singleflight/call.h"
#include "common/sync/event.h"
#include "common/sync/semaphore.h"

namespace common::batch {

namespace asio = boost::asio;

template <typename T>
struct Result {
  T Value{};
  std::optional<common::Error> Err;
};

struct Error {
  std::string Key;
  common::Error Err;
};

// At most `n` functions run at once.
struct WithConcurrencyNum {
  int64_t n;
};

template <typename T>
class Batch : public std::enable_shared_from_this<Batch<T>> {
 public:
  // A batch under a cancellable child of `parent`; its tasks run on strands of `ex`.
  template <typename... Options>
  static std::pair<std::shared_ptr<Batch>, Context> New(asio::any_io_executor ex, const Context& parent,
                                                        Options... options) {
    auto [ctx, cancel] = Context::WithCancel(parent);
    auto b = std::shared_ptr<Batch>(new Batch(std::move(ex)));
    (b->apply(options), ...);
    b->cancel_ = std::move(cancel);
    return {b, ctx};
  }
  template <typename... Options>
  static std::pair<std::shared_ptr<Batch>, Context> New(const Context& parent, Options... options) {
    return New(common::CurrentLoop().get_executor(), parent, options...);
  }

  // `fn` returns asio::awaitable<common::Result<T>>. With a limit, the task waits for a free place
  // (without looking at the batch's context).
  template <typename F>
  void Start(std::string key, F fn) {
    {
      std::lock_guard lock(mux_);
      if (running_++ == 0) done_.Reset();
    }
    SpawnOn(ex_, run(this->shared_from_this(), std::move(key), std::move(fn)));
  }

  // Waits for every started task; the first failure, if any.
  asio::awaitable<std::optional<Error>> Wait() {
    co_await done_.Wait();
    cancel_();
    std::lock_guard lock(mux_);
    co_return err_;
  }

  // The records of the finished tasks, by key.
  std::unordered_map<std::string, batch::Result<T>> Result() const {
    std::lock_guard lock(mux_);
    return result_;
  }

 private:
  explicit Batch(asio::any_io_executor ex) : ex_(std::move(ex)) { done_.Set(); }

  void apply(const WithConcurrencyNum& o) {
    if (o.n > 0) queue_ = std::make_unique<sync::Semaphore>(o.n);
  }

  template <typename F>
  static asio::awaitable<void> run(std::shared_ptr<Batch> self, std::string key, F fn) {
    if (self->queue_) co_await self->queue_->Acquire();
    common::Result<T> r = co_await singleflight::Call<T>(fn);
    batch::Result<T> rec;
    if (r) {
      rec.Value = std::move(*r);
    } else {
      rec.Err = r.error();
      self->once_.Do([&] {
        {
          std::lock_guard lock(self->mux_);
          self->err_ = Error{key, r.error()};
        }
        self->cancel_();
      });
    }
    {
      std::lock_guard lock(self->mux_);
      self->result_[key] = std::move(rec);
    }
    if (self->queue_) self->queue_->Release();
    std::lock_guard lock(self->mux_);
    if (--self->running_ == 0) self->done_.Set();
  }

  asio::any_io_executor ex_;
  std::unordered_map<std::string, batch::Result<T>> result_;
  std::unique_ptr<sync::Semaphore> queue_;
  mutable std::mutex mux_;
  int running_ = 0;  // the task counter
  sync::Event done_;
  std::optional<Error> err_;
  once::Once once_;
  CancelFunc cancel_;
};

}  // namespace common::batch
