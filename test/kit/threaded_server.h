// A TCP server on 127.0.0.1 that runs each accepted connection on a blocking thread of its own: the
// base of the kit's plain-socket peers (echo, HTTP).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testkit {

class ThreadedServer {
 public:
  // `serve` gets the connected socket; the server closes it when `serve` returns.
  explicit ThreadedServer(std::function<void(int fd)> serve);
  // Wakes every connection still served (their reads end), then joins them.
  ~ThreadedServer();
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Addr(std::string_view host = "127.0.0.1") const;

 private:
  void Accept();

  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;             // guarded by mu_
  std::set<int> open_;                // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
  std::thread acceptor_;
};

// Writes all of `data`; false when the socket failed first.
bool WriteAll(int fd, std::string_view data);

}  // namespace testkit
