// XUDP framing: UDP datagrams to many destinations over one stream, each in a Mux.Cool frame that
// names its address (sub-connection 0): the frame codec and the client's packet connection over a
// stream that carries them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"

namespace transport::vmess::xudp {

inline constexpr uint8_t kStatusNew = 0x01;
inline constexpr uint8_t kStatusKeep = 0x02;
inline constexpr uint8_t kStatusEnd = 0x03;
inline constexpr uint8_t kStatusKeepAlive = 0x04;
inline constexpr uint8_t kOptData = 0x01;
inline constexpr uint8_t kNetworkUDP = 0x02;

using GlobalID = std::array<uint8_t, 8>;

// Appends one frame: New (with the global id) for the first datagram, Keep for the others. Refuses
// an empty destination, a name over 255 bytes and a payload over 65535 bytes before appending.
common::Result<void> EncodeFrame(std::vector<uint8_t>& out, bool first, const common::net::Socksaddr& to,
                                 const GlobalID& id, std::span<const uint8_t> payload);

struct Frame {
  uint16_t session = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  std::optional<common::net::Socksaddr> addr;  // the datagram's peer, when the frame names one
  std::optional<GlobalID> global_id;
  std::span<const uint8_t> payload;  // within the input
  size_t size = 0;                   // bytes of the input the frame takes
};

// One frame from the start of `in`; nothing (no error) when `in` holds less than a whole frame.
common::Result<std::optional<Frame>> DecodeFrame(std::span<const uint8_t> in);

extern const common::Error ErrBadFrame;  // "xudp: bad frame"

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
