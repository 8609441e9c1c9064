// A loopback TCP server for protocol peers that tests write themselves: one event loop on a thread of
// its own, each accepted connection served by a coroutine on it, so a peer's sessions need no locks.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <thread>

#include "common/net/addr.h"
#include "common/net/conn.h"

namespace testkit {

class LoopServer {
 public:
  using Serve = std::function<common::net::Task<void>(common::net::ConnPtr)>;
  // Listens on 127.0.0.1:port (0: a port of its own; see Port).
  explicit LoopServer(Serve serve, uint16_t port = 0);
  // Stops the loop; sessions still running are dropped with their connections.
  ~LoopServer();
  // Stops the loop and joins its thread, so that sockets of the peer's own, opened on Executor(), can
  // be dropped before the loop itself goes.
  void Stop();
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  bool Listening() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // The loop's executor, for more sockets of the same peer (a UDP side).
  boost::asio::any_io_executor Executor() { return io_.get_executor(); }

 private:
  common::net::Task<void> AcceptLoop();

  Serve serve_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  // Declared last: its handlers (the sessions) go before what they use.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// A TCP connection to `to` on the current executor; a name is looked up by the system.
common::net::Task<common::Result<common::net::ConnPtr>> DialTcp(common::net::Socksaddr to);

}  // namespace testkit
