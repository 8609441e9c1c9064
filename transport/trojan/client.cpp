/*
 * Moves Trojan requests and UDP packets over a stream connection. Conn puts the request header in
 * front of the first payload and from then on hands writes straight to its carrier, with sent_
 * marking the switch. PacketConn frames datagrams through WritePacket and ReadPacket on a stream
 * whose header has already gone out. Its reads share remain_ and r_addr_ under mux_, which carry
 * an unfinished packet from one ReadFrom to the next.
 */
#include "transport/trojan/client.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/buf/allocator.h"
#include "common/buf/buffer.h"
#include "transport/socks5/stream.h"

namespace transport::trojan {

using common::Result;
using common::net::Task;
using socks5::ReadFull;

namespace {

// Header (when given) and payload in one pooled write.
Task<Result<size_t>> WriteJoined(common::net::Conn& conn, std::span<const uint8_t> head,
                                 std::span<const uint8_t> body) {
  // Both parts are copied into one block so that they leave in a single Write. The block goes back
  // to the pool only after that write has finished, since the connection reads from it while the
  // coroutine is suspended.
  common::buf::Block block = common::buf::Get(static_cast<int64_t>(head.size() + body.size()));
  auto out = block.Span();
  if (!head.empty()) std::memcpy(out.data(), head.data(), head.size());
  if (!body.empty()) std::memcpy(out.data() + head.size(), body.data(), body.size());
  auto w = co_await conn.Write(out);
  (void)common::buf::Put(block);
  // The count covers head and body together, so a caller that reports payload bytes has to use its
  // own figure.
  co_return w;
}

constexpr std::span<const uint8_t> kNone;

// Gives nothing when socks5::UDPAddr cannot turn the address into an IP and port.
std::optional<common::net::Socksaddr> SourceOf(socks5::AddrView addr) {
  auto ap = socks5::UDPAddr(addr);
  if (!ap) return std::nullopt;
  return common::net::Socksaddr::From(*ap);
}

}  // namespace

Task<Result<void>> WriteHeader(common::net::Conn& conn, uint8_t command, socks5::AddrView addr,
                               const KeyBytes& key) {
  const std::vector<uint8_t> header = EncodeHeader(command, addr, key);
  auto w = co_await WriteJoined(conn, header, kNone);
  if (!w) co_return common::Fail(w.error());
  co_return Result<void>{};
}

Task<Result<size_t>> WritePacket(common::net::Conn& conn, socks5::AddrView addr,
                                 std::span<const uint8_t> payload) {
  std::vector<uint8_t> packet;
  // An empty payload takes this branch too and still sends one packet, of length 0; the loop below
  // would send nothing for it.
  if (payload.size() <= MaxPacketSize) {
    EncodePacket(packet, addr, payload);
    co_return co_await WriteJoined(conn, packet, kNone);
  }
  size_t done = 0;
  // Cuts a long payload into packets that each repeat the address: with the 8192-byte limit, 20000
  // bytes leave as 8192, 8192 and 3616. The receiver sees separate datagrams.
  while (done < payload.size()) {
    const auto chunk = payload.subspan(done, std::min(MaxPacketSize, payload.size() - done));
    // EncodePacket appends, so the previous chunk has to be cleared first.
    packet.clear();
    EncodePacket(packet, addr, chunk);
    auto w = co_await WriteJoined(conn, packet, kNone);
    if (!w) co_return common::Fail(w.error());
    done += chunk.size();
  }
  co_return payload.size();
}

// Reads address, length, line end and payload in turn, using the front of buf as scratch for each.
// Stream errors are replaced by the sentinel of the step that failed. Payload beyond buf stays
// unread in the stream: a length of 1000 with a 400-byte buf gives n 400 and remain 600, and the
// caller must consume those 600 bytes before the next packet.
Task<Result<PacketRead>> ReadPacket(common::net::Conn& conn, std::span<uint8_t> buf) {
  auto addr = co_await socks5::ReadAddr(conn, buf);
  if (!addr) co_return common::Fail(ErrReadAddr);
  // Converted before the next read overwrites the front of buf, where the address bytes were read.
  auto from = SourceOf(*addr);
  if (!from) co_return common::Fail(ErrParseAddr);
  auto r = co_await ReadFull(conn, buf.first(2));
  if (!r) co_return common::Fail(ErrReadLength);
  const size_t length = static_cast<size_t>(buf[0] << 8 | buf[1]);
  if (length > MaxPacketSize) co_return common::Fail(ErrInvalid);
  // The two line-end bytes are consumed but not compared.
  r = co_await ReadFull(conn, buf.first(2));
  if (!r) co_return common::Fail(ErrReadCRLF);
  const size_t n = std::min(length, buf.size());
  r = co_await ReadFull(conn, buf.first(n));
  if (!r) co_return common::Fail(ErrReadPacket);
  co_return PacketRead{std::move(*from), n, length - n};
}

Task<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) {
  // Holds a reference to the object while the coroutine is suspended, even if the caller drops its
  // own.
  auto self = shared_from_this();
  if (sent_.load(std::memory_order_acquire)) co_return co_await self->carrier_->Write(buf);
  const std::vector<uint8_t> header = EncodeHeader(command_, addr_, key_);
  auto w = co_await WriteJoined(*self->carrier_, header, buf);
  if (!w) co_return common::Fail(w.error());
  // Set only after the joined write has succeeded; release pairs with the acquire loads, also
  // those in NeedHandshake and WriterReplaceable.
  self->sent_.store(true, std::memory_order_release);
  // Reports the payload alone, as the caller knows nothing of the header bytes.
  co_return buf.size();
}

