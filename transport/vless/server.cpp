/*
 * Turns an accepted carrier into a stream or packet flow for the handler. Service reads the
 * request, matches the user, checks the flow, wraps the carrier in a ServerConn and, if asked,
 * puts Vision on top before it looks at the command. ServerConn prefixes the response until a
 * first write succeeds, then passes writes through, so that first write must finish before another
 * starts. The connection coroutines hold a shared reference to their object while they wait, so
 * these objects must be owned by a shared_ptr.
 */
#include "transport/vless/server.h"

#include <openssl/crypto.h>

#include <cstring>

#include "common/buf/allocator.h"
#include "transport/muxcool/codec.h"
#include "transport/socks5/stream.h"
#include "transport/vless/packet.h"

namespace transport::vless {

using common::Result;
using common::net::Task;

namespace {

constexpr size_t kDefaultPacketBuffer = 16384;

}  // namespace

Task<Result<size_t>> ServerConn::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  if (written_.load(std::memory_order_acquire)) co_return co_await self->inner_->Write(buf);
  // For "world" this is 2 + 5 = 7 bytes on the wire, yet the caller is told 5, since the response
  // is not part of its data.
  const size_t size = kResponse.size() + buf.size();
  common::buf::Block block = common::buf::Get(static_cast<int64_t>(size));
  std::memcpy(block.data, kResponse.data(), kResponse.size());
  if (!buf.empty()) std::memcpy(block.data + kResponse.size(), buf.data(), buf.size());
  auto w = co_await self->inner_->Write(block.Span());
  (void)common::buf::Put(block);
  if (!w) co_return common::Fail(w.error());
  // Set only after the write has succeeded, because from here on WriterReplaceable lets others
  // write to the inner stream directly.
  self->written_.store(true, std::memory_order_release);
  co_return buf.size();
}

Task<Result<void>> ServerConn::WriteBuffer(common::buf::Buffer& buffer) {
  auto self = shared_from_this();
  if (written_.load(std::memory_order_acquire)) co_return co_await self->inner_->WriteBuffer(buffer);
  // Without two free bytes in front the response cannot be placed before the data, so Write copies
  // both into a new block and sets written_ itself.
  if (buffer.Start() < kResponse.size()) {
    auto w = co_await self->Write(buffer.Bytes());
    if (!w) co_return common::Fail(w.error());
    co_return Result<void>{};
  }
  auto head = buffer.ExtendHeader(kResponse.size());
  std::memcpy(head.data(), kResponse.data(), kResponse.size());
  auto w = co_await self->inner_->WriteBuffer(buffer);
  if (!w) co_return w;
  self->written_.store(true, std::memory_order_release);
  co_return Result<void>{};
}

Task<Result<void>> ServerConn::CloseWrite() {
  auto self = shared_from_this();
  co_return co_await self->inner_->CloseWrite();
}

Task<Result<common::net::Socksaddr>> ServerPacketConn::ReadPacket(common::buf::Buffer& buffer) {
  auto self = shared_from_this();
  // The packet lands in the free tail of the buffer, and Extend then makes just the received bytes
  // part of its content.
  auto n = co_await vless::ReadPacket(*self->conn_, buffer.FreeBytes());
  if (!n) co_return common::Fail(n.error());
  buffer.Extend(*n);
  co_return self->destination_;
}

Task<Result<void>> ServerPacketConn::WritePacket(common::buf::Buffer& buffer, const common::net::Socksaddr&) {
  auto self = shared_from_this();
  if (buffer.Len() > kMaxPacketSize) co_return common::Fail(ErrPacketTooLarge);
  if (buffer.Start() < 2) {
    auto w = co_await vless::WritePacket(*self->conn_, buffer.Bytes());
    if (!w) co_return common::Fail(w.error());
    co_return Result<void>{};
  }
  // Taken before ExtendHeader, which makes the buffer two bytes longer: "ping" must be framed with
  // length 4, not 6.
  const auto len = static_cast<uint16_t>(buffer.Len());
  PutPacketLength(buffer.ExtendHeader(2).first<2>(), len);
  // The stream may still have to add its response in front. A buffer that began at offset 4 is now
  // at 2 and has room for it; one that began at 2 is now at 0, and ServerConn copies it.
  co_return co_await self->conn_->WriteBuffer(buffer);
}

