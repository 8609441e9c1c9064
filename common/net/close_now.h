// Closing an Asio socket or acceptor so that its port is free when the call returns.
#pragma once

#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>

namespace common::net {

// A reactor thread that is taking the socket's readiness events from epoll holds the socket's file
// for a moment, and a plain close then leaves the port bound until that thread lets go: a listener
// started again on the port at once would fail. Taking the socket out of epoll first waits for such
// a thread (and ends pending operations with operation_aborted, as a close does); closing the
// released descriptor then frees the port at once.
template <typename Socket>
void CloseNow(Socket& socket, boost::system::error_code& ec) {
  ec.clear();
  if (!socket.is_open()) return;
  const auto fd = socket.release(ec);
  if (ec) {
    socket.close(ec);
    return;
  }
  if (::close(fd) != 0 && errno != EINTR) ec.assign(errno, boost::system::system_category());
}

}  // namespace common::net
