// Ends a connection whose peer takes longer than a time-out to send its request.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

namespace service {

// Closes `socket` once the time-out has passed since the last Restart. Runs on the socket's
// executor, which must be a strand shared with everything else that uses the socket. The socket
// must outlive this object.
class IdleTimer {
 public:
  IdleTimer(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout);
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;
  ~IdleTimer();

  // The peer has the whole time-out again from now.
  void Restart();
  // Whether the time-out closed the socket.
  bool Expired() const;

  struct State;  // shared with the watching task

 private:
  std::shared_ptr<State> state_;
};

}  // namespace service
