// Running coroutines in tests: to completion on a caller's io_context, or on a pool of threads where
// every task has a strand of its own, as the engine's runtime runs them. Byte and text helpers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/net/conn.h"

namespace testkit {

namespace asio = boost::asio;

// Runs `task` on `io` until it completes (the io_context runs on the calling thread); throws when
// the task stalls with no work left.
template <typename T>
T RunTask(asio::io_context& io, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0 && fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      throw std::runtime_error("task stalled: no work left");
    }
  }
  return fut.get();
}

// Runs `task` on a fresh io_context until it ends.
template <typename T>
T RunTask(asio::awaitable<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

// Runs the coroutine that `make` returns on a fresh io_context until it ends.
template <typename F>
auto RunCo(F&& make) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::forward<F>(make)(), asio::use_future);
  io.run();
  return fut.get();
}

// A multi-threaded io_context on which every task runs on a strand of its own.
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

// Waits until `cond` holds or `patience` has passed, for waits that a loaded machine or a sanitizer
// may stretch past the default.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string Str(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

inline common::net::Task<common::Result<size_t>> WriteText(common::net::ConnPtr c, std::string s) {
  co_return co_await c->Write(Bytes(s));
}

// One read of at most `n` bytes, as text.
inline common::net::Task<common::Result<std::string>> ReadText(common::net::ConnPtr c, size_t n) {
  std::string s(n, '\0');
  const std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(s.data()), s.size());
  auto r = co_await c->Read(buf);
  if (!r) co_return common::Fail(r.error());
  s.resize(*r);
  co_return s;
}

}  // namespace testkit
