#include "common/runtime.h"

#include <sched.h>

#include <algorithm>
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
  bool started = false;

  void Start() {
    std::lock_guard lock(mu);
    if (started) return;
    started = true;
    work.emplace(ioc.get_executor());
    unsigned n = std::max(2u, Processors());
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
  }

  void Stop() {
    std::lock_guard lock(mu);
    if (!started) return;
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    threads.clear();
    ioc.restart();
    started = false;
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
