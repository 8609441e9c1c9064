// Test helpers: a multi-threaded io_context on which every task runs on its own strand, as the
// engine's runtime runs them.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace common::sync::testing {

namespace asio = boost::asio;

class TaskPool {
 public:
  explicit TaskPool(int threads = 4) : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~TaskPool() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  template <typename T>
  std::future<T> Spawn(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(ioc_), std::move(task), asio::use_future);
  }
  template <typename T>
  T Run(asio::awaitable<T> task) {
    return Spawn(std::move(task)).get();
  }
  asio::any_io_executor Executor() { return ioc_.get_executor(); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (in real time, generously) until `cond` holds.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 10000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

}  // namespace common::sync::testing
