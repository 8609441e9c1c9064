// Work that blocks its thread (reading a file a request names, a large parse) runs on a few threads
// of its own, outside the engine's pool, while the awaiting task is suspended; the task resumes on
// its own executor with the result. A task stuck there holds one of those threads, never the pool.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace common {

// The blocking-work threads; made on first use and never stopped.
boost::asio::thread_pool& BlockingPool();

// Runs `f()` on a blocking-work thread and returns its result. An exception of `f` is rethrown here.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> Blocking(F f) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  std::exception_ptr failure;
  auto start = [&](auto handler) {
    boost::asio::post(BlockingPool(), [&, h = std::move(handler)]() mutable {
      try {
        out.emplace(f());
      } catch (...) {
        failure = std::current_exception();
      }
      auto ex = boost::asio::get_associated_executor(h);
      boost::asio::post(ex, std::move(h));
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      start, boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

}  // namespace common
