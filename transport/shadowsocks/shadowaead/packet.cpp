/*
 * Puts each datagram through Pack or Unpack around the inner packet connection. Each packet
 * carries its own salt, so no state passes from one packet to the next.
 */
#include "transport/shadowsocks/shadowaead/packet.h"

#include <cstring>

#include "common/buf/buffer.h"

namespace transport::shadowsocks::shadowaead {

using common::Result;
using common::net::Task;

Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> payload, const common::net::Socksaddr& to) {
  auto buf = common::buf::Buffer::New(kMaxPacketSize);
  auto pkt = Pack(std::span(buf.Data(), kMaxPacketSize), payload, *cipher_);
  if (!pkt) co_return common::Fail(pkt.error());
  auto sent = co_await inner_->WriteTo(*pkt, to);
  if (!sent) co_return common::Fail(sent.error());
  // Callers count plaintext; salt and tag stay out of the result.
  co_return payload.size();
}

Task<Result<PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto got = co_await inner_->ReadFrom(buf);
  if (!got) co_return common::Fail(got.error());
  const size_t salt_size = cipher_->SaltSize();
  // Must precede the subspan below, which is undefined for an offset past the buffer's end.
  if (got->n < salt_size) co_return common::Fail(common::net::WithPacketSource(ErrShortPacket, got->from));
  auto plain = Unpack(buf.subspan(salt_size), buf.first(got->n), *cipher_);
  if (!plain) co_return common::Fail(common::net::WithPacketSource(plain.error(), got->from));
  // The plaintext was opened in place after the salt, so the two ranges can overlap.
  std::memmove(buf.data(), plain->data(), plain->size());
  co_return ReadResult{plain->size(), got->from};
}

Task<Result<PacketConn::WaitReadResult>> PacketConn::WaitReadFrom() {
  auto got = co_await inner_->WaitReadFrom();
  if (!got) co_return common::Fail(got.error());
  const size_t salt_size = cipher_->SaltSize();
  Result<std::span<uint8_t>> plain = common::Fail(ErrShortPacket);
  if (got->data.size() >= salt_size) plain = Unpack(got->data.subspan(salt_size), got->data, *cipher_);
  if (!plain) {
    // On failure the caller gets no result to release, so the buffer is given back here.
    if (got->release) got->release();
    co_return common::Fail(common::net::WithPacketSource(plain.error(), got->from));
  }
  got->data = *plain;
  co_return std::move(*got);
}

}  // namespace transport::shadowsocks::shadowaead