Task<Result<common::net::PacketConn::ReadResult>> ServerPacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  auto n = co_await vless::ReadPacket(*self->conn_, buf);
  if (!n) co_return common::Fail(n.error());
  co_return ReadResult{*n, common::net::LibrarySource(self->destination_)};
}

Task<Result<size_t>> ServerPacketConn::WriteTo(std::span<const uint8_t> buf, const common::net::Socksaddr&) {
  auto self = shared_from_this();
  co_return co_await vless::WritePacket(*self->conn_, buf);
}

namespace {

// Holds the connection weakly: the connection keeps its waiter.
class ReadWaiter final : public common::net::PacketReadWaiter {
 public:
  ReadWaiter(std::weak_ptr<ServerPacketConn> conn, common::net::Socksaddr destination)
      : conn_(std::move(conn)), destination_(std::move(destination)) {}

  bool InitializeReadWaiter(const common::net::ReadWaitOptions& options) override {
    options_ = options;
    return false;
  }

  Task<Result<Packet>> WaitReadPacket() override {
    // The lock keeps the connection alive for the whole read; once it is gone, the waiter reports
    // ErrClosed.
    auto conn = conn_.lock();
    if (!conn) co_return common::Fail(common::errors::ErrClosed);
    // A copy, so that options changed during the read cannot unpair the Reserve and OverCap calls
    // below.
    const common::net::ReadWaitOptions o = options_;
    // With an mtu of 1500, 10 bytes in front and 20 behind, the buffer has 1530 bytes and the
    // payload may fill 1500. Without an mtu the head rooms come out of the 16384 bytes.
    const size_t size = o.mtu > 0 ? o.mtu + o.front_headroom + o.rear_headroom : kDefaultPacketBuffer;
    common::buf::Buffer buffer = common::buf::Buffer::New(size);
    if (o.front_headroom > 0 && o.front_headroom <= size) buffer.Resize(o.front_headroom, 0);
    // The rear room is held back during the read so that the payload cannot fill it, and given
    // back afterwards. A rear room larger than the free space is ignored.
    const bool reserve = o.rear_headroom > 0 && o.rear_headroom <= buffer.FreeLen();
    if (reserve) buffer.Reserve(o.rear_headroom);
    auto n = co_await vless::ReadPacket(*conn->Stream(), buffer.FreeBytes());
    if (!n) {
      buffer.Release();
      co_return common::Fail(n.error());
    }
    buffer.Extend(*n);
    if (reserve) buffer.OverCap(o.rear_headroom);
    co_return Packet{std::move(buffer), destination_};
  }

 private:
  std::weak_ptr<ServerPacketConn> conn_;
  common::net::Socksaddr destination_;
  common::net::ReadWaitOptions options_;
};

}  // namespace

std::shared_ptr<common::net::PacketReadWaiter> ServerPacketConn::CreatePacketReadWaiter() {
  return std::make_shared<ReadWaiter>(weak_from_this(), destination_);
}

void Service::UpdateUsers(std::span<const std::string> names, std::span<const std::string> uuids,
                          std::span<const std::string> flows) {
  std::map<common::utils::UUID, std::string> users;
  std::map<std::string, std::string> user_flow;
  // The shortest list decides: three names with two flows give two users, and the rest is ignored.
  const size_t n = std::min({names.size(), uuids.size(), flows.size()});
  for (size_t i = 0; i < n; ++i) {
    users[common::utils::UUIDMap(uuids[i])] = names[i];
    // Flows are kept by name, not by UUID, so two UUIDs under one name share the flow given last.
    user_flow[names[i]] = flows[i];
  }
  user_map_ = std::move(users);
  user_flow_ = std::move(user_flow);
}

