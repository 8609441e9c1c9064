/*
 * Puts a VLESS stream on top of a carrier connection. The first write sends the request header and
 * its payload together, and the first read takes the response header off the carrier; after that
 * both directions pass straight through. Two atomic flags, one per direction, record that switch.
 * Reading does not send the request, so a caller has to write first. PacketConn carries datagrams
 * over such a stream.
 */
#include "transport/vless/client.h"

#include <cstring>

#include "common/buf/allocator.h"
#include "common/buf/buffer.h"
#include "transport/vless/packet.h"

namespace transport::vless {

using common::Result;
using common::net::Task;

Result<Client> NewClient(std::string_view id, std::optional<Addons> addons) {
  return Client{common::utils::UUIDMap(id), std::move(addons)};
}

Result<common::net::ConnPtr> newConn(common::net::ConnPtr carrier, const Client& client, DstAddr dst,
                                     const VisionFactory& vision) {
  // The carrier is copied here, not moved, because the Vision factory below needs it as well.
  auto c = std::make_shared<Conn>(carrier, client, std::move(dst));
  if (client.addons && client.addons->Flow == XRV) {
    // Fails at set-up, before anything has been written to the carrier.
    if (!vision) return common::Fail("vless: the vision flow is not available");
    return vision(std::move(c), std::move(carrier), client.uuid);
  }
  return common::net::ConnPtr(std::move(c));
}

Conn::Conn(common::net::ConnPtr carrier, const Client& client, DstAddr dst)
    : carrier_(std::move(carrier)), id_(client.uuid), dst_(std::move(dst)) {
  // Encoded once here; without addons the vector stays empty.
  if (client.addons) addons_ = EncodeAddons(*client.addons);
}

// Runs until the response header is complete, whatever pieces it arrives in.
Task<Result<void>> Conn::ReceiveResponse(std::shared_ptr<Conn> self) {
  auto& have = self->response_;
  for (;;) {
    auto d = DecodeResponse(have);
    if (!d) co_return common::Fail(d.error());
    if (d->value) break;
    const size_t at = have.size();
    // Grows only to the size the decoder asks for, so the read cannot run past the header into
    // payload. With 1 byte held and 2 needed, at most 1 more is read.
    have.resize(d->need);
    auto r = co_await self->carrier_->Read(std::span(have).subspan(at));
    if (!r) {
      // Drops the unfilled tail, so a retry decodes only bytes that really arrived.
      have.resize(at);
      co_return common::Fail(r.error());
    }
    // A short read keeps what came, and the loop decodes again.
    have.resize(at + *r);
  }
  have.clear();
  have.shrink_to_fit();
  self->received_.store(true, std::memory_order_release);
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  // An empty read returns at once, without waiting for the response header.
  if (buf.empty()) co_return size_t{0};
  // Keeps the object alive while the read is suspended, even if the caller drops its pointer. It
  // requires that a shared_ptr owns the object.
  auto self = shared_from_this();
  if (!received_.load(std::memory_order_acquire)) {
    auto r = co_await ReceiveResponse(self);
    if (!r) co_return common::Fail(r.error());
  }
  co_return co_await self->carrier_->Read(buf);
}

Task<Result<void>> Conn::ReadBuffer(common::buf::Buffer& buffer) {
  auto self = shared_from_this();
  if (!received_.load(std::memory_order_acquire)) {
    auto r = co_await ReceiveResponse(self);
    if (!r) co_return r;
  }
  co_return co_await self->carrier_->ReadBuffer(buffer);
}

Task<Result<size_t>> Conn::SendRequest(std::shared_ptr<Conn> self, std::span<const uint8_t> payload) {
  // One block holds header and payload, so they leave in a single carrier write.
  const size_t size = RequestHeaderSize(self->dst_, self->addons_.size()) + payload.size();
  common::buf::Block block = common::buf::Get(static_cast<int64_t>(size));
  EncodeRequestInto(block.Span(), self->id_, self->addons_, self->dst_, payload);
  auto w = co_await self->carrier_->Write(block.Span());
  (void)common::buf::Put(block);
  if (!w) co_return common::Fail(w.error());
  // Set only after a successful write; a failure leaves the flag clear and NeedHandshake true.
  self->sent_.store(true, std::memory_order_release);
  // Counts the caller's bytes only: a 1000-byte payload reports 1000, though the header went out
  // too.
  co_return payload.size();
}

Task<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  if (!sent_.load(std::memory_order_acquire)) co_return co_await SendRequest(self, buf);
  co_return co_await self->carrier_->Write(buf);
}

Task<Result<void>> Conn::WriteBuffer(common::buf::Buffer& buffer) {
  auto self = shared_from_this();
  // Once the request is out, the buffer goes to the carrier as it is.
  if (sent_.load(std::memory_order_acquire)) co_return co_await self->carrier_->WriteBuffer(buffer);
  auto r = co_await SendRequest(self, buffer.Bytes());
  if (!r) co_return common::Fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> Conn::CloseWrite() {
  auto self = shared_from_this();
  co_return co_await self->carrier_->CloseWrite();
}

Task<Result<PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  auto n = co_await ReadPacket(*self->conn_, buf);
  if (!n) co_return common::Fail(n.error());
  co_return ReadResult{*n, self->r_addr_};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> buf, const common::net::Socksaddr&) {
  auto self = shared_from_this();
  co_return co_await WritePacket(*self->conn_, buf);
}

Task<Result<PacketConn::WaitReadResult>> PacketConn::WaitReadFrom() {
  auto self = shared_from_this();
  auto p = co_await ReadPooledPacket(*self->conn_);
  if (!p) co_return common::Fail(p.error());
  // The release callback passes to the caller together with the data it belongs to.
  co_return WaitReadResult{p->data, std::move(p->release), self->r_addr_};
}

}  // namespace transport::vless
