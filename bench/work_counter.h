// Per-thread work counters for the benchmarks: processor time (user and kernel) and system calls of a
// set of threads, from /proc and a perf tracepoint (needs perf_event_paranoid <= 1 or root). Where the
// machine has no hardware counters, instructions come from runs under callgrind (see the benchmark).
#pragma once

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

struct Work {
  double cpu_ns = 0, user_ticks = 0, kernel_ticks = 0, syscalls = 0;
};

class WorkCounter {
 public:
  // Counts the threads of `pid` whose name starts with `prefix` (every thread for an empty prefix).
  WorkCounter(pid_t pid, const std::string& prefix) {
    const long syscall_id = TracepointId("raw_syscalls/sys_enter");
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(dir + "/" + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind(prefix, 0) != 0) continue;
      const pid_t tid = std::stoi(e->d_name);
      if (syscall_id >= 0) Open(tid, static_cast<uint64_t>(syscall_id));
      tasks_.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  ~WorkCounter() {
    for (int fd : calls_) ::close(fd);
  }
  WorkCounter(const WorkCounter&) = delete;
  WorkCounter& operator=(const WorkCounter&) = delete;

  bool Ok() const { return !tasks_.empty() && calls_.size() == tasks_.size(); }
  Work Read() const {
    Work w;
    for (const std::string& task : tasks_) {
      std::ifstream sched(task + "/schedstat");
      double ns = 0;
      if (sched >> ns) w.cpu_ns += ns;
      // utime and stime are the 14th and 15th fields, after the parenthesised name.
      std::ifstream stat(task + "/stat");
      std::string line;
      std::getline(stat, line);
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      std::string field;
      for (int i = 3; i < 14 && rest >> field; ++i) {
      }
      double user = 0, kernel = 0;
      if (rest >> user >> kernel) {
        w.user_ticks += user;
        w.kernel_ticks += kernel;
      }
    }
    for (int fd : calls_) {
      uint64_t v = 0;
      if (::read(fd, &v, sizeof v) == sizeof v) w.syscalls += static_cast<double>(v);
    }
    return w;
  }

 private:
  static long TracepointId(const std::string& event) {
    for (const char* base : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
      std::ifstream f(base + event + "/id");
      long id = -1;
      if (f >> id) return id;
    }
    return -1;
  }
  void Open(pid_t tid, uint64_t tracepoint) {
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = PERF_TYPE_TRACEPOINT;
    a.config = tracepoint;
    const int fd = static_cast<int>(::syscall(SYS_perf_event_open, &a, tid, -1, -1, 0));
    if (fd >= 0) calls_.push_back(fd);
  }

  std::vector<std::string> tasks_;
  std::vector<int> calls_;
};

}  // namespace bench
