/*
 * Carries datagrams over a byte stream, using the codec for framing. Reads take `read_mu_` for a
 * whole packet, decode its header in exact steps and then consume the full payload, so the stream
 * is always at a header when the next successful read begins. A write joins the pending request,
 * if there is one, and the packet into one buffer and one stream write. The factories differ in
 * what they do up front: a version 2 client encodes its request for later, and a version 2 server
 * reads it before the flow exists.
 */
#include "transport/uot/conn.h"

#include <algorithm>
#include <array>

#include "common/buf/allocator.h"
#include "transport/socks5/stream.h"

namespace transport::uot {

using common::Result;
using common::net::Socksaddr;
using common::net::Task;

const common::Error ErrReadRequest = common::Error::Sentinel("read UoT request");

namespace {

// Reads exactly what `decode` asks for into `buf` until it yields a value.
template <typename T, typename F>
Task<Result<T>> ReadDecoded(common::net::Conn& conn, std::span<uint8_t> buf, F decode) {
  // Bytes of `buf` filled so far. For an IPv4 packet header the totals asked for run 1, 7, 9, and
  // the fourth pass yields the value.
  size_t have = 0;
  for (;;) {
    auto d = decode(std::span<const uint8_t>(buf.data(), have));
    if (!d) co_return common::Fail(d.error());
    if (d->value) co_return std::move(*d->value);
    // Keeps the subspan below within `buf`. The callers size their buffers for the longest header
    // (261) or request (260), so valid lengths fit.
    if (d->need > buf.size()) co_return common::Fail(ErrAddress);
    auto r = co_await socks5::ReadFull(conn, buf.subspan(have, d->need - have));
    if (!r) co_return common::Fail(r.error());
    have = d->need;
  }
}

// Drops `n` bytes of the stream.
Task<Result<void>> Skip(common::net::Conn& conn, size_t n) {
  std::array<uint8_t, 2048> scratch{};
  while (n > 0) {
    const size_t k = std::min(n, scratch.size());
    auto r = co_await socks5::ReadFull(conn, std::span<uint8_t>(scratch.data(), k));
    if (!r) co_return common::Fail(r.error());
    n -= k;
  }
  co_return Result<void>{};
}

}  // namespace

PacketConn::PacketConn(common::net::ConnPtr stream, bool is_connect, Socksaddr destination,
                       std::vector<uint8_t> request)
    : stream_(std::move(stream)),
      is_connect_(is_connect),
      destination_(std::move(destination)),
      request_(std::move(request)) {}

Task<Result<PacketHeader>> PacketConn::ReadHeader() {
  std::array<uint8_t, kMaxPacketHeader> head{};
  const bool with_addr = !is_connect_;
  auto decode = [with_addr](std::span<const uint8_t> in) { return DecodePacketHeader(in, with_addr); };
  auto h = co_await ReadDecoded<PacketHeader>(*stream_, head, decode);
  if (!h) co_return common::Fail(h.error());
  // The wire carried no address in this mode, so the request's destination stands in for it.
  if (is_connect_) h->addr = destination_;
  co_return std::move(*h);
}

Task<Result<common::net::PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  // Keeps the object alive while the coroutine is suspended; it must therefore be owned by a
  // shared_ptr.
  auto self = shared_from_this();
  auto locked = co_await self->read_mu_.Lock();
  if (!locked) co_return common::Fail(locked.error());
  // Held until the payload is consumed; a second reader let in earlier would take payload bytes
  // for a header.
  common::sync::Mutex::Guard guard(&self->read_mu_);
  auto h = co_await self->ReadHeader();
  if (!h) co_return common::Fail(h.error());
  // With 3000 bytes on the wire and room for 10, 10 are stored and 2990 skipped, which brings the
  // stream to the next header.
  const size_t n = std::min<size_t>(h->length, buf.size());
  auto r = co_await socks5::ReadFull(*self->stream_, buf.first(n));
  if (!r) co_return common::Fail(r.error());
  auto skipped = co_await Skip(*self->stream_, h->length - n);
  if (!skipped) co_return common::Fail(skipped.error());
  co_return ReadResult{n, std::move(h->addr)};
}

