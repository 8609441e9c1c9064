/*
 * Wraps outbound connections so that a given function runs at one event, the first write or the
 * first close, while other operations go to the wrapped connection. The stream wrappers inherit
 * that forwarding from a common base, and the packet wrapper spells it out. Each wrapper keeps its
 * inner connection alive and guards its function with a flag, so repeated writes or closes do not
 * call it again. An empty function is accepted and skipped.
 */
#include "constant/callback.h"

#include "common/buf/buffer.h"
#include "common/net/conn_wrappers.h"
#include "common/net/packet.h"

namespace constant {

using common::Error;
namespace buf = common::buf;
using common::net::Addr;
using common::net::Deadline;
using common::net::ForwardingStream;
using common::net::PacketUnwrap;
using common::net::Socksaddr;

namespace {

// Forwards every operation of an outbound stream, the chain operations included.
class ForwardingOutboundConn : public ForwardingStream<constant::Conn> {
 public:
  using ForwardingStream::ForwardingStream;

  // The wrapper keeps no chain of its own, so names added through it show up on the inner
  // connection as well.
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
};

class firstWriteCallBackConn final : public ForwardingOutboundConn {
 public:
  firstWriteCallBackConn(constant::ConnPtr conn, std::function<void(const Error*)> cb)
      : ForwardingOutboundConn(std::move(conn)), callback_(std::move(cb)) {}

  // The callback runs after the inner write has finished and before the caller gets the result. A
  // failed first write counts too, and a later successful one is then not reported. The error
  // pointer refers to the local result, so it is valid only during the callback.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto r = co_await conn_->Write(buf);
    Report(r ? nullptr : &r.error());
    co_return r;
  }
  Task<Result<void>> WriteBuffer(buf::Buffer& buffer) override {
    auto r = co_await conn_->WriteBuffer(buffer);
    Report(r ? nullptr : &r.error());
    co_return r;
  }
  // Until the first write has been reported, bypassing this wrapper for writes would lose the
  // callback; afterwards it has nothing left to do.
  bool WriterReplaceable() const override { return written_; }

 private:
  // Writes of one connection come from one task, so a plain flag serves.
  void Report(const Error* err) {
    if (written_) return;
    // Set before the call, so a callback that leads to another write on this connection is not
    // called again.
    written_ = true;
    if (callback_) callback_(err);
  }
  std::function<void(const Error*)> callback_;
  bool written_ = false;
};

class closeCallbackConn final : public ForwardingOutboundConn {
 public:
  closeCallbackConn(constant::ConnPtr conn, std::function<void()> f)
      : ForwardingOutboundConn(std::move(conn)), close_func_(std::move(f)) {}

  // The function runs before the inner connection is closed, and a concurrent Close waits for it
  // to finish. Later calls skip it but still reach the inner Close. The function must not close
  // this same wrapper, because entering call_once again on the same flag deadlocks.
  Result<void> Close() override {
    std::call_once(close_once_, [this] {
      if (close_func_) close_func_();
    });
    return conn_->Close();
  }

 private:
  std::function<void()> close_func_;
  std::once_flag close_once_;
};

// Does for packet connections what closeCallbackConn does for streams, with the same order:
// function first, then the inner close.
class closeCallbackPacketConn final : public constant::PacketConn, public PacketUnwrap {
 public:
  closeCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> f)
      : conn_(std::move(conn)), close_func_(std::move(f)) {}

  // Hands back the inner task directly, without a coroutine of its own, since nothing is to be
  // done when it completes.
  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override { return conn_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const Socksaddr& to) override {
    return conn_->WriteTo(buf, to);
  }
  Result<void> Close() override {
    std::call_once(close_once_, [this] {
      if (close_func_) close_func_();
    });
    return conn_->Close();
  }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  Task<Result<WaitReadResult>> WaitReadFrom() override { return conn_->WaitReadFrom(); }
  // A borrowed pointer: the wrapper still owns the connection, so it must outlive the use of it.
  common::net::PacketConn* Upstream() override { return conn_.get(); }
  // Only Close is hooked, so reads and writes may go straight to the inner connection. Close must
  // still go through the wrapper, or the function does not run.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  Task<Result<void>> ResolveUDP(Context ctx, constant::Metadata& m) override {
    return conn_->ResolveUDP(ctx, m);
  }

 private:
  constant::PacketConnPtr conn_;
  std::function<void()> close_func_;
  std::once_flag close_once_;
};

}  // namespace

// The callback gets a null pointer when the first write succeeded and the error otherwise.
constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn,
                                            std::function<void(const Error*)> callback) {
  return std::make_shared<firstWriteCallBackConn>(std::move(conn), std::move(callback));
}

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> close_func) {
  return std::make_shared<closeCallbackConn>(std::move(conn), std::move(close_func));
}

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn,
                                                   std::function<void()> close_func) {
  return std::make_shared<closeCallbackPacketConn>(std::move(conn), std::move(close_func));
}

}  // namespace constant
