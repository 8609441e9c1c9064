/*
 * Converts destinations to and from their SOCKS5 bytes and holds a request header back until there
 * is something to send with it. Writes and half-closes both go through WriteFirst, which joins
 * header and payload into one inner write and passes later writes straight on. The shared state
 * keeps the header until that write succeeds.
 */
#include "transport/shadowsocks/method/request.h"

#include <atomic>

#include "transport/socks5/addr.h"

namespace transport::shadowsocks::method {

using common::Result;
using common::net::Task;

Result<std::vector<uint8_t>> EncodeDestination(const common::net::Socksaddr& dest) {
  if (dest.IsIP()) {
    auto a = socks5::AddrFromStdAddrPort(dest.addr.Unmap(), dest.port);
    return std::vector<uint8_t>(a.Bytes().begin(), a.Bytes().end());
  }
  if (!dest.IsFqdn() || dest.fqdn.size() > 255) return common::Fail("shadowsocks: bad address");
  std::vector<uint8_t> out;
  // Four bytes beyond the name: type, length and a two-byte port.
  out.reserve(dest.fqdn.size() + 4);
  out.push_back(socks5::AtypDomainName);
  out.push_back(static_cast<uint8_t>(dest.fqdn.size()));
  out.insert(out.end(), dest.fqdn.begin(), dest.fqdn.end());
  out.push_back(static_cast<uint8_t>(dest.port >> 8));
  out.push_back(static_cast<uint8_t>(dest.port));
  return out;
}

Result<Destination> DecodeDestination(std::span<const uint8_t> b) {
  auto view = socks5::SplitAddr(b);
  if (!view) return common::Fail("shadowsocks: bad address");
  auto addr = socks5::DecodeAddr(*view);
  if (!addr) return common::Fail("shadowsocks: bad address");
  // The size is the number of bytes the address took, so a caller knows where the payload begins.
  return Destination{std::move(*addr), view->size()};
}

struct EarlyRequestConn::State {
  common::Result<std::vector<uint8_t>> header;
  std::atomic<bool> sent{false};
};

namespace {

Task<Result<size_t>> WriteFirst(std::shared_ptr<EarlyRequestConn::State> s, common::net::ConnPtr conn,
                                std::span<const uint8_t> buf) {
  // The first write must finish before another starts, since `sent` changes only after the inner
  // write and an overlapping one would send the header again.
  if (s->sent.load(std::memory_order_acquire)) co_return co_await conn->Write(buf);
  if (!s->header) co_return common::Fail(s->header.error());
  std::vector<uint8_t> first = *s->header;
  first.insert(first.end(), buf.begin(), buf.end());
  auto wrote = co_await conn->Write(first);
  if (!wrote) co_return common::Fail(wrote.error());
  // Cleared only on success, so a failed write leaves the header in place. The result counts
  // payload alone: "abc" behind a 7-byte header returns 3, not 10.
  s->header->clear();
  s->sent.store(true, std::memory_order_release);
  co_return buf.size();
}

}  // namespace

EarlyRequestConn::EarlyRequestConn(common::net::ConnPtr conn, common::Result<std::vector<uint8_t>> header)
    : common::net::ForwardingConn(std::move(conn)), state_(std::make_shared<State>()) {
  state_->header = std::move(header);
}

bool EarlyRequestConn::WriterReplaceable() const { return state_->sent.load(std::memory_order_acquire); }

Task<Result<size_t>> EarlyRequestConn::Write(std::span<const uint8_t> buf) {
  // The coroutine receives its own copies of both pointers, so it does not depend on this object
  // staying alive; `buf` must still outlive the write.
  return WriteFirst(state_, conn_, buf);
}

Task<Result<void>> EarlyRequestConn::WriteBuffer(common::buf::Buffer& buffer) {
  return common::net::Conn::WriteBuffer(buffer);
}

namespace {

Task<Result<void>> CloseWriteAfterHeader(std::shared_ptr<EarlyRequestConn::State> s,
                                         common::net::ConnPtr conn) {
  if (!s->sent.load(std::memory_order_acquire)) {
    // A stream closed before any payload still names its destination.
    const std::span<const uint8_t> nothing;
    // With an empty payload the first write is the header alone.
    auto wrote = co_await WriteFirst(s, conn, nothing);
    if (!wrote) co_return common::Fail(wrote.error());
  }
  co_return co_await conn->CloseWrite();
}

}  // namespace

Task<Result<void>> EarlyRequestConn::CloseWrite() { return CloseWriteAfterHeader(state_, conn_); }

}  // namespace transport::shadowsocks::method