Task<Result<void>> Conn::WriteBuffer(common::buf::Buffer& buffer) {
  auto self = shared_from_this();
  if (sent_.load(std::memory_order_acquire)) co_return co_await self->carrier_->WriteBuffer(buffer);
  // Until the header is out, the buffer goes through Write, which adds it.
  auto w = co_await self->Write(buffer.Bytes());
  if (!w) co_return common::Fail(w.error());
  co_return Result<void>{};
}

Task<Result<void>> Conn::CloseWrite() {
  auto self = shared_from_this();
  co_return co_await self->carrier_->CloseWrite();
}

common::net::ConnPtr NewConn(common::net::ConnPtr carrier, const KeyBytes& key, uint8_t command,
                             socks5::Addr addr) {
  return std::make_shared<Conn>(std::move(carrier), key, command, std::move(addr));
}

Task<Result<common::net::PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  auto locked = co_await self->mux_.Lock();
  if (!locked) co_return common::Fail(locked.error());
  common::sync::Mutex::Guard guard(&self->mux_);
  // The rest of an earlier packet comes first, since the stream is still inside its payload. The
  // read is capped at remain_ so that it cannot run into the next packet's address.
  if (self->remain_ > 0) {
    auto r = co_await self->conn_->Read(buf.first(std::min(self->remain_, buf.size())));
    if (!r) co_return common::Fail(r.error());
    // Read may return less than asked, so the count falls by what arrived and the source is kept
    // until it reaches 0.
    self->remain_ -= *r;
    common::net::Socksaddr from = self->r_addr_;
    if (self->remain_ == 0) self->r_addr_ = {};
    co_return ReadResult{*r, std::move(from)};
  }
  auto p = co_await ReadPacket(*self->conn_, buf);
  if (!p) co_return common::Fail(p.error());
  if (p->remain > 0) {
    self->remain_ = p->remain;
    self->r_addr_ = p->from;
  }
  co_return ReadResult{p->n, std::move(p->from)};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> buf, const common::net::Socksaddr& to) {
  auto self = shared_from_this();
  auto addr = SocksAddrOf(to);
  if (!addr) co_return common::Fail(socks5::ErrAddressInvalid);
  co_return co_await WritePacket(*self->conn_, *addr, buf);
}

Task<Result<common::net::PacketConn::WaitReadResult>> PacketConn::WaitReadFrom() {
  auto self = shared_from_this();
  auto locked = co_await self->mux_.Lock();
  if (!locked) co_return common::Fail(locked.error());
  common::sync::Mutex::Guard guard(&self->mux_);
  auto addr = co_await socks5::ReadAddr0(*self->conn_);
  if (!addr) co_return common::Fail(addr.error());
  auto from = SourceOf(*addr);
  if (!from) co_return common::Fail(ErrParseAddr);
  // Two length bytes and the line end, taken in one read; the line end is not compared.
  std::array<uint8_t, 4> head{};
  auto r = co_await ReadFull(*self->conn_, head);
  if (!r) co_return common::Fail(r.error());
  const size_t length = static_cast<size_t>(head[0] << 8 | head[1]);
  // No block is taken for an empty packet, so its release function is empty as well.
  if (length == 0) co_return WaitReadResult{{}, {}, std::move(*from)};
  // A region of the packet's own length: nothing is ever read past it.
  common::buf::Block block = common::buf::Get(static_cast<int64_t>(length));
  r = co_await ReadFull(*self->conn_, block.Span());
  if (!r) {
    (void)common::buf::Put(block);
    co_return common::Fail(r.error());
  }
  // The block now belongs to the caller: the span is valid until the release function returns it
  // to the pool.
  co_return WaitReadResult{block.Span(), [block] { (void)common::buf::Put(block); }, std::move(*from)};
}

std::optional<socks5::Addr> SocksAddrOf(const common::net::Socksaddr& to) {
  if (to.IsIP()) return socks5::AddrFromStdAddrPort(to.addr, to.port);
  // The name length travels in one byte, hence the limit of 255.
  if (!to.IsFqdn() || to.fqdn.size() > 255) return std::nullopt;
  std::vector<uint8_t> b;
  b.reserve(to.fqdn.size() + 4);
  b.push_back(socks5::AtypDomainName);
  b.push_back(static_cast<uint8_t>(to.fqdn.size()));
  b.insert(b.end(), to.fqdn.begin(), to.fqdn.end());
  // The port goes high byte first: 443 becomes 0x01, 0xBB.
  b.push_back(static_cast<uint8_t>(to.port >> 8));
  b.push_back(static_cast<uint8_t>(to.port));
  return socks5::Addr(b);
}

}  // namespace transport::trojan
