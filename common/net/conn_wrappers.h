// Thin stream wrappers: served-first cached bytes, a deferred response check before the first read, an
// owner kept alive, a datagram connection bound to one remote; and the utility operations that walk a
// connection's layers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/bufio.h"
#include "common/net/conn.h"
#include "common/net/websocket_accept.h"
#include "common/sync/event.h"

namespace common::net {

// Forwards every stream operation to the inner connection; wrappers override what they change.
// `Base` is the stream face offered (the plain one, or an outbound connection's).
template <typename Base, typename Ptr = std::shared_ptr<Base>>
class ForwardingStream : public Base {
 public:
  explicit ForwardingStream(Ptr conn) : conn_(std::move(conn)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  Result<void> Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  Task<Result<void>> ReadBuffer(buf::Buffer& buffer) override { return conn_->ReadBuffer(buffer); }
  Task<Result<void>> WriteBuffer(buf::Buffer& buffer) override { return conn_->WriteBuffer(buffer); }
  Conn* Upstream() override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  const Ptr& Inner() const { return conn_; }

 protected:
  Ptr conn_;
};

using ForwardingConn = ForwardingStream<Conn>;

// Serves `data` (received outside the connection) before the connection's own bytes.
class CachedConn final : public ForwardingConn, public CachedReader {
 public:
  CachedConn(ConnPtr conn, std::vector<uint8_t> data)
      : ForwardingConn(std::move(conn)), data_(std::move(data)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& buffer) override;
  bool ReaderReplaceable() const override { return pos_ == data_.size(); }
  // The rest of data as one unmanaged buffer; data is empty afterwards. None when nothing is left.
  std::optional<buf::Buffer> ReadCached();
  std::span<uint8_t> TakeCached() override;

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

ConnPtr NewCachedConn(ConnPtr conn, std::vector<uint8_t> data);

// Reads wait for a deferred response check (the server's answer to a request the client wrote early).
class EarlyConn final : public ForwardingConn {
 public:
  using Check = std::function<Task<Result<void>>()>;
  EarlyConn(ConnPtr conn, Check check) : ForwardingConn(std::move(conn)), res_func_(std::move(check)) {}

  // The first caller runs the check; later and concurrent callers get its stored result.
  Task<Result<void>> Response();
  bool Success() const;

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& buffer) override;
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }

 private:
  Check res_func_;
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  sync::Event res_once_;
  std::optional<Error> res_err_;  // written once before done_ is set
};

ConnPtr NewEarlyConn(ConnPtr conn, EarlyConn::Check check);

// Keeps `owner` alive at least as long as the wrapper.
class RefConn final : public ForwardingConn {
 public:
  RefConn(ConnPtr conn, std::shared_ptr<const void> owner)
      : ForwardingConn(std::move(conn)), ref_(std::move(owner)) {}

 private:
  std::shared_ptr<const void> ref_;
};

ConnPtr NewRefConn(ConnPtr conn, std::shared_ptr<const void> owner);

// A datagram connection bound to one remote address, seen as a stream.
class BindPacketConn final : public Conn {
 public:
  BindPacketConn(PacketConnPtr pc, Addr remote) : pc_(std::move(pc)), r_addr_(std::move(remote)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> Close() override { return pc_->Close(); }
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override { return r_addr_; }
  Result<void> SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }

  Task<Result<PacketConn::ReadResult>> ReadFrom(std::span<uint8_t> buf) { return pc_->ReadFrom(buf); }
  Task<Result<PacketConn::WaitReadResult>> WaitReadFrom() { return pc_->WaitReadFrom(); }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const Socksaddr& to) {
    return pc_->WriteTo(buf, to);
  }
  // The only unwrap query it answers: reads and writes never bypass it.
  PacketConn* PacketUpstream() const { return pc_.get(); }

 private:
  PacketConnPtr pc_;
  Addr r_addr_;
};

ConnPtr NewBindPacketConn(PacketConnPtr pc, Addr remote);

// An address with a network name and text chosen by its creator, carrying the real address.
Addr NewCustomAddr(std::string network, std::string text, Addr raw);

// Closes `conn` as soon as `ctx` ends, until the returned function is called. If the close already
// happened, that function waits for it to finish and, when `err` is not null, replaces *err with the
// context's error.
std::function<void(Error* err)> SetupContextForConn(const Context& ctx, ConnPtr conn);

// `conn` with read deadlines that interrupt pending reads: unchanged when it (or the innermost reader
// under it) is a pipe end or a deadline wrapper already, else wrapped in a deadline wrapper.
ConnPtr NewDeadlineConn(ConnPtr conn);

// Whether the first layer of `conn` (walking upstream) that still has its handshake ahead says so.
bool NeedHandshake(Conn* conn);

// Half-closes the write side of the first layer that can; closes `conn` when none can.
Task<void> CloseWrite(Conn* conn);

// WebSocketAccept (websocket_accept.h) over the key's first 24 bytes, zero-padded.
std::string GetWebSocketSecAccept(std::string_view key);

// XOR-masks `payload` in place; byte i is masked by byte (i mod 4) of `key`, least significant first.
void MaskWebSocket(uint32_t key, std::span<uint8_t> payload);

}  // namespace common::net