Task<Result<Request>> ReadRequest(common::net::Conn& conn) {
  std::vector<uint8_t> have;
  have.reserve(64);
  for (;;) {
    auto d = DecodeRequest(have);
    if (!d) co_return common::Fail(d.error());
    if (d->value) co_return std::move(*d->value);
    const size_t at = have.size();
    // `need` is the total length wanted so far, not the missing part: with 18 bytes held and 22
    // needed, 4 are read. Reading more would take payload that belongs to the stream handed over
    // later.
    have.resize(d->need);
    auto r = co_await socks5::ReadFull(conn, std::span(have).subspan(at));
    if (!r) co_return common::Fail(r.error());
  }
}

Task<Result<void>> Service::NewConnection(common::Context ctx, common::net::ConnPtr conn, Metadata metadata) {
  if (handshake_timeout_.count() > 0) {
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + handshake_timeout_);
  }
  auto req = co_await ReadRequest(*conn);
  if (!req) co_return common::Fail(req.error());
  // Cleared before the hand-over, or the handshake limit would cut off the handler's own reads.
  if (handshake_timeout_.count() > 0) (void)conn->SetReadDeadline({});
  // Every configured UUID is compared in full, so the time taken tells nothing of how close a guess was.
  const std::string* user = nullptr;
  for (const auto& [id, name] : user_map_) {
    // The loop goes on after a match. `user` points into the map, which is why the table must not
    // be replaced meanwhile.
    if (CRYPTO_memcmp(id.bytes.data(), req->id.bytes.data(), id.bytes.size()) == 0) user = &name;
  }
  if (!user) co_return common::Fail(fmt::format("unknown UUID: {}", req->id.String()));
  metadata.User = *user;
  // A multiplexed request names no destination; its marker host is filled in under kCommandMux.
  if (!req->dst.Mux) {
    auto dst = SocksaddrOf(req->dst);
    if (!dst) co_return common::Fail(ErrUnknownAddressType);
    metadata.Destination = std::move(*dst);
  }

  const std::string& got = req->addons.Flow;
  auto f = user_flow_.find(*user);
  const std::string expected = f == user_flow_.end() ? std::string() : f->second;
  // A request without a flow passes even for a user who has one configured; a flow that is named
  // must equal the configured one.
  if (!got.empty() && got != expected) {
    co_return common::Fail(
        fmt::format("flow mismatch: expected {}, but got {}", expected.empty() ? "none" : expected, got));
  }

  common::net::ConnPtr stream = std::make_shared<ServerConn>(conn);
  if (!got.empty()) {
    // A configured flow can match and still be one that is not served here, such as "xtls-other".
    if (got != kFlowVision) co_return common::Fail(fmt::format("unknown flow: {}", got));
    if (!vision_) co_return common::Fail("initialize vision: the vision flow is not available");
    // Vision gets the carrier as well as the wrapped stream.
    auto v = vision_(stream, conn, req->id);
    if (!v) co_return common::Fail(common::Wrapf(v.error(), "initialize vision: {}", v.error().Text()));
    stream = std::move(*v);
  }

  switch (req->command) {
    case kCommandTCP:
      co_return co_await handler_.NewConnection(std::move(ctx), std::move(stream), std::move(metadata));
    case kCommandUDP: {
      if (!got.empty()) co_return common::Fail(fmt::format("{} flow does not support UDP", got));
      // Built on `stream`, not on `conn`, so that the response precedes the first packet. The
      // destination is copied here, before metadata is moved away below.
      common::net::PacketConnPtr pc = std::make_shared<ServerPacketConn>(stream, metadata.Destination);
      co_return co_await handler_.NewPacketConnection(std::move(ctx), std::move(pc), std::move(metadata));
    }
    case kCommandMux:
      // Mux.Cool (XUDP included) is served by the handler under its marker name.
      metadata.Destination = common::net::Socksaddr::FromFqdn(std::string(muxcool::kMuxCoolHost), 0);
      co_return co_await handler_.NewConnection(std::move(ctx), std::move(stream), std::move(metadata));
    default:
      co_return common::Fail(fmt::format("unknown command: {}", req->command));
  }
}

}  // namespace transport::vless
