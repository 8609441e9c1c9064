// The client's XUDP packet connection over a VMess or VLESS stream.
#pragma once

#include <vector>

#include "common/net/conn.h"
#include "transport/vmess/xudp.h"

namespace transport::vmess::xudp {

// Datagrams to any destination over one stream: the first write goes out in a New frame with the
// global id, later ones in Keep frames; each read gives one datagram with the address its frame
// names (`dst` when it names none). An End frame ends the reads. Writes are not serialised here.
class PacketConn final : public common::net::PacketConn {
 public:
  PacketConn(common::net::ConnPtr stream, common::net::Socksaddr dst, GlobalID id)
      : stream_(std::move(stream)), dst_(std::move(dst)), id_(id) {}

  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                    const common::net::Socksaddr& to) override;
  common::Result<void> Close() override { return stream_->Close(); }
  common::net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return stream_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    return stream_->SetReadDeadline(t);
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return stream_->SetWriteDeadline(t);
  }

 private:
  common::net::ConnPtr stream_;
  common::net::Socksaddr dst_;
  GlobalID id_;
  bool sent_new_ = false;
  std::vector<uint8_t> in_;  // bytes read past the frames handed out, from `start_`
  size_t start_ = 0;
};

}  // namespace transport::vmess::xudp
