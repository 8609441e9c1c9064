// Picker: first success wins. Runs functions as parallel tasks under one context with a deadline; the
// first function that succeeds supplies the result and ends the context for the others, and the first
// error is kept for the case that none succeeds.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/once/once.h"
#include "common/runtime.h"
#include "common/singleflight/call.h"
#include "common/sync/event.h"

namespace common::picker {

namespace asio = boost::asio;

template <typename T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  // A picker whose context ends after `timeout` or with `parent`; its tasks run on strands of `ex`.
  static std::pair<std::shared_ptr<Picker>, Context> WithTimeout(
      const Context& parent, std::chrono::steady_clock::duration timeout,
      asio::any_io_executor ex = common::CurrentLoop().get_executor()) {
    auto [ctx, cancel] = Context::WithTimeout(parent, timeout);
    auto p = std::shared_ptr<Picker>(new Picker(ctx, std::move(cancel), std::move(ex)));
    return {p, ctx};
  }

  // `fn` returns asio::awaitable<common::Result<T>>; it should watch the picker's context.
  template <typename F>
  void Start(F fn) {
    {
      std::lock_guard lock(mu_);
      if (running_++ == 0) done_.Reset();
    }
    SpawnOn(ex_, run(this->shared_from_this(), std::move(fn)));
  }

  // Waits until every started function has returned, ends the context and gives the first success's
  // value (the empty value when none succeeded).
  asio::awaitable<T> Wait() {
    co_await done_.Wait();
    cancel_();
    std::lock_guard lock(mu_);
    co_return result_;
  }

  // The first error recorded; read it after Wait.
  std::optional<common::Error> Error() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  common::Result<void> Close() {
    cancel_();
    return {};
  }

 private:
  Picker(Context ctx, CancelFunc cancel, asio::any_io_executor ex)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), ex_(std::move(ex)) {
    done_.Set();
  }

  template <typename F>
  static asio::awaitable<void> run(std::shared_ptr<Picker> self, F fn) {
    common::Result<T> r = co_await singleflight::Call<T>(fn);
    if (!r) {
      self->errOnce_.Do([&] {
        std::lock_guard lock(self->mu_);
        self->err_ = r.error();
      });
    } else {
      self->once_.Do([&] {
        {
          std::lock_guard lock(self->mu_);
          self->result_ = std::move(*r);
        }
        self->cancel_();
      });
    }
    std::lock_guard lock(self->mu_);
    if (--self->running_ == 0) self->done_.Set();
  }

  Context ctx_;
  CancelFunc cancel_;
  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  int running_ = 0;  // the task counter
  sync::Event done_;
  once::Once once_;
  once::Once errOnce_;
  T result_{};
  std::optional<common::Error> err_;
};

}  // namespace common::picker
