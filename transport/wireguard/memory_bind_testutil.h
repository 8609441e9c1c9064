// Two device binds joined in memory, with a hook that sees (and may drop or keep) every datagram.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "common/sync/parker.h"
#include "transport/wireguard/device.h"

namespace transport::wireguard::testing {

struct Wire {
  // Called for every datagram in flight from `from_a` side; false drops it.
  std::function<bool(bool from_a, std::vector<uint8_t>& datagram)> hook;
  std::vector<std::pair<bool, std::vector<uint8_t>>> log;  // every datagram sent, in order
};

class MemoryBind final : public Bind {
 public:
  MemoryBind(boost::asio::any_io_executor ex, common::AddrPort self, std::shared_ptr<Wire> wire, bool is_a)
      : parker_(ex), self_(self), wire_(std::move(wire)), is_a_(is_a) {}

  void Connect(std::shared_ptr<MemoryBind> other) { other_ = other; }

  // Delivers a datagram as if `from` had sent it.
  void Inject(std::vector<uint8_t> d, common::AddrPort from) {
    inbox_.emplace_back(std::move(d), from);
    parker_.Notify();
  }

  Task<Result<Received>> Receive(std::span<uint8_t> buf) override {
    while (inbox_.empty()) {
      if (closed_) co_return common::Fail(common::errors::ErrClosed);
      co_await parker_.Wait();
    }
    auto [d, from] = std::move(inbox_.front());
    inbox_.pop_front();
    const size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    co_return Received{n, from};
  }

  Task<Result<void>> Send(std::vector<uint8_t> msg, common::AddrPort) override {
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    wire_->log.emplace_back(is_a_, msg);
    if (wire_->hook && !wire_->hook(is_a_, msg)) co_return Result<void>{};
    if (auto o = other_.lock()) o->Inject(std::move(msg), self_);
    co_return Result<void>{};
  }

  void Close() override {
    closed_ = true;
    parker_.Notify();
  }

 private:
  common::sync::Parker parker_;
  common::AddrPort self_;
  std::shared_ptr<Wire> wire_;
  bool is_a_;
  std::weak_ptr<MemoryBind> other_;
  std::deque<std::pair<std::vector<uint8_t>, common::AddrPort>> inbox_;
  bool closed_ = false;
};

}  // namespace transport::wireguard::testing
