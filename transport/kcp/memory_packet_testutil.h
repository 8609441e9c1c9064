// Two connected in-memory datagram ends, for tests of the KCP sessions without sockets. A filter on
// each direction can drop datagrams (a lossy link). Closing one end makes the other's reads fail with
// ErrEOF, as a refused socket would, so a session above it ends.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/net/conn.h"
#include "common/sync/parker.h"

namespace transport::kcp::testutil {

// Both ends lock one shared mutex, because a write or a close reaches straight into the other
// end's fields. A write queues a copy in the peer's inbox_, then wakes the peer's parker. The link
// to the peer is weak, so the pair does not keep itself alive and the owner must hold both ends
// for traffic to flow.
class MemoryPacketConn final : public common::net::PacketConn {
 public:
  // Returns whether the n-th datagram written (from 0) gets through.
  using Filter = std::function<bool(uint64_t n, std::span<const uint8_t> d)>;

  struct Shared {
    std::mutex mu;
  };

  MemoryPacketConn(std::shared_ptr<Shared> shared, common::net::Socksaddr self,
                   const boost::asio::any_io_executor& ex)
      : shared_(std::move(shared)),
        self_(std::move(self)),
        parker_(std::make_shared<common::sync::Parker>(ex)) {}

  static std::pair<std::shared_ptr<MemoryPacketConn>, std::shared_ptr<MemoryPacketConn>> Pair(
      const boost::asio::any_io_executor& ex, const common::net::Socksaddr& a,
      const common::net::Socksaddr& b) {
    auto shared = std::make_shared<Shared>();
    auto x = std::make_shared<MemoryPacketConn>(shared, a, ex);
    auto y = std::make_shared<MemoryPacketConn>(shared, b, ex);
    x->other_ = y;
    y->other_ = x;
    return {x, y};
  }

  void SetFilter(Filter f) {
    std::lock_guard l(shared_->mu);
    filter_ = std::move(f);
  }

  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto parker = parker_;
    // A wake-up only means that something may have changed, so every condition is tested again.
    // The inbox is looked at before peer_closed_, so datagrams queued before the peer closed are
    // still delivered ahead of ErrEOF; a local close wins over both.
    for (;;) {
      common::net::Deadline until{};
      {
        std::lock_guard l(shared_->mu);
        if (closed_) co_return common::Fail(common::errors::ErrClosed);
        if (!inbox_.empty()) {
          auto d = std::move(inbox_.front());
          inbox_.pop_front();
          // As on a UDP socket, a datagram too long for the buffer is cut: 10 bytes read into 4
          // return 4, and the other 6 are gone.
          const size_t n = std::min(buf.size(), d.size());
          std::copy_n(d.begin(), n, buf.begin());
          co_return ReadResult{n, peer_addr_};
        }
        if (peer_closed_) co_return common::Fail(common::errors::ErrEOF);
        if (rd_ != common::net::Deadline{} && std::chrono::steady_clock::now() >= rd_)
          co_return common::Fail(common::errors::ErrTimeout);
        until = rd_;
      }
      // The lock is released by now; holding it while suspended would block the writer that has to
      // fill the inbox.
      co_await parker->Wait(until);
    }
  }

  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                    const common::net::Socksaddr&) override {
    std::shared_ptr<MemoryPacketConn> other;
    {
      std::lock_guard l(shared_->mu);
      if (closed_) co_return common::Fail(common::errors::ErrClosed);
      other = other_.lock();
      const uint64_t n = written_++;
      // The filter runs under the mutex, so it must not call into either end. The count has
      // already advanced, so dropped datagrams are numbered too, and the sender gets the full size
      // back even for a loss.
      if (!other || other->closed_ || (filter_ && !filter_(n, buf))) co_return buf.size();
      other->inbox_.emplace_back(buf.begin(), buf.end());
      other->peer_addr_ = self_;
    }
    other->parker_->Notify();
    co_return buf.size();
  }

  common::Result<void> Close() override {
    std::shared_ptr<MemoryPacketConn> other;
    {
      std::lock_guard l(shared_->mu);
      if (closed_) return {};
      closed_ = true;
      other = other_.lock();
      if (other) other->peer_closed_ = true;
    }
    // Wakes readers on both sides: ours returns ErrClosed, the peer's drains its inbox and then
    // gets ErrEOF.
    parker_->Notify();
    if (other) other->parker_->Notify();
    return {};
  }

  common::net::Addr LocalAddr() const override { return common::net::Addr("udp", self_); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return SetReadDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    {
      std::lock_guard l(shared_->mu);
      rd_ = t;
    }
    // A parked reader still waits on the old deadline, so it is woken to pick up the new one.
    parker_->Notify();
    return {};
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

 private:
  std::shared_ptr<Shared> shared_;
  const common::net::Socksaddr self_;
  std::shared_ptr<common::sync::Parker> parker_;
  std::weak_ptr<MemoryPacketConn> other_;
  std::deque<std::vector<uint8_t>> inbox_;
  common::net::Socksaddr peer_addr_;
  Filter filter_;
  uint64_t written_ = 0;
  bool closed_ = false, peer_closed_ = false;
  common::net::Deadline rd_{};
};

}  // namespace transport::kcp::testutil
