/*
 * Builds a connected pair of in-memory streams from two one-way pipes, so that either direction
 * can end without the other. `Make` crosses the pipes: what one end writes into its pipe comes out
 * of the pipe the other end reads. Reads, writes and deadlines go to the pipe of their own
 * direction, and a full close shuts both.
 */
#include "transport/sudoku/half_pipe.h"

#include <optional>

#include "common/net/pipe.h"

namespace transport::sudoku {
namespace {

class HalfPipeConn final : public common::net::Conn {
 public:
  HalfPipeConn(common::net::ConnPtr rd, common::net::ConnPtr wr, std::optional<common::net::Addr> local = {},
               std::optional<common::net::Addr> remote = {})
      : rd_(std::move(rd)), wr_(std::move(wr)), local_(std::move(local)), remote_(std::move(remote)) {}
  // Dropping the last reference closes both pipes, so the other end learns that this one is gone.
  ~HalfPipeConn() override { (void)Close(); }

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    // The copy keeps the pipe end alive in the coroutine frame while the read is suspended, even
    // if this object is destroyed meanwhile. `Write` does the same.
    auto rd = rd_;
    auto n = co_await rd->Read(buf);
    co_return n;
  }
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto wr = wr_;
    auto n = co_await wr->Write(buf);
    co_return n;
  }
  // Closes the outgoing pipe as a whole, as it carries nothing but this end's writes. `rd_` stays
  // open for what the peer still sends.
  common::net::Task<common::Result<void>> CloseWrite() override {
    (void)wr_->Close();
    co_return common::Result<void>{};
  }
  common::Result<void> Close() override {
    (void)rd_->Close();
    (void)wr_->Close();
    return {};
  }
  // Without an address of its own, an end reports that of its reading pipe.
  common::net::Addr LocalAddr() const override { return local_ ? *local_ : rd_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return remote_ ? *remote_ : rd_->RemoteAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override {
    (void)rd_->SetReadDeadline(t);
    (void)wr_->SetWriteDeadline(t);
    return {};
  }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    (void)rd_->SetReadDeadline(t);
    return {};
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    (void)wr_->SetWriteDeadline(t);
    return {};
  }

 private:
  common::net::ConnPtr rd_, wr_;
  // Empty unless the end stands for another connection.
  std::optional<common::net::Addr> local_, remote_;
};

std::pair<common::net::ConnPtr, common::net::ConnPtr> Make(std::optional<common::net::Addr> first_local,
                                                           std::optional<common::net::Addr> first_remote) {
  auto [a_to_b_w, a_to_b_r] = common::net::Pipe();
  auto [b_to_a_w, b_to_a_r] = common::net::Pipe();
  // The first end reads b_to_a and writes a_to_b, the second the reverse. Only the first takes the
  // given addresses.
  return {std::make_shared<HalfPipeConn>(b_to_a_r, a_to_b_w, std::move(first_local), std::move(first_remote)),
          std::make_shared<HalfPipeConn>(a_to_b_r, b_to_a_w)};
}

}  // namespace

std::pair<common::net::ConnPtr, common::net::ConnPtr> NewHalfPipe() { return Make({}, {}); }

std::pair<common::net::ConnPtr, common::net::ConnPtr> NewHalfPipe(common::net::Addr first_local,
                                                                  common::net::Addr first_remote) {
  return Make(std::move(first_local), std::move(first_remote));
}

}  // namespace transport::sudoku
