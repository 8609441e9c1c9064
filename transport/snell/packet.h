// Snell's UDP relaying (version 3) over one stream: each client packet is one write carrying its
// target, each server packet one AEAD chunk carrying its source.
#pragma once

#include <cstdint>
#include <span>

#include "common/net/conn.h"
#include "common/sync/mutex.h"
#include "transport/socks5/addr.h"

namespace transport::snell {

// Sends `payload` to `target` (a SOCKS-form address); a payload of 16384 bytes or more goes as
// pieces of 16383, each a packet with the same target. A target with no Snell form is refused
// before anything is written.
common::net::Task<common::Result<size_t>> WritePacket(common::net::Conn& w, socks5::AddrView target,
                                                      std::span<const uint8_t> payload);

struct ReadPacketResult {
  common::AddrPort from;
  size_t n = 0;  // payload bytes copied; the rest of a longer payload is dropped
};
// Reads one server packet; a malformed one fails this read only.
common::net::Task<common::Result<ReadPacketResult>> ReadPacket(common::net::Conn& r, std::span<uint8_t> buf);

// A packet connection over a Snell stream whose UDP request header went out already. Senders and
// receivers are each serialised, so several tasks may use one session.
class PacketConn final : public common::net::PacketConn {
 public:
  explicit PacketConn(common::net::ConnPtr conn) : conn_(std::move(conn)) {}

  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                    const common::net::Socksaddr& to) override;
  common::Result<void> Close() override { return conn_->Close(); }
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return conn_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override { return conn_->SetReadDeadline(t); }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return conn_->SetWriteDeadline(t);
  }

 private:
  common::net::ConnPtr conn_;
  common::sync::Mutex r_mux_;
  common::sync::Mutex w_mux_;
};

// The SOCKS form of a packet destination: an IP (IPv4-mapped ones as IPv4) or a name of 1 to 255
// bytes; nothing otherwise.
std::optional<socks5::Addr> SocksForm(const common::net::Socksaddr& to);

}  // namespace transport::snell
