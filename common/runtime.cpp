#include "common/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace common {

namespace {

using Work = asio::executor_work_guard<asio::io_context::executor_type>;

thread_local int current_loop = -1;

struct Runtime {
  // A write to a socket whose peer is gone must fail with EPIPE, not kill the process; splice has no
  // flag to say so per call.
  Runtime() : count(Processors()) {
    ::signal(SIGPIPE, SIG_IGN);
    loops.reserve(count);
    // Concurrency hint 1: each context is run by one thread (other threads only post to it).
    for (unsigned i = 0; i < count; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      // The reactor and timer services take descriptors (epoll, eventfd, timerfd) when first used:
      // made now, so that a loop first used while descriptors run out still has them.
      asio::steady_timer timer(*loops.back());
      asio::ip::tcp::socket socket(*loops.back());
    }
  }

  const unsigned count;
  std::vector<std::unique_ptr<asio::io_context>> loops;  // never destroyed: tasks may outlive statics
  std::atomic<unsigned> next{0};                         // the next loop for work started off the loops
  std::vector<std::optional<Work>> work;
  std::vector<std::thread> threads;
  std::mutex mu;
  // Read without the lock on every use of a loop; true from the start until the threads of a stop
  // have been joined.
  std::atomic<bool> running{false};
  bool stopping = false;  // guarded by mu

  void Start() {
    if (running.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu);
    if (running.load(std::memory_order_relaxed) || stopping) return;
    work.clear();
    for (unsigned i = 0; i < count; ++i) {
      work.emplace_back(std::in_place, loops[i]->get_executor());
      threads.emplace_back([this, i] {
        current_loop = static_cast<int>(i);
        std::string name = "loop" + std::to_string(i);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        loops[i]->run();
        current_loop = -1;
      });
    }
    running.store(true, std::memory_order_release);
  }

  // The threads are joined without the lock: a task still winding down may ask for a loop (to
  // spawn, say), and must not wait for the stop that waits for it.
  void Stop() {
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mu);
      if (!running.load(std::memory_order_relaxed) || stopping) return;
      stopping = true;
      work.clear();
      for (auto& loop : loops) loop->stop();
      joining.swap(threads);
    }
    for (auto& t : joining) t.join();
    std::lock_guard lock(mu);
    for (auto& loop : loops) loop->restart();
    running.store(false, std::memory_order_release);
    stopping = false;
  }
};

Runtime& TheRuntime() {
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace

unsigned Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned LoopCount() { return TheRuntime().count; }

asio::io_context& Loop(unsigned k) {
  Runtime& rt = TheRuntime();
  rt.Start();
  return *rt.loops[k % rt.count];
}

int CurrentLoopIndex() { return current_loop; }

asio::io_context& CurrentLoop() {
  if (current_loop >= 0) return *TheRuntime().loops[current_loop];
  Runtime& rt = TheRuntime();
  return Loop(rt.next.fetch_add(1, std::memory_order_relaxed));
}

bool IsLoopExecutor(const asio::any_io_executor& ex) {
  const auto* plain = ex.target<asio::io_context::executor_type>();
  if (!plain) return false;
  for (const auto& loop : TheRuntime().loops) {
    if (&plain->context() == loop.get()) return true;
  }
  return false;
}

void Shutdown() { TheRuntime().Stop(); }

}  // namespace common
