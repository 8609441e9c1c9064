// The packet-address encoding: datagrams to many destinations over a packet connection to one fixed
// marker destination, each datagram led by its own address (port, then a family byte and the IP).
// Only IP addresses travel this way; a datagram for a name is refused.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"

namespace transport::vmess::packetaddr {

// The destination a packet-address stream is opened to.
inline constexpr std::string_view kMarkerHost = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kMarkerPort = 443;
common::net::Socksaddr MarkerDestination();

inline constexpr uint8_t kFamilyIPv4 = 0x01;
inline constexpr uint8_t kFamilyIPv6 = 0x02;

// Appends the address of `to` and then `payload`.
common::Result<void> Encode(std::vector<uint8_t>& out, const common::net::Socksaddr& to,
                            std::span<const uint8_t> payload);

struct Datagram {
  common::net::Socksaddr addr;
  std::span<const uint8_t> payload;  // within the input
};
// One whole datagram; a short or unknown address fails.
common::Result<Datagram> Decode(std::span<const uint8_t> in);

extern const common::Error ErrBadPacket;    // "packet-addr: bad packet"
extern const common::Error ErrNameRefused;  // "packet-addr: domain destinations are not supported"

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
