/*
 * Hands DNS traffic to the resolver component inside the process instead of dialing the
 * destination. A dialed stream is one end of an in-memory pipe, and a background task relays
 * queries at the other end. For datagrams, an accepted WriteTo starts an Answer task that puts its
 * result into a one-place slot, which ReadFrom and WaitReadFrom empty through Next. The semaphore
 * room_ admits one producer to the slot and ready_ wakes one reader. A pooled block travels with
 * the query, then the answer, and its last holder gives it back.
 */
#include "adapter/outbound/dns.h"

#include <atomic>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/buf/allocator.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "common/structure/decoder.h"
#include "common/sync/semaphore.h"
#include "component/resolver/relay.h"
#include "log/log.h"

namespace adapter::outbound {

namespace net = common::net;
namespace resolver = component::resolver;

namespace {

constexpr std::chrono::seconds kAnswerTimeout{5};

const common::IP kHijackIP = common::IP::V4(127, 0, 0, 2);

// Only a missing address is filled in, so a destination that already has a valid one keeps it.
void SetHijackIP(Metadata& m) {
  if (!m.DstIP.IsValid()) m.DstIP = kHijackIP;
}

// Copying this struct copies the pointer, not the bytes, so exactly one holder may Release buf.
struct dnsPacket {
  common::buf::Block buf;  // the whole 2048-byte region
  size_t len = 0;
  net::Socksaddr addr;
};

void Release(const common::buf::Block& b) { (void)common::buf::ProcessAllocator().Put(b); }

// Answers arrive in the order their tasks finish; at most one waits for the reader.
class dnsPacketConn final : public net::PacketConn, public std::enable_shared_from_this<dnsPacketConn> {
 public:
  // Both semaphores start with one permit. Taking the one in ready_ makes the first Next wait for
  // Deliver, while room_ keeps its own because the slot starts empty.
  dnsPacketConn() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    (void)ready_.TryAcquire();  // nothing to read yet
  }
  ~dnsPacketConn() override { (void)Close(); }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::Socksaddr& to) override {
    if (ctx_.Done()) co_return common::Fail(common::errors::ErrClosed);
    // An oversized datagram is reported as written, like one lost on the network: 2048 bytes pass,
    // 2049 are dropped.
    if (b.size() > kDnsPacketSize) co_return b.size();
    // A reader that stopped reading holds every answer task; past the limit queries are dropped
    // instead of piling up.
    if (in_flight_.fetch_add(1) >= kDnsMaxWaitingAnswers) {
      in_flight_.fetch_sub(1);
      co_return b.size();
    }
    // The block has full size even for a short query, because the answer is later packed into the
    // same memory.
    common::buf::Block block = common::buf::ProcessAllocator().Get(kDnsPacketSize);
    std::memcpy(block.data, b.data(), b.size());
    // The shared pointer keeps the connection alive until the task ends, so this object must be
    // owned by a shared_ptr.
    common::Spawn(Answer(shared_from_this(), block, b.size(), to));
    co_return b.size();
  }

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> b) override {
    auto p = co_await Next();
    if (!p) co_return common::Fail(p.error());
    // An answer longer than b is cut: 600 bytes read into 512 return 512, and the rest is lost
    // with the block.
    const size_t n = std::min(p->len, b.size());
    std::memcpy(b.data(), p->buf.data, n);
    Release(p->buf);
    co_return ReadResult{n, p->addr};
  }

  Task<Result<WaitReadResult>> WaitReadFrom() override {
    auto p = co_await Next();
    if (!p) co_return common::Fail(p.error());
    common::buf::Block block = p->buf;
    // Nothing is copied here. The data stays valid until the caller runs the release callback,
    // which must happen once.
    co_return WaitReadResult{{block.data, p->len}, [block] { Release(block); }, p->addr};
  }

  Result<void> Close() override {
    cancel_();
    std::optional<dnsPacket> left;
    {
      // Setting closed_ and emptying the slot under one lock leaves no gap: Deliver either stored
      // its block before, and it is released here, or sees closed_ and releases it itself.
      std::lock_guard lock(mu_);
      closed_ = true;
      left.swap(slot_);
    }
    if (left) Release(left->buf);
    return {};
  }
  net::Addr LocalAddr() const override { return kLocal; }
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  static Task<void> Answer(std::shared_ptr<dnsPacketConn> self, common::buf::Block block, size_t len,
                           net::Socksaddr addr) {
    co_await Deliver(self, block, len, std::move(addr));
    // Counting down here covers every early return in Deliver, and the time spent waiting for
    // room.
    self->in_flight_.fetch_sub(1);
  }

  static Task<void> Deliver(std::shared_ptr<dnsPacketConn> self, common::buf::Block block, size_t len,
                            net::Socksaddr addr) {
    auto [ctx, cancel] = Context::WithTimeout(self->ctx_, kAnswerTimeout);
    // The query needs its own copy, since target overwrites the block it arrived in.
    const std::vector<uint8_t> query(block.data, block.data + len);
    const std::span<uint8_t> target(block.data, kDnsPacketSize);
    auto packed = co_await resolver::relayDnsPacket(ctx, query, target, kDnsPacketSize);
    cancel();
    if (!packed || packed->Wire().size() > kDnsPacketSize) {
      Release(block);
      co_return;
    }
    const auto wire = packed->Wire();
    if (wire.data() != block.data) std::memmove(block.data, wire.data(), wire.size());
    dnsPacket p{block, wire.size(), std::move(addr)};
    // This waits on the connection's context, not the five-second one, so a finished answer stays
    // until it is read or the connection closes.
    if (!co_await self->room_.Acquire(self->ctx_)) {
      Release(block);
      co_return;
    }
    {
      std::lock_guard lock(self->mu_);
      if (!self->closed_) {
        self->slot_ = p;
        // A null buffer marks that the slot now owns the block; otherwise it is released below.
        p.buf = {};
      }
    }
    if (p.buf.data != nullptr) {
      Release(p.buf);
      co_return;
    }
    self->ready_.Release();
  }

  Task<Result<dnsPacket>> Next() {
    if (!co_await ready_.Acquire(ctx_)) co_return common::Fail(common::errors::ErrClosed);
    std::optional<dnsPacket> p;
    {
      std::lock_guard lock(mu_);
      if (!closed_) p.swap(slot_);
    }
    if (!p) co_return common::Fail(common::errors::ErrClosed);
    // Room is given back only after the slot is empty, so a waiting answer is not overwritten.
    room_.Release();
    co_return std::move(*p);
  }

  static inline const net::Addr kLocal = net::Addr::Udp(common::AddrPort(common::IP::V4(127, 0, 0, 1), 53));

  Context ctx_ = Context::Background();
  common::CancelFunc cancel_;
  common::sync::Semaphore room_{1};
  common::sync::Semaphore ready_{1};
  std::mutex mu_;
  bool closed_ = false;
  std::optional<dnsPacket> slot_;
  std::atomic<size_t> in_flight_{0};
};

}  // namespace

