/*
 * Joins two one-way streams into one connection with a single close and a single deadline. Reads
 * go to the reader and writes to the writer. Close, whether called by a user or by the timer, runs
 * once: it cancels the timer, closes both halves and then calls the hook.
 */
#include "transport/xhttp/conn.h"

#include <boost/asio/steady_timer.hpp>

namespace transport::xhttp {

using common::Result;
using common::net::Addr;
using common::net::ConnPtr;
using common::net::Deadline;
using common::net::Task;

namespace {

class SplitConn final : public common::net::Conn, public std::enable_shared_from_this<SplitConn> {
 public:
  SplitConn(boost::asio::any_io_executor ex, ConnPtr reader, ConnPtr writer, std::function<void()> on_close,
            Addr local, Addr remote)
      : timer_(ex),
        reader_(std::move(reader)),
        writer_(std::move(writer)),
        on_close_(std::move(on_close)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // The local copy keeps the stream alive while this coroutine is suspended, even if the
    // connection object goes away meanwhile; Write does the same.
    ConnPtr r = reader_;
    co_return co_await r->Read(buf);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    ConnPtr w = writer_;
    co_return co_await w->Write(buf);
  }
  Result<void> Close() override {
    // The hook is moved out under the lock but called after it is released, as are the closes, so
    // that code which comes back into this connection does not deadlock on mu_.
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      closed_ = true;
      timer_.cancel();
      hook = std::move(on_close_);
    }
    auto a = writer_->Close();
    auto b = reader_->Close();
    if (hook) hook();
    // Both halves are closed whatever happens; when both fail, the writer's error is the one
    // reported.
    if (!a) return a;
    return b;
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(Deadline t) override {
    std::lock_guard l(mu_);
    timer_.cancel();
    // A zero deadline just clears the timer, and a closed connection does not arm it again.
    if (t == Deadline{} || closed_) return {};
    timer_.expires_at(t);
    // A weak reference, so that a pending timer does not keep the connection alive. A cancelled
    // wait arrives with an error code and is ignored.
    std::weak_ptr<SplitConn> weak = weak_from_this();
    timer_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) (void)self->Close();
    });
    return {};
  }
  // Read and write deadlines share the one timer: the latest call replaces the earlier one, and
  // expiry closes both directions.
  Result<void> SetReadDeadline(Deadline t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return SetDeadline(t); }

 private:
  std::mutex mu_;
  boost::asio::steady_timer timer_;
  ConnPtr reader_;
  ConnPtr writer_;
  std::function<void()> on_close_;
  bool closed_ = false;
  Addr local_;
  Addr remote_;
};

}  // namespace

ConnPtr NewConn(boost::asio::any_io_executor ex, ConnPtr reader, ConnPtr writer,
                std::function<void()> on_close, Addr local, Addr remote) {
  return std::make_shared<SplitConn>(std::move(ex), std::move(reader), std::move(writer), std::move(on_close),
                                     std::move(local), std::move(remote));
}

}  // namespace transport::xhttp
