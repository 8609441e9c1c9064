// A datagram a server read from its own UDP socket: the payload stays in the socket's pooled buffer
// until Drop, and replies leave from the same socket. Each server frames its replies in WriteBack.
#pragma once

#include <functional>
#include <span>

#include "common/net/conn.h"
#include "constant/inbound_iface.h"

namespace listener::serve {

class SocketPacket : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // `put` returns the payload's buffer; it runs once, at Drop or destruction.
  SocketPacket(common::net::PacketConnPtr pc, common::net::Socksaddr from, std::span<uint8_t> payload,
               std::function<void()> put)
      : pc_(std::move(pc)), from_(std::move(from)), payload_(payload), put_(std::move(put)) {}
  ~SocketPacket() override { Drop(); }

  std::span<uint8_t> Data() override { return payload_; }
  void Drop() override {
    payload_ = {};
    if (auto put = std::exchange(put_, nullptr)) put();
  }
  common::net::Addr LocalAddr() const override { return common::net::Addr("udp", from_); }
  common::net::Addr InAddr() const override { return pc_->LocalAddr(); }

 protected:
  // Sends `data` as one datagram to the client.
  common::net::Task<common::Result<size_t>> Reply(std::span<const uint8_t> data) {
    return pc_->WriteTo(data, from_);
  }

 private:
  common::net::PacketConnPtr pc_;
  common::net::Socksaddr from_;
  std::span<uint8_t> payload_;
  std::function<void()> put_;
};

}  // namespace listener::serve
