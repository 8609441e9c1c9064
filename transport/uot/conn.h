// A UDP-over-TCP flow over a stream, either end. The same framing runs both ways: a client writes
// packets to their destinations and reads them with their sources; a server reads them with their
// destinations and writes replies with their sources. In connect mode packets carry no address: reads
// name the request's destination and writes ignore theirs.
//
// Reads are serialised here; writes must be serialised by the caller (NewThreadSafePacketConn), as
// every write is one stream write of a whole packet.
#pragma once

#include <memory>
#include <vector>

#include "common/net/conn.h"
#include "common/sync/mutex.h"
#include "transport/uot/codec.h"

namespace transport::uot {

extern const common::Error ErrReadRequest;  // "read UoT request"

class PacketConn final : public common::net::PacketConn, public std::enable_shared_from_this<PacketConn> {
 public:
  // `request` (may be empty) goes out in front of the first packet written.
  PacketConn(common::net::ConnPtr stream, bool is_connect, common::net::Socksaddr destination,
             std::vector<uint8_t> request);

  // One packet; a payload longer than `buf` is cut and its rest dropped, as a datagram socket does.
  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                    const common::net::Socksaddr& to) override;
  // One whole packet in a pooled region of exactly its length.
  common::net::Task<common::Result<WaitReadResult>> WaitReadFrom() override;
  common::Result<void> Close() override { return stream_->Close(); }
  common::net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return stream_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    return stream_->SetReadDeadline(t);
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return stream_->SetWriteDeadline(t);
  }

  const common::net::ConnPtr& Stream() const { return stream_; }
  bool IsConnect() const { return is_connect_; }
  const common::net::Socksaddr& Destination() const { return destination_; }

 private:
  common::net::Task<common::Result<PacketHeader>> ReadHeader();

  common::net::ConnPtr stream_;
  bool is_connect_;
  common::net::Socksaddr destination_;
  std::vector<uint8_t> request_;  // cleared once written
  common::sync::Mutex read_mu_;
};

// Client, version 1: every packet names its destination; nothing is written before the first packet.
std::shared_ptr<PacketConn> NewClientConn(common::net::ConnPtr stream);
// Client, version 2: the request (connect flag and destination) goes out with the first packet. A
// destination that the request cannot carry is refused here.
common::Result<std::shared_ptr<PacketConn>> NewClientConnV2(common::net::ConnPtr stream, bool is_connect,
                                                            common::net::Socksaddr destination);

// Server: the flow of a stream whose proxy request named the marker of `version`; version 2 reads
// the request first (failing with ErrReadRequest around its cause).
common::net::Task<common::Result<std::shared_ptr<PacketConn>>> NewServerConn(common::net::ConnPtr stream,
                                                                             int version);

}  // namespace transport::uot
