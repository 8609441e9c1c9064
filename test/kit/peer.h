// Real peers for tests: a program started in a process group of its own (ended with the group when
// the handle goes), a fixture directory every user can read, and a wait until a port accepts.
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

 private:
  pid_t pid_ = -1;
};

// A temporary directory readable by every user (peers that drop privileges read their fixtures
// here); removed on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "korvex-peer");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // Writes a world-readable file and returns its path.
  std::filesystem::path Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitListening(uint16_t port, std::chrono::milliseconds patience = std::chrono::seconds(10));

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace testkit
