/*
 * Wraps a packet connection so that datagrams are sealed on the way out and opened on the way in.
 * WriteTo packs into a temporary buffer, ReadFrom opens the packet inside the caller's buffer, and
 * WaitReadFrom opens it inside the buffer the inner connection lends. No keystream outlives its
 * packet.
 */
#include "transport/shadowsocks/shadowstream/packet.h"

#include <cstring>

#include "common/buf/buffer.h"
#include "lib/crypto/digest.h"

namespace transport::shadowsocks::shadowstream {

using common::Result;
using common::net::Task;

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plain,
                                const Cipher& cipher) {
  const size_t iv_size = cipher.IVSize();
  if (dst.size() < plain.size() + iv_size) return common::Fail(common::errors::ErrShortBuffer);
  auto iv = dst.first(iv_size);
  if (auto ok = lib::crypto::RandomBytes(iv); !ok) return common::Fail(ok.error());
  auto stream = cipher.Encrypter(iv);
  if (!stream) return common::Fail(stream.error());
  if (auto ok = (*stream)->Xor(plain, dst.subspan(iv_size, plain.size())); !ok)
    return common::Fail(ok.error());
  return dst.first(iv_size + plain.size());
}

Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& cipher) {
  const size_t iv_size = cipher.IVSize();
  if (pkt.size() < iv_size) return common::Fail(ErrShortPacket);
  auto stream = cipher.Decrypter(pkt.first(iv_size));
  if (!stream) return common::Fail(stream.error());
  auto body = pkt.subspan(iv_size);
  if (auto ok = (*stream)->Xor(body, body); !ok) return common::Fail(ok.error());
  return body;
}

// Reports the payload size, not the larger packet size, so callers see their own bytes as fully
// written.
Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> payload, const common::net::Socksaddr& to) {
  // The IV shares this space: with a 24-byte IV the largest payload is 65536 - 24 = 65512 bytes,
  // and a larger one fails with ErrShortBuffer before anything is sent.
  auto buf = common::buf::Buffer::New(kMaxPacketSize);
  auto pkt = Pack(std::span(buf.Data(), kMaxPacketSize), payload, *cipher_);
  if (!pkt) co_return common::Fail(pkt.error());
  auto sent = co_await inner_->WriteTo(*pkt, to);
  if (!sent) co_return common::Fail(sent.error());
  co_return payload.size();
}

// `buf` receives the whole packet first, so it needs room for the IV as well as the payload.
Task<Result<PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto got = co_await inner_->ReadFrom(buf);
  if (!got) co_return common::Fail(got.error());
  auto plain = UnpackInplace(buf.first(got->n), *cipher_);
  if (!plain) co_return common::Fail(common::net::WithPacketSource(plain.error(), got->from));
  // The plaintext starts after the IV but callers expect it at the front. With a 16-byte IV and
  // 100 bytes of payload, bytes 16 to 115 move to 0 to 99; the ranges overlap, hence memmove.
  std::memmove(buf.data(), plain->data(), plain->size());
  co_return ReadResult{plain->size(), got->from};
}

Task<Result<PacketConn::WaitReadResult>> PacketConn::WaitReadFrom() {
  auto got = co_await inner_->WaitReadFrom();
  if (!got) co_return common::Fail(got.error());
  auto plain = UnpackInplace(got->data, *cipher_);
  if (!plain) {
    // The caller gets only an error and so cannot release the lent buffer; it has to go back here.
    if (got->release) got->release();
    co_return common::Fail(common::net::WithPacketSource(plain.error(), got->from));
  }
  // Narrows the view past the IV; the release callback travels on with the result for the caller
  // to run.
  got->data = *plain;
  co_return std::move(*got);
}

}  // namespace transport::shadowsocks::shadowstream
