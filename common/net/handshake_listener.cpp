#include "common/net/handshake_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <optional>

#include "common/runtime.h"

namespace common::net {

namespace asio = boost::asio;

namespace {

using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, ConnPtr)>;

class HandleContextListener final : public Listener,
                                    public std::enable_shared_from_this<HandleContextListener> {
 public:
  HandleContextListener(const Context& parent, ListenerPtr inner, HandshakeFunc handle,
                        PanicLogFunc panic_log)
      : inner_(std::move(inner)), handle_(std::move(handle)), panic_log_(std::move(panic_log)) {
    auto [ctx, cancel] = Context::WithCancel(parent);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  Task<Result<ConnPtr>> Accept() override {
    auto ex = co_await asio::this_coro::executor;
    Queue* q = nullptr;
    {
      std::lock_guard l(mu_);
      if (!started_ && !closed_) {
        started_ = true;
        // Unbuffered: a handshaken connection waits in its task until an Accept takes it.
        conns_ = std::make_unique<Queue>(ex, 0);
        SpawnOn(ex, AcceptLoop(shared_from_this()));
      }
      q = conns_.get();
      if (!q) co_return Fail(*err_);
    }
    auto [ec, conn] = co_await q->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard l(mu_);
      co_return Fail(err_ ? *err_ : errors::ErrClosed);
    }
    co_return conn;
  }

  Result<void> Close() override {
    cancel_();
    {
      std::lock_guard l(mu_);
      if (!started_ && !closed_) err_ = errors::ErrClosed;
      closed_ = true;
    }
    // The accept task then fails, records its error, closes the connections still offered and
    // closes the queue; handshakes finishing later close their own.
    return inner_->Close();
  }

  Addr ListenAddr() const override { return inner_->ListenAddr(); }

 private:
  static Task<void> AcceptLoop(std::shared_ptr<HandleContextListener> self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await self->inner_->Accept();
      if (!c) {
        {
          std::lock_guard l(self->mu_);
          self->err_ = c.error();
          self->closing_ = true;
        }
        // Closing the queue would strand the handshakes still waiting to hand over: take and close
        // their connections first.
        co_await self->DrainOffers();
        self->conns_->close();
        co_return;
      }
      SpawnOn(ex, Handshake(self, std::move(*c)));
    }
  }

  static Task<void> Handshake(std::shared_ptr<HandleContextListener> self, ConnPtr conn) {
    Result<ConnPtr> r = Fail(errors::ErrClosed);
    try {
      r = co_await self->handle_(self->ctx_, conn);
    } catch (const std::exception& e) {
      if (self->panic_log_) self->panic_log_(e.what());
      (void)conn->Close();
      co_return;
    }
    if (!r) {
      (void)conn->Close();
      co_return;
    }
    bool closing;
    {
      std::lock_guard l(self->mu_);
      closing = self->closing_;
      if (!closing) ++self->sending_;
    }
    if (closing) {
      (void)(*r)->Close();
      co_return;
    }
    const boost::system::error_code none;
    auto [ec] = co_await self->conns_->async_send(none, *r, asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard l(self->mu_);
      --self->sending_;
    }
    if (ec) (void)(*r)->Close();
  }

  // Takes every connection still offered and closes it, until no handshake is about to offer one.
  Task<void> DrainOffers() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      while (conns_->try_receive([](boost::system::error_code, ConnPtr c) {
        if (c) (void)c->Close();
      })) {
      }
      {
        std::lock_guard l(mu_);
        if (sending_ == 0) break;
      }
      // A handshake is between its check and its offer, or its hand-over has not completed yet.
      co_await asio::post(ex, asio::use_awaitable);
    }
  }

  ListenerPtr inner_;
  HandshakeFunc handle_;
  PanicLogFunc panic_log_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;

  std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  bool closing_ = false;  // the accept task has ended: handshakes close what they finish
  int sending_ = 0;       // handshakes offering a connection on the queue
  std::optional<Error> err_;
  std::unique_ptr<Queue> conns_;
};

}  // namespace

ListenerPtr NewHandleContextListener(const Context& ctx, ListenerPtr inner, HandshakeFunc handle,
                                     PanicLogFunc panic_log) {
  return std::make_shared<HandleContextListener>(ctx, std::move(inner), std::move(handle),
                                                 std::move(panic_log));
}

}  // namespace common::net