Task<Result<common::net::PacketConn::WaitReadResult>> PacketConn::WaitReadFrom() {
  auto self = shared_from_this();
  auto locked = co_await self->read_mu_.Lock();
  if (!locked) co_return common::Fail(locked.error());
  common::sync::Mutex::Guard guard(&self->read_mu_);
  auto h = co_await self->ReadHeader();
  if (!h) co_return common::Fail(h.error());
  // No block is taken for an empty packet and `release` stays empty, so callers have to test it
  // before the call.
  if (h->length == 0) co_return WaitReadResult{{}, {}, std::move(h->addr)};
  common::buf::Block block = common::buf::Get(static_cast<int64_t>(h->length));
  auto r = co_await socks5::ReadFull(*self->stream_, block.Span());
  // The caller gets no `release` on failure, so the block goes back to the pool here.
  if (!r) {
    (void)common::buf::Put(block);
    co_return common::Fail(r.error());
  }
  auto data = block.Span();
  // The block now belongs to the caller, and `data` is valid until `release` is called.
  co_return WaitReadResult{data, [block]() mutable { (void)common::buf::Put(block); }, std::move(h->addr)};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> buf, const Socksaddr& to) {
  auto self = shared_from_this();
  std::vector<uint8_t> out;
  out.reserve(self->request_.size() + kMaxPacketHeader + buf.size());
  out.insert(out.end(), self->request_.begin(), self->request_.end());
  const Socksaddr* addr = self->is_connect_ ? nullptr : &to;
  // A refused packet returns before anything reaches the stream, and the request stays pending.
  if (auto e = AppendPacket(out, addr, buf); !e) co_return common::Fail(e.error());
  auto w = co_await self->stream_->Write(out);
  if (!w) co_return common::Fail(w.error());
  // Cleared only after the write succeeds. Overlapping writes could both send the request, which
  // is one reason callers must serialise them.
  self->request_.clear();
  // Counts the payload only, without header or request.
  co_return buf.size();
}

std::shared_ptr<PacketConn> NewClientConn(common::net::ConnPtr stream) {
  return std::make_shared<PacketConn>(std::move(stream), false, Socksaddr{}, std::vector<uint8_t>{});
}

Result<std::shared_ptr<PacketConn>> NewClientConnV2(common::net::ConnPtr stream, bool is_connect,
                                                    Socksaddr destination) {
  std::vector<uint8_t> request;
  // `destination` is copied here because it is still moved into the connection below.
  if (auto e = AppendRequest(request, Request{is_connect, destination}); !e) return common::Fail(e.error());
  return std::make_shared<PacketConn>(std::move(stream), is_connect, std::move(destination),
                                      std::move(request));
}

Task<Result<std::shared_ptr<PacketConn>>> NewServerConn(common::net::ConnPtr stream, int version) {
  // Every version other than 2 gets version 1 framing, and nothing is read.
  if (version != kVersion2) {
    co_return std::make_shared<PacketConn>(std::move(stream), false, Socksaddr{}, std::vector<uint8_t>{});
  }
  std::array<uint8_t, kMaxRequest> head{};
  auto req = co_await ReadDecoded<Request>(*stream, head,
                                           [](std::span<const uint8_t> in) { return DecodeRequest(in); });
  if (!req)
    co_return common::Fail(common::Wrapf(req.error(), "{}: {}", ErrReadRequest.Text(), req.error().Text()));
  // A server has no request to send, so its first packet goes out with nothing in front.
  co_return std::make_shared<PacketConn>(std::move(stream), req->is_connect, std::move(req->destination),
                                         std::vector<uint8_t>{});
}

}  // namespace transport::uot
