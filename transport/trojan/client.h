// Trojan over a stream: the request header, the client stream that sends it with the first write, and
// UDP packets in both directions (the client's flow and the server's association read them alike).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/sync/mutex.h"
#include "transport/socks5/addr.h"
#include "transport/trojan/codec.h"

namespace transport::trojan {

// The header alone, in one write.
common::net::Task<common::Result<void>> WriteHeader(common::net::Conn& conn, uint8_t command,
                                                    socks5::AddrView addr, const KeyBytes& key);

// One packet per 8192 bytes of payload, each in one write. Returns the payload length (one packet:
// the bytes written, header included), or on a failed write the offset of the failed chunk plus what
// that write took, with its error.
common::net::Task<common::Result<size_t>> WritePacket(common::net::Conn& conn, socks5::AddrView addr,
                                                      std::span<const uint8_t> payload);

// One packet header and as much payload as fits in `buf` (which must hold at least 259 bytes, the
// longest address, as it serves as scratch space). Errors are the codec's texts only.
struct PacketRead {
  common::net::Socksaddr from;
  size_t n = 0;
  size_t remain = 0;
};
common::net::Task<common::Result<PacketRead>> ReadPacket(common::net::Conn& conn, std::span<uint8_t> buf);

// The client stream: the header leaves with the first write.
class Conn final : public common::net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(common::net::ConnPtr carrier, const KeyBytes& key, uint8_t command, socks5::Addr addr)
      : carrier_(std::move(carrier)), key_(key), command_(command), addr_(std::move(addr)) {}

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    return carrier_->Read(buf);
  }
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override {
    return carrier_->ReadBuffer(buffer);
  }
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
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
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return sent_.load(std::memory_order_acquire); }
  bool NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }

 private:
  common::net::ConnPtr carrier_;
  KeyBytes key_;
  uint8_t command_;
  socks5::Addr addr_;
  std::atomic<bool> sent_{false};
};

common::net::ConnPtr NewConn(common::net::ConnPtr carrier, const KeyBytes& key, uint8_t command,
                             socks5::Addr addr);

// UDP over a Trojan stream past its header. Reads are serialised, so that the rest of a packet is
// never mixed with the next one.
class PacketConn final : public common::net::PacketConn, public std::enable_shared_from_this<PacketConn> {
 public:
  explicit PacketConn(common::net::ConnPtr conn) : conn_(std::move(conn)) {}

  // One packet, or the rest of one that did not fit the last read, each with its source.
  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                    const common::net::Socksaddr& to) override;
  // One whole packet in a pooled region of exactly its length.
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
  common::sync::Mutex mux_;
  size_t remain_ = 0;
  common::net::Socksaddr r_addr_;
};

// The SOCKS5 form of a packet destination; nothing for an empty one or a name above 255 bytes.
std::optional<socks5::Addr> SocksAddrOf(const common::net::Socksaddr& to);

}  // namespace transport::trojan
