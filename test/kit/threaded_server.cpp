/*
 * One thread accepts connections and starts a worker for each, while the set of open descriptors
 * lets the destructor wake workers blocked in a read. Shutdown goes in order: the acceptor is
 * joined first, so no worker can be added while the rest are collected.
 */
#include "test/kit/threaded_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include "test/kit/loopback.h"

namespace testkit {

ThreadedServer::ThreadedServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  fd_ = ListenLoopback(port_, 64);
  if (fd_ >= 0) acceptor_ = std::thread([this] { Accept(); });
}

ThreadedServer::~ThreadedServer() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    // Moved out so that the joins happen without mu_: each worker takes that lock to finish, and
    // joining under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(fd_);
}

std::string ThreadedServer::Addr(std::string_view host) const {
  return std::string(host) + ":" + std::to_string(port_);
}

void ThreadedServer::Accept() {
  for (;;) {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(c);
      return;
    }
    open_.insert(c);
    workers_.emplace_back([this, c] {
      serve_(c);
      // Closed under the lock, so that the destructor never shuts down a descriptor reused since.
      std::lock_guard lock(mu_);
      open_.erase(c);
      ::close(c);
    });
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    // A write may take only part: 4 of 10 bytes leaves 6 for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace testkit
