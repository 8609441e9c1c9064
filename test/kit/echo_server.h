// An echo peer on 127.0.0.1 for tests whose connections must reach a real destination.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "test/kit/threaded_server.h"

namespace testkit {

// Echoes every TCP connection until the client closes it, each on a blocking thread, and every UDP
// datagram on the same port number. `greeting` is sent first on each TCP connection.
class EchoServer {
 public:
  explicit EchoServer(std::string greeting = {});
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  uint16_t Port() const { return tcp_.Port(); }
  std::string Addr(std::string_view host = "127.0.0.1") const { return tcp_.Addr(host); }

 private:
  std::string greeting_;
  ThreadedServer tcp_;
  int udp_ = -1;
  std::thread udp_thread_;
};

}  // namespace testkit
