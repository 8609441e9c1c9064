/*
 * Carries datagrams over a stream connection by giving each its own write and read. A send goes
 * from PacketConn::WriteTo through SocksForm to WritePacket, which splits large payloads and
 * passes each piece to WriteOne; a receive goes from ReadFrom through ReadPacket to the decoder.
 * Buffers come from the shared allocator and are returned on success and failure alike. Each
 * direction has its own mutex, so a receiver waiting for data does not hold up senders.
 */
#include "transport/snell/packet.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/buf/allocator.h"
#include "transport/snell/codec.h"

namespace transport::snell {

using common::Result;
using common::net::Task;
namespace buf = common::buf;

namespace {

// One AEAD chunk holds at most 16383 bytes.
constexpr int64_t kReadBuffer = 16384;

// Header and payload are joined in one block because the packet boundary is the write: two writes
// would arrive as two packets. The block goes back before the result is checked, so a failed write
// returns it too.
Task<Result<void>> WriteOne(common::net::Conn& w, std::span<const uint8_t> header,
                            std::span<const uint8_t> payload) {
  buf::Block block = buf::Get(static_cast<int64_t>(header.size() + payload.size()));
  std::memcpy(block.data, header.data(), header.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(block.data + header.size(), payload.data(), payload.size());
  auto wrote = co_await w.Write(block.Span());
  (void)buf::Put(block);
  if (!wrote) co_return common::Fail(wrote.error());
  co_return Result<void>{};
}

}  // namespace

std::optional<socks5::Addr> SocksForm(const common::net::Socksaddr& to) {
  if (to.IsIP()) return socks5::AddrFromStdAddrPort(to.addr.Unmap().WithZone({}), to.port);
  if (to.fqdn.empty() || to.fqdn.size() > 255) return std::nullopt;
  std::vector<uint8_t> out;
  // The 4 covers the type, the length byte and the two port bytes.
  out.reserve(to.fqdn.size() + 4);
  out.push_back(socks5::AtypDomainName);
  out.push_back(static_cast<uint8_t>(to.fqdn.size()));
  out.insert(out.end(), to.fqdn.begin(), to.fqdn.end());
  out.push_back(static_cast<uint8_t>(to.port >> 8));
  out.push_back(static_cast<uint8_t>(to.port));
  return socks5::Addr(out);
}

Task<Result<size_t>> WritePacket(common::net::Conn& w, socks5::AddrView target,
                                 std::span<const uint8_t> payload) {
  std::array<uint8_t, kMaxUDPHeader> header_buf;
  const auto header_len = UDPPacketHeader(target, header_buf);
  if (!header_len) co_return common::Fail(ErrNoSocksForm);
  const auto header = std::span(header_buf).first(*header_len);
  // An empty payload must take this branch: it sends one packet with just a header, while the loop
  // below would send none.
  if (payload.size() <= kMaxUDPPiece) {
    auto ok = co_await WriteOne(w, header, payload);
    if (!ok) co_return common::Fail(ok.error());
    co_return payload.size();
  }
  // A 40000-byte payload goes as 16383, 16383 and 7234 bytes. A failure stops the loop and reports
  // an error, though earlier pieces have been sent.
  for (size_t off = 0; off < payload.size(); off += kMaxUDPPiece) {
    const auto piece = payload.subspan(off, std::min(kMaxUDPPiece, payload.size() - off));
    auto ok = co_await WriteOne(w, header, piece);
    if (!ok) co_return common::Fail(ok.error());
  }
  co_return payload.size();
}

Task<Result<ReadPacketResult>> ReadPacket(common::net::Conn& r, std::span<uint8_t> out) {
  buf::Block block = buf::Get(kReadBuffer);
  auto n = co_await r.Read(block.Span());
  if (!n) {
    (void)buf::Put(block);
    co_return common::Fail(n.error());
  }
  // Only the *n bytes read are decoded; the rest of the block is not part of the packet.
  auto packet = DecodeServerPacket(block.Span().first(*n));
  if (!packet) {
    (void)buf::Put(block);
    co_return common::Fail(packet.error());
  }
  const size_t copied = std::min(out.size(), packet->payload.size());
  // The payload points into the block, so it is copied out before the block is returned.
  if (copied > 0) std::memcpy(out.data(), packet->payload.data(), copied);
  ReadPacketResult res{packet->from, copied};
  (void)buf::Put(block);
  co_return res;
}

Task<Result<common::net::PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto guard = co_await r_mux_.ScopedLock();
  if (!guard) co_return common::Fail(guard.error());
  auto p = co_await ReadPacket(*conn_, buf);
  if (!p) co_return common::Fail(p.error());
  co_return ReadResult{p->n, common::net::Socksaddr::From(p->from)};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> buf, const common::net::Socksaddr& to) {
  // Checked before the lock: a refused target writes nothing.
  const auto target = SocksForm(to);
  if (!target) co_return common::Fail(ErrNoSocksForm);
  // Held until WritePacket finishes, so the pieces of one split payload are not mixed with another
  // sender's packets.
  auto guard = co_await w_mux_.ScopedLock();
  if (!guard) co_return common::Fail(guard.error());
  co_return co_await WritePacket(*conn_, target->Bytes(), buf);
}

}  // namespace transport::snell
