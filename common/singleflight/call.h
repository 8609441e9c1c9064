// Runs a task helper's function and yields its Result, whether the function is a coroutine returning
// asio::awaitable<Result<T>> or a plain callable returning Result<T>. A thrown failure becomes the
// captured PanicError (panic.h), so it never leaves the task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <type_traits>

#include "common/error.h"
#include "common/singleflight/panic.h"

namespace common::singleflight {

namespace detail {
template <typename T>
struct IsAwaitable : std::false_type {};
template <typename T>
struct IsAwaitable<boost::asio::awaitable<T>> : std::true_type {};
}  // namespace detail

template <typename T, typename F>
boost::asio::awaitable<common::Result<T>> Call(F& fn) {
  try {
    if constexpr (detail::IsAwaitable<std::invoke_result_t<F&>>::value) {
      co_return co_await fn();
    } else {
      co_return fn();
    }
  } catch (...) {
    co_return common::Fail(newPanicError(std::current_exception()));
  }
}

}  // namespace common::singleflight
