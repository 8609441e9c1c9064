// The server end of an XUDP session: a Mux.Cool stream whose first frame opens sub-connection 0 for
// UDP. Reads give each datagram with the destination its frame names (the opening frame's target when
// it names none); replies go out as Keep frames naming their source.
#pragma once

#include <vector>

#include "common/net/conn.h"

namespace listener::inbound_handler {

class XudpServerConn final : public common::net::PacketConn {
 public:
  XudpServerConn(common::net::ConnPtr stream, common::net::Socksaddr target)
      : stream_(std::move(stream)), target_(std::move(target)) {}

  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                    const common::net::Socksaddr& from) override;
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
  common::net::Socksaddr target_;
  std::vector<uint8_t> in_;  // bytes read past the frames handed out, from `start_`
  size_t start_ = 0;
};

}  // namespace listener::inbound_handler
