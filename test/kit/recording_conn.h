// A stream wrapper that records the size of every write passed through it, for checks of how a layer
// above cuts its output into writes (and so into records of the layer below).
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "common/net/conn.h"

namespace testkit {

class RecordingConn : public common::net::Conn {
 public:
  explicit RecordingConn(common::net::ConnPtr inner) : inner_(std::move(inner)) {}

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    co_return co_await inner_->Read(buf);
  }
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard l(mu_);
      writes_.push_back(b.size());
    }
    co_return co_await inner_->Write(b);
  }
  common::Result<void> Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return inner_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    return inner_->SetReadDeadline(t);
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  common::net::Conn* Upstream() override { return inner_.get(); }

  std::vector<size_t> Writes() const {
    std::lock_guard l(mu_);
    return writes_;
  }

 private:
  common::net::ConnPtr inner_;
  mutable std::mutex mu_;
  std::vector<size_t> writes_;
};

}  // namespace testkit
