// The packet-address encoding as a packet connection over one to the marker destination.
#pragma once

#include <vector>

#include "common/net/conn.h"
#include "transport/vmess/packet_addr.h"

namespace transport::vmess::packetaddr {

// The encoding over `inner`, whose datagrams all go to the marker destination.
class PacketConn final : public common::net::PacketConn {
 public:
  explicit PacketConn(common::net::PacketConnPtr inner) : inner_(std::move(inner)) {}

  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                    const common::net::Socksaddr& to) override;
  common::Result<void> Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return inner_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    return inner_->SetReadDeadline(t);
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  common::net::PacketConn* Upstream() override { return inner_.get(); }

 private:
  common::net::PacketConnPtr inner_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(64 * 1024);
};

}  // namespace transport::vmess::packetaddr
