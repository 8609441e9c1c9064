// The server end of VLESS: the request reader that identifies the user, checks the flow and hands
// the stream to a handler as a TCP stream or a UDP flow, and the server streams that send the
// response header with the first bytes towards the client.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "common/buf/buffer.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/net/packet.h"
#include "common/utils/uuid.h"
#include "transport/vless/client.h"
#include "transport/vless/codec.h"

namespace transport::vless {

// What the handler learns of an accepted stream besides the stream itself.
struct Metadata {
  std::string Protocol;                // "vless"
  common::net::Socksaddr Source;       // the client
  common::net::Socksaddr Destination;  // the request's; empty for a multiplexed stream
  std::string User;                    // the user's configured name
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual common::net::Task<common::Result<void>> NewConnection(common::Context ctx,
                                                                common::net::ConnPtr conn,
                                                                Metadata metadata) = 0;
  virtual void NewError(common::Context ctx, const common::Error& err) = 0;
  virtual common::net::Task<common::Result<void>> NewPacketConnection(common::Context ctx,
                                                                      common::net::PacketConnPtr conn,
                                                                      Metadata metadata) = 0;
};

// The client stream as the handler sees it: the response header goes out with the first write.
class ServerConn final : public common::net::Conn, public std::enable_shared_from_this<ServerConn> {
 public:
  explicit ServerConn(common::net::ConnPtr inner) : inner_(std::move(inner)) {}

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    return inner_->Read(buf);
  }
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override {
    return inner_->ReadBuffer(buffer);
  }
  // Before the response: one write of the two response bytes and `buf`; a write of nothing sends
  // the response alone.
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Before the response: the two bytes go into the buffer's front room (copied when it has none).
  common::net::Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> CloseWrite() override;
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

  // Front room a buffer given to WriteBuffer should leave: 2 until the response is out.
  size_t FrontHeadroom() const { return written_.load(std::memory_order_acquire) ? 0 : kResponse.size(); }
  common::net::Conn* Upstream() override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written_.load(std::memory_order_acquire); }
  bool NeedAdditionalReadDeadline() const override { return true; }

 private:
  common::net::ConnPtr inner_;
  std::atomic<bool> written_{false};
};

// A UDP flow over the client stream: every packet, both ways, is a 2-byte length and the payload;
// every packet read reports the request's destination and the address of a write is ignored.
class ServerPacketConn final : public common::net::LibraryPacketConn,
                               public std::enable_shared_from_this<ServerPacketConn> {
 public:
  ServerPacketConn(common::net::ConnPtr conn, common::net::Socksaddr destination)
      : conn_(std::move(conn)), destination_(std::move(destination)) {}

  // A packet that does not fit fails with ErrShortBuffer after it has been skipped.
  common::net::Task<common::Result<common::net::Socksaddr>> ReadPacket(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> WritePacket(common::buf::Buffer& buffer,
                                                      const common::net::Socksaddr& destination) override;
  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                    const common::net::Socksaddr& to) override;
  // A waiter that reads each packet into a buffer of the options' size (front room reserved; 16384
  // bytes when they set no size); a packet that does not fit fails with ErrShortBuffer.
  std::shared_ptr<common::net::PacketReadWaiter> CreatePacketReadWaiter() override;

  common::Result<void> Close() override { return conn_->Close(); }
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return conn_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override { return conn_->SetReadDeadline(t); }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return conn_->SetWriteDeadline(t);
  }

  static constexpr size_t FrontHeadroom() { return 2; }
  bool NeedAdditionalReadDeadline() const { return true; }
  const common::net::ConnPtr& Stream() const { return conn_; }

 private:
  common::net::ConnPtr conn_;
  common::net::Socksaddr destination_;
};

// The request reader over a table of users.
class Service {
 public:
  // `vision` builds the Vision stream for users who ask for it; without one that flow is refused.
  explicit Service(Handler& handler, VisionFactory vision = {})
      : handler_(handler), vision_(std::move(vision)) {}

  // Three lists of one entry per user, in order; a later user with the same UUID or name replaces
  // the earlier entry. Must not run while connections are served.
  void UpdateUsers(std::span<const std::string> names, std::span<const std::string> uuids,
                   std::span<const std::string> flows);
  // A client that has not sent its whole request header within `timeout` fails with the read's
  // time-out; the deadline is cleared once the header is in. Zero: no limit.
  void SetHandshakeTimeout(std::chrono::milliseconds timeout) { handshake_timeout_ = timeout; }

  // Reads the request from `conn` and hands the stream to the handler; an error means nothing was
  // handed over and the caller closes `conn`. `metadata` carries the protocol and the source.
  common::net::Task<common::Result<void>> NewConnection(common::Context ctx, common::net::ConnPtr conn,
                                                        Metadata metadata);

 private:
  Handler& handler_;
  VisionFactory vision_;
  std::chrono::milliseconds handshake_timeout_{0};
  std::map<common::utils::UUID, std::string> user_map_;
  std::map<std::string, std::string> user_flow_;
};

// Reads one request header from `conn`, no byte past it.
common::net::Task<common::Result<Request>> ReadRequest(common::net::Conn& conn);

}  // namespace transport::vless
