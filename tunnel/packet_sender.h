// The sender of one NAT entry: datagrams of a flow wait here (at most 128) until the outbound packet
// connection exists, then go out one by one to their resolved target.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/context.h"
#include "constant/inbound_iface.h"
#include "tunnel/tunnel.h"

namespace tunnel {

class packetSender final : public constant::PacketSender {
 public:
  explicit packetSender(SteadyClock now);
  ~packetSender() override;

  void AddMapping(const constant::Metadata& origin, const constant::Metadata& resolved) override;
  void Close() override;
  Task<Result<void>> DoSniff(constant::MetadataPtr) override { co_return Result<void>{}; }
  Task<void> Process(constant::PacketConnPtr conn, std::shared_ptr<constant::WriteBackProxy> proxy) override;
  common::IP RestoreReadFrom(const common::IP& from) const override;
  void Send(constant::PacketAdapterPtr packet) override;

  // Datagrams waiting in the queue.
  size_t Queued() const { return queued_.load(); }

 private:
  struct Queue;
  packetSender(std::pair<Context, common::CancelFunc> ctx, SteadyClock now);
  Task<void> processPacket(const constant::PacketConnPtr& conn, const constant::PacketAdapterPtr& packet);
  void Drain();

  Context ctx_;
  common::CancelFunc cancel_;
  SteadyClock now_;
  std::unique_ptr<Queue> ch_;
  std::atomic<size_t> queued_{0};
  mutable std::shared_mutex mapping_mutex_;
  std::map<std::string, common::IP> origin_to_target_;
  std::map<common::IP, common::IP> target_to_origin_;
};

}  // namespace tunnel
