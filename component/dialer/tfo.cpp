/*
 * Delays a TCP connect until the caller's first write, so that those bytes can go out with the
 * handshake. Until then reads wait on an event, deadlines have no effect and addresses are empty.
 * The first Write runs Dial, which passes its bytes to ConnectTCP, stores the connection under the
 * mutex and wakes waiting reads; later calls are forwarded to that connection. One context bounds
 * both the connect and the wait, and Close cancels it.
 */
#include "component/dialer/tfo.h"

#include <atomic>
#include <mutex>

#include "common/context_asio.h"
#include "common/sync/event.h"
#include "component/dialer/socket.h"

namespace component::dialer {

using common::Result;
using common::net::ConnPtr;
using common::net::Deadline;
using common::net::Task;

namespace {

class tfoConn final : public common::net::Conn {
 public:
  tfoConn(std::string network, common::AddrPort destination, SocketDialer record)
      : network_(std::move(network)), destination_(destination), record_(std::move(record)) {
    // The time runs from construction, not from the first write: a write 3 seconds in leaves 2
    // seconds to connect, and one after 5 seconds fails at once.
    auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), std::chrono::seconds(5));
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~tfoConn() override { cancel_(); }

  Task<Result<void>> Dial(std::span<const uint8_t> early) {
    auto c = co_await ConnectTCP(ctx_, network_, destination_, record_, /*fast_open=*/true, early);
    if (!c) co_return common::Fail(c.error());
    {
      // Close sets closed_ before it takes this lock to look for conn_. So either Close finds the
      // connection and closes it, or the check here sees closed_ and does so.
      std::lock_guard lock(mu_);
      conn_ = *c;
      if (closed_) (void)conn_->Close();
    }
    // Keep this order: conn_, then dialed_, then the event. A woken Read tests dialed_ and then
    // uses Current() without a null check.
    dialed_.store(true);
    dialed_event_.Set();
    co_return Result<void>{};
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (closed_.load()) co_return common::Fail(common::errors::ErrClosedPipe);
    if (auto c = Current()) co_return co_await c->Write(buf);
    auto r = co_await Dial(buf);
    if (!r) co_return common::Fail(r.error());
    // ConnectTCP succeeds only once all of buf has been sent, so the full size is the count.
    co_return buf.size();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (closed_.load()) co_return common::Fail(common::errors::ErrClosedPipe);
    if (!dialed_.load()) {
      auto waited = co_await dialed_event_.Wait(ctx_);
      // A failed Dial does not set the event, so the read goes on waiting until a later write
      // connects or the context ends.
      if (!waited || !dialed_.load()) co_return common::Fail(common::errors::ErrUnexpectedEOF);
    }
    if (closed_.load()) co_return common::Fail(common::errors::ErrClosedPipe);
    auto c = Current();
    co_return co_await c->Read(buf);
  }

  Result<void> Close() override {
    closed_.store(true);
    cancel_();
    if (auto c = Current()) return c->Close();
    return {};
  }

  common::net::Addr LocalAddr() const override {
    if (auto c = Current()) return c->LocalAddr();
    return common::net::Addr::Tcp({});
  }
  common::net::Addr RemoteAddr() const override {
    if (auto c = Current()) return c->RemoteAddr();
    return common::net::Addr::Tcp({});
  }
  Result<void> SetDeadline(Deadline t) override {
    auto c = Current();
    if (!c) return {};
    if (auto r = c->SetReadDeadline(t); !r) return r;
    return c->SetWriteDeadline(t);
  }
  Result<void> SetReadDeadline(Deadline t) override {
    auto c = Current();
    return c ? c->SetReadDeadline(t) : Result<void>{};
  }
  Result<void> SetWriteDeadline(Deadline t) override {
    auto c = Current();
    return c ? c->SetWriteDeadline(t) : Result<void>{};
  }
  Task<Result<void>> CloseWrite() override {
    if (auto c = Current()) co_return co_await c->CloseWrite();
    co_return Result<void>{};
  }

  Conn* Upstream() override { return Current().get(); }
  bool ReaderReplaceable() const override { return dialed_.load(); }
  bool WriterReplaceable() const override { return dialed_.load(); }
  bool NeedHandshake() const override { return !dialed_.load(); }
  // Deadlines set before the connect are dropped, so the caller's deadline wrapper enforces them.
  bool NeedAdditionalReadDeadline() const override { return !dialed_.load(); }

 private:
  // Copies the pointer under the lock, so a caller keeps its own reference and can await on the
  // connection without holding the mutex.
  ConnPtr Current() const {
    std::lock_guard lock(mu_);
    return conn_;
  }

  const std::string network_;
  const common::AddrPort destination_;
  const SocketDialer record_;
  common::Context ctx_ = common::Context::Background();
  common::CancelFunc cancel_;
  mutable std::mutex mu_;
  ConnPtr conn_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> dialed_{false};
  common::sync::Event dialed_event_;
};

}  // namespace

ConnPtr dialTFO(std::string network, common::AddrPort destination, SocketDialer record) {
  return std::make_shared<tfoConn>(std::move(network), destination, std::move(record));
}

}  // namespace component::dialer
