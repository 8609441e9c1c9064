#include "common/runtime.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

namespace {

struct Runtime {
  // A write to a socket whose peer is gone must fail with EPIPE, not kill the process; splice has no
  // flag to say so per call.
  Runtime() { ::signal(SIGPIPE, SIG_IGN); }

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::mutex mu;
  // Read without the lock on every use of the context; true from the start until the threads of a
  // stop have been joined.
  std::atomic<bool> running{false};
  bool stopping = false;  // guarded by mu

  void Start() {
    if (running.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu);
    if (running.load(std::memory_order_relaxed) || stopping) return;
    work.emplace(ioc.get_executor());
    unsigned n = std::max(2u, Processors());
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
    running.store(true, std::memory_order_release);
  }

  // The threads are joined without the lock: a task still winding down may ask for the context (to
  // spawn, say), and must not wait for the stop that waits for it.
  void Stop() {
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mu);
      if (!running.load(std::memory_order_relaxed) || stopping) return;
      stopping = true;
      work.reset();
      ioc.stop();
      joining.swap(threads);
    }
    for (auto& t : joining) t.join();
    std::lock_guard lock(mu);
    ioc.restart();
    running.store(false, std::memory_order_release);
    stopping = false;
  }
};

Runtime& TheRuntime() {
  static Runtime* rt = new Runtime();  // never destroyed: tasks may outlive static destruction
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

asio::io_context& IoContext() {
  Runtime& rt = TheRuntime();
  rt.Start();
  return rt.ioc;
}

asio::strand<asio::io_context::executor_type> NewStrand() { return asio::make_strand(IoContext()); }

void Shutdown() { TheRuntime().Stop(); }

}  // namespace common
