/*
 * Answers dials and packet requests with in-memory connections, so no network is touched. The
 * factories at the end differ in name, adapter type, drop flag and sleep function, and the flag
 * alone picks the stream that DialContext wraps. A dropping stream gets the outbound's sleep
 * function and a cancellable context of its own, so closing or destroying it ends a waiting read.
 * UDP behaves alike for all variants: the metadata is given a destination IP if it has none, and
 * the packet connection discards what is sent.
 */
#include "adapter/outbound/reject.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/buffer.h"
#include "common/context_asio.h"
#include "common/structure/decoder.h"

namespace adapter::outbound {

namespace net = common::net;
namespace errors = common::errors;

void RejectOption::Describe(common::structure::Fields<RejectOption>& f) {
  f.Base<BasicOption>("BasicOption").Field("Name", &RejectOption::Name, R"(proxy:"name")");
}

// The returned function holds no state: each call makes its own timer on the awaiting coroutine's
// executor, so many connections can share it.
SleepFunc TimerSleep() {
  return [](Context ctx, std::chrono::steady_clock::duration d) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, d);
    // Takes the timer by reference; it lives in the outer coroutine's frame, which stays suspended
    // until WithContext is done.
    auto wait = [](boost::asio::steady_timer& t) -> Task<Result<void>> {
      boost::system::error_code ec;
      // redirect_error turns a cancelled wait into an error code instead of an exception; the code
      // is ignored, so a full wait and a cut one end alike.
      co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return Result<void>{};
    };
    auto op = wait(timer);
    (void)co_await common::WithContext(ctx, std::move(op));
  };
}

namespace {

// Carries nothing: reads and writes end at once.
class NopConn : public net::Conn {
 public:
  Task<Result<size_t>> Read(std::span<uint8_t>) override { co_return common::Fail(errors::ErrEOF); }
  Task<Result<size_t>> Write(std::span<const uint8_t>) override { co_return common::Fail(errors::ErrEOF); }
  Task<Result<void>> ReadBuffer(common::buf::Buffer&) override { co_return common::Fail(errors::ErrEOF); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer&) override { co_return common::Fail(errors::ErrEOF); }
  Result<void> Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  // Deadlines are accepted without effect. DropConn inherits this, so its reads end by the sleep
  // or by its context, not by a deadline.
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
};

// As NopConn, but reads wait kDropWait first and writes are taken and discarded, so a client that
// writes first still sees nothing for the whole wait; closing ends the wait.
class DropConn final : public NopConn {
 public:
  // The context derives from Background, not from the dial, so the wait is tied to this
  // connection's life alone.
  explicit DropConn(SleepFunc sleep) : sleep_(std::move(sleep)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~DropConn() override { cancel_(); }
  Task<Result<size_t>> Read(std::span<uint8_t>) override {
    // The sleep reports no result, so a finished and a cancelled wait both end in EOF. Each read
    // sleeps anew: on an open connection a second read waits another 60 seconds.
    co_await sleep_(ctx_, kDropWait);
    co_return common::Fail(errors::ErrEOF);
  }
  Task<Result<void>> ReadBuffer(common::buf::Buffer&) override {
    co_await sleep_(ctx_, kDropWait);
    co_return common::Fail(errors::ErrEOF);
  }
  // Reports the whole span as written, so a 1000-byte write returns 1000 and the client sees no
  // short write.
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer&) override { co_return Result<void>{}; }
  Result<void> Close() override {
    cancel_();
    return {};
  }

 private:
  SleepFunc sleep_;
  Context ctx_ = Context::Background();
  common::CancelFunc cancel_;
};

// Takes every datagram and answers none.
class NopPacketConn final : public net::PacketConn {
 public:
  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t>) override { co_return common::Fail(errors::ErrEOF); }
  Task<Result<WaitReadResult>> WaitReadFrom() override { co_return common::Fail(errors::ErrEOF); }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::Socksaddr&) override {
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  net::Addr LocalAddr() const override { return kLocal; }
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  static inline const net::Addr kLocal = net::Addr::Udp(common::AddrPort(common::IP::V4(0, 0, 0, 0), 0));
};

void SetUnspecified(Metadata& m) {
  if (!m.DstIP.IsValid()) m.DstIP = common::IP::V4(0, 0, 0, 0);
}

BaseOption Plain(std::string name, AdapterType type) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = type;
  o.UDP = true;
  return o;
}

}  // namespace

Reject::Reject(BaseOption opt, bool drop, SleepFunc sleep)
    : Base(std::move(opt)), drop_(drop), sleep_(std::move(sleep)) {}

Task<Result<ConnPtr>> Reject::DialContext(Context, MetadataPtr) {
  net::ConnPtr c;
  if (drop_) {
    c = std::make_shared<DropConn>(sleep_);
  } else {
    c = std::make_shared<NopConn>();
  }
  co_return NewConn(std::move(c), *this);
}

Task<Result<PacketConnPtr>> Reject::ListenPacketContext(Context, MetadataPtr metadata) {
  SetUnspecified(*metadata);
  // shared_from_this needs the outbound to be owned by a shared_ptr, which the factories below
  // ensure with make_shared.
  co_return newPacketConn(std::make_shared<NopPacketConn>(),
                          std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Task<Result<void>> Reject::ResolveUDP(Context, Metadata& metadata) {
  SetUnspecified(metadata);
  co_return Result<void>{};
}

std::shared_ptr<Reject> NewReject() {
  return std::make_shared<Reject>(Plain("REJECT", AdapterType::Reject), false, TimerSleep());
}

std::shared_ptr<Reject> NewRejectDrop(SleepFunc sleep) {
  return std::make_shared<Reject>(Plain("REJECT-DROP", AdapterType::RejectDrop), true, std::move(sleep));
}

std::shared_ptr<Reject> NewPass() {
  return std::make_shared<Reject>(Plain("PASS", AdapterType::Pass), false, TimerSleep());
}

// Only the name is taken from the option; the dial settings in its BasicOption part have no use
// here, since nothing is dialled.
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option) {
  return std::make_shared<Reject>(Plain(option.Name, AdapterType::Reject), false, TimerSleep());
}

}  // namespace adapter::outbound
