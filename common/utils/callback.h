// A set of callbacks told about a value: each Emit runs every registered callback on a task of its own.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace common::utils {

namespace detail {
// Runs `fn` on a task of its own on the engine's runtime.
void Go(std::function<void()> fn);

template <typename V>
struct CallbackElement;

template <typename V>
struct CallbackState {
  std::list<std::shared_ptr<CallbackElement<V>>> list;
  std::shared_mutex mutex;
};

template <typename V>
struct CallbackElement {
  std::function<void(V)> fn;
  typename std::list<std::shared_ptr<CallbackElement>>::iterator pos;
  bool in_list = false;  // guarded by the set's mutex
};
}  // namespace detail

template <typename V>
class Callback;

// The handle of one registration; Close removes the callback, at most once. A closer that outlives its
// set does nothing.
template <typename V>
class callbackCloser {
 public:
  callbackCloser() = default;

  void Close() {
    if (!element) return;
    std::call_once(*once, [this] {
      auto state = callback.lock();
      if (!state) return;
      std::unique_lock lock(state->mutex);
      if (!element->in_list) return;
      state->list.erase(element->pos);
      element->in_list = false;
    });
  }

 private:
  friend class Callback<V>;
  callbackCloser(std::shared_ptr<detail::CallbackElement<V>> e, std::weak_ptr<detail::CallbackState<V>> cb)
      : element(std::move(e)), callback(std::move(cb)) {}

  std::shared_ptr<detail::CallbackElement<V>> element;
  std::weak_ptr<detail::CallbackState<V>> callback;
  std::shared_ptr<std::once_flag> once = std::make_shared<std::once_flag>();
};

template <typename V>
class Callback {
 public:
  Callback() = default;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  callbackCloser<V> Register(std::function<void(V)> fn) {
    auto element = std::make_shared<detail::CallbackElement<V>>();
    element->fn = std::move(fn);
    std::unique_lock lock(state_->mutex);
    element->pos = state_->list.insert(state_->list.end(), element);
    element->in_list = true;
    return callbackCloser<V>(element, state_);
  }

  // Starts every callback with `value`, in registration order, without waiting for them.
  void Emit(const V& value) {
    std::shared_lock lock(state_->mutex);
    for (const auto& e : state_->list) {
      detail::Go([fn = e->fn, value] { fn(value); });
    }
  }

 private:
  std::shared_ptr<detail::CallbackState<V>> state_ = std::make_shared<detail::CallbackState<V>>();
};

}  // namespace common::utils
