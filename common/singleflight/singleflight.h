// Group: duplicate-call suppression by key. While a function runs for a key, further callers for that
// key wait for that run and share its result instead of starting another. With StoreResult a finished
// call is kept under its key until Forget or Reset. A function that throws does not end the process:
// the failure is captured (panic.h), logged and handed to every caller, DoChan callers included.
//
// Functions are coroutines returning asio::awaitable<Result<V>>, or plain callables returning
// Result<V>. Callers wait asynchronously; no lock is held while a function runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "common/singleflight/call.h"
#include "common/singleflight/panic.h"
#include "common/sync/event.h"

namespace common::singleflight {

namespace asio = boost::asio;

template <typename V>
struct Result {
  V Val{};
  std::optional<Error> Err;
  bool Shared = false;
};

// The queue DoChan hands out; it receives exactly one Result.
template <typename V>
using ResultChan = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<V>)>;

template <typename V>
class Group {
 public:
  // With `store_result` a finished call (value, error and captured failure alike) is kept under its
  // key until Forget or Reset.
  explicit Group(bool store_result = false) : state_(std::make_shared<State>()) {
    state_->StoreResult = store_result;
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  template <typename F>
  asio::awaitable<Result<V>> Do(std::string key, F fn) {
    std::shared_ptr<State> st = state_;
    std::unique_lock lock(st->mu);
    if (!st->m) st->m.emplace();
    if (auto it = st->m->find(key); it != st->m->end()) {
      std::shared_ptr<call> c = it->second;
      ++c->dups;
      lock.unlock();
      co_await c->wg.Wait();
      co_return Result<V>{c->val, c->err, true};
    }
    auto c = std::make_shared<call>();
    st->m->emplace(key, c);
    lock.unlock();
    co_await doCall(st, c, key, std::move(fn));
    std::lock_guard relock(st->mu);
    co_return Result<V>{c->val, c->err, c->dups > 0};
  }

  // Starts (or joins) the call for `key` and returns at once; the function runs in a new task on a
  // strand of `ex`, and the queue receives its Result.
  template <typename F>
  std::shared_ptr<ResultChan<V>> DoChan(const asio::any_io_executor& ex, std::string key, F fn) {
    auto q = std::make_shared<ResultChan<V>>(ex, 1);
    std::shared_ptr<State> st = state_;
    std::unique_lock lock(st->mu);
    if (!st->m) st->m.emplace();
    if (auto it = st->m->find(key); it != st->m->end()) {
      ++it->second->dups;
      if (it->second->finished) {
        // A kept call: its result is there already.
        std::shared_ptr<call> c = it->second;
        lock.unlock();
        q->try_send(boost::system::error_code(), Result<V>{c->val, c->err, true});
      } else {
        it->second->chans.push_back(q);
      }
      return q;
    }
    auto c = std::make_shared<call>();
    c->chans.push_back(q);
    st->m->emplace(key, c);
    lock.unlock();
    SpawnOn(ex, doCall(st, c, std::move(key), std::move(fn)));
    return q;
  }

  // Drops the key: the next caller starts a new run; a running call still answers its callers.
  void Forget(const std::string& key) {
    std::lock_guard lock(state_->mu);
    if (state_->m) state_->m->erase(key);
  }

  void Reset() {
    std::lock_guard lock(state_->mu);
    state_->m.reset();
  }

 private:
  struct call {
    sync::Event wg;
    V val{};
    std::optional<Error> err;
    int dups = 0;
    bool finished = false;
    std::vector<std::shared_ptr<ResultChan<V>>> chans;
  };
  struct State {
    std::mutex mu;
    std::optional<std::unordered_map<std::string, std::shared_ptr<call>>> m;
    bool StoreResult = false;
  };

  // Finishes the call even when the task is torn down inside the function (its frame destroyed).
  struct Finisher {
    std::shared_ptr<State> st;
    std::shared_ptr<call> c;
    const std::string& key;
    bool returned = false;
    ~Finisher() {
      if (!returned) c->err = ErrTaskEnded;
      std::vector<std::shared_ptr<ResultChan<V>>> chans;
      Result<V> r;
      {
        std::lock_guard lock(st->mu);
        c->finished = true;
        c->wg.Set();
        if (st->m && !st->StoreResult) {
          if (auto it = st->m->find(key); it != st->m->end() && it->second == c) st->m->erase(it);
        }
        chans.swap(c->chans);
        r = Result<V>{c->val, c->err, c->dups > 0};
      }
      for (auto& q : chans) q->try_send(boost::system::error_code(), r);
    }
  };

  template <typename F>
  static asio::awaitable<void> doCall(std::shared_ptr<State> st, std::shared_ptr<call> c, std::string key,
                                      F fn) {
    Finisher finisher{st, c, key};
    common::Result<V> r = co_await Call<V>(fn);
    if (r) {
      c->val = std::move(*r);
    } else {
      c->err = std::move(r.error());
    }
    finisher.returned = true;
  }

  std::shared_ptr<State> state_;
};

}  // namespace common::singleflight
