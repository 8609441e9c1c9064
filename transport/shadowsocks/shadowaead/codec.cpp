/*
 * Seals and opens the AEAD format in memory. A ChunkCodec handles one direction's chunks in order:
 * OpenLength tells the caller how much to pass to OpenPayload, and both ends stay in step because
 * each successful seal or open moves the nonce once. Pack and Unpack treat a datagram on its own,
 * with a key from its own salt and a fixed nonce.
 */
#include "transport/shadowsocks/shadowaead/codec.h"

#include <array>

#include "lib/crypto/digest.h"

namespace transport::shadowsocks::shadowaead {

using common::Result;

namespace {
// Datagram nonces are a prefix of this, so an AEAD's nonce may be at most 32 bytes. A fixed nonce
// works because a fresh salt gives each packet its own key.
constexpr std::array<uint8_t, 32> kZeroNonce{};
}

// aead_ is declared before nonce_, so it is already set when its nonce size is read.
ChunkCodec::ChunkCodec(lib::crypto::AeadPtr aead) : aead_(std::move(aead)), nonce_(aead_->NonceSize()) {}

Result<size_t> ChunkCodec::Seal(std::span<uint8_t> buf, size_t n) {
  const size_t tag = TagSize();
  // Big-endian: n = 300 is stored as 0x01, 0x2C.
  buf[0] = static_cast<uint8_t>(n >> 8);
  buf[1] = static_cast<uint8_t>(n);
  if (auto ok = aead_->Seal(nonce_.Value(), {}, buf.first(2), buf.first(2 + tag)); !ok)
    return common::Fail(ok.error());
  if (auto ok = nonce_.Increment(); !ok) return common::Fail(ok.error());
  if (n == 0) return 2 + tag;
  auto payload = buf.subspan(2 + tag, n);
  if (auto ok = aead_->Seal(nonce_.Value(), {}, payload, buf.subspan(2 + tag, n + tag)); !ok) {
    return common::Fail(ok.error());
  }
  if (auto ok = nonce_.Increment(); !ok) return common::Fail(ok.error());
  return 2 + tag + n + tag;
}

Result<size_t> ChunkCodec::OpenLength(std::span<uint8_t> head) {
  if (auto ok = aead_->Open(nonce_.Value(), {}, head, head.first(2)); !ok) return common::Fail(ok.error());
  if (auto ok = nonce_.Increment(); !ok) return common::Fail(ok.error());
  const size_t n = ((size_t{head[0]} << 8) | head[1]) & kPayloadSizeMask;
  // The nonce has already moved, so after an empty chunk the codec stands at the next length.
  if (n == 0) return common::Fail(ErrZeroChunk);
  return n;
}

Result<void> ChunkCodec::OpenPayload(std::span<uint8_t> body) {
  // Keeps the size from wrapping below zero when body is shorter than a tag.
  const size_t n = body.size() >= TagSize() ? body.size() - TagSize() : 0;
  if (auto ok = aead_->Open(nonce_.Value(), {}, body, body.first(n)); !ok) {
    return common::Fail(ok.error());
  }
  return nonce_.Increment();
}

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plain,
                                const Cipher& cipher) {
  const size_t salt_size = cipher.SaltSize();
  if (dst.size() < salt_size) return common::Fail(common::errors::ErrShortBuffer);
  auto salt = dst.first(salt_size);
  if (auto ok = lib::crypto::RandomBytes(salt); !ok) return common::Fail(ok.error());
  auto aead = cipher.Encrypter(salt);
  if (!aead) return common::Fail(aead.error());
  const size_t tag = (*aead)->TagSize();
  // Checked this late because the tag size comes from the keyed AEAD. Ten bytes with a 16-byte
  // salt and tag need 42.
  if (dst.size() < salt_size + plain.size() + tag) return common::Fail(common::errors::ErrShortBuffer);
  auto nonce = std::span(kZeroNonce).first((*aead)->NonceSize());
  if (auto ok = (*aead)->Seal(nonce, {}, plain, dst.subspan(salt_size, plain.size() + tag)); !ok) {
    return common::Fail(ok.error());
  }
  return dst.first(salt_size + plain.size() + tag);
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt,
                                  const Cipher& cipher) {
  const size_t salt_size = cipher.SaltSize();
  if (pkt.size() < salt_size) return common::Fail(ErrShortPacket);
  auto aead = cipher.Decrypter(pkt.first(salt_size));
  if (!aead) return common::Fail(aead.error());
  const size_t tag = (*aead)->TagSize();
  if (pkt.size() < salt_size + tag) return common::Fail(ErrShortPacket);
  if (dst.size() + salt_size + tag < pkt.size()) return common::Fail(common::errors::ErrShortBuffer);
  auto nonce = std::span(kZeroNonce).first((*aead)->NonceSize());
  auto n = (*aead)->Open(nonce, {}, pkt.subspan(salt_size), dst);
  if (!n) return common::Fail(n.error());
  return dst.first(*n);
}

}  // namespace transport::shadowsocks::shadowaead
