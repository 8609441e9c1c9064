// UDP over a sudoku session stream: each datagram carries its address on the stream, both ways.
#pragma once

#include <memory>

#include "common/net/conn.h"
#include "common/sync/mutex.h"

namespace transport::sudoku {

class UoTPacketConn final : public common::net::PacketConn {
 public:
  explicit UoTPacketConn(common::net::ConnPtr conn) : s_(std::make_shared<State>(std::move(conn))) {}

  // A datagram larger than `buf` is cut to its size.
  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  // One datagram for `to`; writers take turns.
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                    const common::net::Socksaddr& to) override;
  common::Result<void> Close() override { return s_->conn->Close(); }
  common::net::Addr LocalAddr() const override { return s_->conn->LocalAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return s_->conn->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    return s_->conn->SetReadDeadline(t);
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return s_->conn->SetWriteDeadline(t);
  }
  const common::net::ConnPtr& Stream() const { return s_->conn; }

 private:
  struct State {
    explicit State(common::net::ConnPtr c) : conn(std::move(c)) {}
    common::net::ConnPtr conn;
    common::sync::Mutex write_mu;
  };
  static common::net::Task<common::Result<size_t>> WriteOn(std::shared_ptr<State> s,
                                                           std::span<const uint8_t> buf, std::string to);
  std::shared_ptr<State> s_;
};

}  // namespace transport::sudoku
