/*
 * Echoes over TCP and UDP on one port number. ThreadedServer calls the lambda with each
 * connection's descriptor, while a single thread loops over the UDP socket; that socket is bound
 * second because it takes its port from the TCP side.
 */
#include "test/kit/echo_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test/kit/loopback.h"

namespace testkit {

EchoServer::EchoServer(std::string greeting)
    : greeting_(std::move(greeting)), tcp_([this](int c) {
        if (!greeting_.empty() && !WriteAll(c, greeting_)) return;
        char buf[4096];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
          if (!WriteAll(c, {buf, static_cast<size_t>(n)})) return;
        }
      }) {
  udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = LoopbackAddr(tcp_.Port());
  if (udp_ < 0 || ::bind(udp_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (udp_ >= 0) ::close(udp_);
    // The value -1 tells the destructor that no UDP thread was started, so there is nothing to
    // wake or join; TCP echo carries on alone.
    udp_ = -1;
    return;
  }
  udp_thread_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      ::sendto(udp_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

EchoServer::~EchoServer() {
  if (udp_ < 0) return;
  ::shutdown(udp_, SHUT_RDWR);  // wakes the blocked receive, bound or not
  udp_thread_.join();
  ::close(udp_);
}

}  // namespace testkit
