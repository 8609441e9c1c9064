// A program forked from a test process for a peer that needs no more than a pid and, perhaps, its
// first line of output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

// The arguments are built before the fork and the child makes only system calls before it execs (the
// test process has other threads). The child ends with the test process, even one that aborts.
class Child {
 public:
  // Where the child's standard output goes.
  enum class Output { kPipe, kInherit };

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Starts args[0] (a path, not looked up); false when it could not be forked.
  bool Start(std::vector<std::string> args, Output output = Output::kPipe);
  // The next line of its output ("" when it ended first); with Output::kPipe only.
  std::string ReadLine();
  void Signal(int sig);
  // Whether it runs: started, and not seen to have ended.
  bool Running() const { return pid_ > 0; }
  // Reaps it when it has ended; then it no longer runs.
  bool Exited();
  // Ends it (SIGTERM) and waits for it.
  void Stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace testkit
