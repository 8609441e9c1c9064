// The stream-cipher datagram format: the IV, then the payload XORed with its keystream.
#pragma once

#include <span>

#include "common/net/conn.h"
#include "transport/shadowsocks/shadowstream/codec.h"

namespace transport::shadowsocks::shadowstream {

// Adds the cipher to an inner packet connection and keeps no state between datagrams. Close, the
// local address and the deadlines go straight to the inner connection. Both pointers are used
// without a null check, so both must be set. Pending reads still use the cipher after they resume,
// so this object has to outlive them.
class PacketConn final : public common::net::PacketConn {
 public:
  PacketConn(common::net::PacketConnPtr inner, CipherPtr cipher)
      : inner_(std::move(inner)), cipher_(std::move(cipher)) {}

  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                    const common::net::Socksaddr& to) override;
  common::net::Task<common::Result<WaitReadResult>> WaitReadFrom() override;
  common::Result<void> Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return inner_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    return inner_->SetReadDeadline(t);
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  // A borrowed pointer, valid while this object holds inner_. Datagrams read or written through it
  // directly bypass the cipher.
  common::net::PacketConn* Upstream() override { return inner_.get(); }

 private:
  common::net::PacketConnPtr inner_;
  CipherPtr cipher_;
};

}  // namespace transport::shadowsocks::shadowstream
