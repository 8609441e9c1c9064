// An acceptor that one task accepts on while any thread may close it. Asio's acceptor takes no two
// calls at once, so starting an accept and closing take one lock; the close is immediate (the port
// can be bound again when it returns) and ends a pending accept with operation_aborted, and an accept
// started after it ends the same way.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <tuple>
#include <utility>

#include "common/net/close_now.h"

namespace common::net {

template <typename Protocol>
class GuardedAcceptor {
 public:
  using Acceptor = boost::asio::basic_socket_acceptor<Protocol, boost::asio::any_io_executor>;
  using Socket = boost::asio::basic_stream_socket<Protocol, boost::asio::any_io_executor>;

  explicit GuardedAcceptor(Acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  // For what is read once at construction (the bound address).
  Acceptor& Unguarded() { return acceptor_; }

  boost::asio::awaitable<std::tuple<boost::system::error_code, Socket>> Accept() {
    return AcceptInto(nullptr);
  }

  // As Accept, with the peer's address from the accept itself; `peer` must outlive the wait.
  boost::asio::awaitable<std::tuple<boost::system::error_code, Socket>> Accept(
      typename Protocol::endpoint& peer) {
    return AcceptInto(&peer);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    boost::system::error_code ignored;
    CloseNow(acceptor_, ignored);
  }

 private:
  boost::asio::awaitable<std::tuple<boost::system::error_code, Socket>> AcceptInto(
      typename Protocol::endpoint* peer) {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto initiate = [this, peer](auto handler) {
      std::lock_guard lock(mu_);
      if (closed_) {
        boost::asio::post(
            acceptor_.get_executor(),
            boost::asio::append(std::move(handler),
                                boost::system::error_code(boost::asio::error::operation_aborted),
                                Socket(acceptor_.get_executor())));
        return;
      }
      if (peer != nullptr) {
        acceptor_.async_accept(*peer, std::move(handler));
      } else {
        acceptor_.async_accept(std::move(handler));
      }
    };
    co_return co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code, Socket)>(
        std::move(initiate), token);
  }

  std::mutex mu_;
  Acceptor acceptor_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace common::net
