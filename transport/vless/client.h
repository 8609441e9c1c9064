// The client end of VLESS over a carrier stream: the request header leaves with the first write and
// the response header is read and checked before the first read, so opening a stream costs no round
// trip of its own. UDP rides on a command-2 stream as 2-byte length framed packets.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/utils/uuid.h"
#include "transport/vless/codec.h"

namespace transport::vless {

// The per-outbound identity.
struct Client {
  common::utils::UUID uuid;
  std::optional<Addons> addons;  // present only when a flow is configured
};

// `id` is a UUID text or any other text, which maps to its name-based UUID.
common::Result<Client> NewClient(std::string_view id, std::optional<Addons> addons = std::nullopt);

// Builds the Vision stream over a VLESS stream, the carrier below it and the user's UUID.
using VisionFactory = std::function<common::Result<common::net::ConnPtr>(
    common::net::ConnPtr vless, common::net::ConnPtr carrier, const common::utils::UUID& id)>;

// The VLESS stream over `carrier`. With the Vision flow ("xtls-qvzt-vision" exactly) the stream is
// handed to `vision`; without a factory that flow fails.
common::Result<common::net::ConnPtr> newConn(common::net::ConnPtr carrier, const Client& client, DstAddr dst,
                                             const VisionFactory& vision = {});

class Conn final : public common::net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(common::net::ConnPtr carrier, const Client& client, DstAddr dst);

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> CloseWrite() override;
  common::Result<void> Close() override { return carrier_->Close(); }
  common::net::Addr LocalAddr() const override { return carrier_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return carrier_->RemoteAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return carrier_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    return carrier_->SetReadDeadline(t);
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return carrier_->SetWriteDeadline(t);
  }

  common::net::Conn* Upstream() override { return carrier_.get(); }
  bool ReaderReplaceable() const override { return received_.load(std::memory_order_acquire); }
  bool WriterReplaceable() const override { return sent_.load(std::memory_order_acquire); }
  bool NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }

  const common::net::ConnPtr& Carrier() const { return carrier_; }
  const DstAddr& Destination() const { return dst_; }

 private:
  static common::net::Task<common::Result<void>> ReceiveResponse(std::shared_ptr<Conn> self);
  static common::net::Task<common::Result<size_t>> SendRequest(std::shared_ptr<Conn> self,
                                                               std::span<const uint8_t> payload);

  common::net::ConnPtr carrier_;
  common::utils::UUID id_;
  std::vector<uint8_t> addons_;  // encoded
  DstAddr dst_;
  std::atomic<bool> sent_{false};
  std::atomic<bool> received_{false};
  // Response bytes read so far (the reader's own), kept across a failed read so that a retry goes on
  // where it stopped.
  std::vector<uint8_t> response_;
};

// UDP over one command-2 VLESS stream; the destination is fixed by the request, so every packet read
// reports `remote` as its source and the address of a write is ignored.
class PacketConn final : public common::net::PacketConn, public std::enable_shared_from_this<PacketConn> {
 public:
  PacketConn(common::net::ConnPtr conn, common::net::Socksaddr remote)
      : conn_(std::move(conn)), r_addr_(std::move(remote)) {}

  // A slice shorter than the packet fails with ErrShortBuffer once the packet has been skipped, so
  // the next read starts at the next packet.
  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  // More than 65535 bytes fail with ErrPacketTooLarge and write nothing.
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                    const common::net::Socksaddr& to) override;
  common::net::Task<common::Result<WaitReadResult>> WaitReadFrom() override;
  common::Result<void> Close() override { return conn_->Close(); }
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return conn_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override { return conn_->SetReadDeadline(t); }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return conn_->SetWriteDeadline(t);
  }

  const common::net::ConnPtr& Stream() const { return conn_; }

 private:
  common::net::ConnPtr conn_;
  common::net::Socksaddr r_addr_;
};

}  // namespace transport::vless
