// Real peers for tests: a program started in a process group of its own (ended with the group when
// the handle goes) and a wait until a port accepts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

class Peer {
 public:
  // Output and errors go to `log`. argv[0] is looked up on PATH.
  Peer(std::vector<std::string> args, const std::filesystem::path& log);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitListening(uint16_t port, std::chrono::milliseconds patience = std::chrono::seconds(10));

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// What a shell command writes to standard output; its exit status (as pclose gives it) in `status`.
std::string CommandOutput(const std::string& command, int* status = nullptr);

}  // namespace testkit