void DnsOption::Describe(common::structure::Fields<DnsOption>& f) {
  f.Base<BasicOption>("BasicOption").Field("Name", &DnsOption::Name, R"(proxy:"name")");
}

Dns::Dns(BaseOption opt) : Base(std::move(opt)) {}

Task<Result<ConnPtr>> Dns::DialContext(Context, MetadataPtr) {
  auto [near, far] = net::Pipe();
  // The stream is a parameter and not a capture, so the coroutine keeps its own copy after the
  // lambda object is gone.
  common::Spawn([](net::ConnPtr c) -> Task<void> {
    auto background = Context::Background();
    (void)co_await resolver::RelayDnsConn(std::move(background), c, std::chrono::nanoseconds(0));
  }(far));
  co_return NewConn(near, *this);
}

Task<Result<PacketConnPtr>> Dns::ListenPacketContext(Context, MetadataPtr metadata) {
  // Logged before SetHijackIP, so the line shows the destination as it was requested.
  logging::Debugln("[DNS] hijack udp:{} from {}", metadata->RemoteAddress(), metadata->SourceAddress());
  SetHijackIP(*metadata);
  co_return newPacketConn(std::make_shared<dnsPacketConn>(),
                          std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Task<Result<void>> Dns::ResolveUDP(Context, Metadata& metadata) {
  SetHijackIP(metadata);
  co_return Result<void>{};
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  BaseOption b;
  b.Name = option.Name;
  b.Type = AdapterType::Dns;
  b.ProviderName = option.ProviderName;
  b.UDP = true;
  b.TFO = option.TFO;
  b.MPTCP = option.MPTCP;
  b.Interface = option.Interface;
  b.RoutingMark = option.RoutingMark;
  b.Prefer = option.IPVersion;
  return std::make_shared<Dns>(std::move(b));
}

}  // namespace adapter::outbound
