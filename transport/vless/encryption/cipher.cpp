/*
 * Provides the keyed primitives of the encryption layer: an AEAD that numbers its own messages, a
 * continuing AES-256-CTR key stream, and the five-byte record header. Both ciphers first derive a
 * 32-byte key with BLAKE3 and then hand the work to the crypto library. Their state advances with
 * use, so two peers stay in step only if they process the same messages, or the same number of
 * stream bytes, in the same order.
 */
#include "transport/vless/encryption/cipher.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <string_view>

#include "lib/crypto/blake3.h"
#include "lib/crypto/library_aead.h"
#include "lib/crypto/secret.h"

namespace transport::vless::encryption {

using common::Fail;
using common::Result;

const common::Error ErrInvalidHeader = common::Error::Sentinel("invalid header");

namespace {

std::string_view AsContext(std::span<const uint8_t> bytes) {
  // A view with an explicit length, so zero bytes inside the context are kept; nothing is copied.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void FillRandom(std::span<uint8_t> out) {
  // A random source that fails leaves nothing safe to do.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

bool IsValidHeader(std::span<const uint8_t, kHeaderSize> h) {
  if (h[0] != 0x17 || h[1] != 0x03 || h[2] != 0x03) return false;
  // High byte first: 0x20 0x10 is 8208, a full 8192-byte record plus its 16-byte tag.
  const size_t l = size_t{h[3]} << 8 | h[4];
  return l >= kMinBody && l <= kMaxBody;
}

Result<size_t> DecodeHeader(std::span<const uint8_t, kHeaderSize> h) {
  if (IsValidHeader(h)) return size_t{h[3]} << 8 | h[4];
  return Fail(common::Wrapf(ErrInvalidHeader, "{}: [{}]", ErrInvalidHeader.Text(), fmt::join(h, " ")));
}

// The range is not checked here, so keep body within kMinBody and kMaxBody or DecodeHeader will
// refuse the record.
void EncodeHeader(std::span<uint8_t, kHeaderSize> out, size_t body) {
  out[0] = 0x17;
  out[1] = 0x03;
  out[2] = 0x03;
  out[3] = static_cast<uint8_t>(body >> 8);
  out[4] = static_cast<uint8_t>(body);
}

Result<AEAD> AEAD::New(std::span<const uint8_t> context, std::span<const uint8_t> key, bool use_aes) {
  lib::crypto::Secret<32> derived;
  lib::crypto::Blake3DeriveKey(AsContext(context), key, derived.Span());
  auto aead = use_aes ? lib::crypto::NewAesGcm(derived) : lib::crypto::NewChacha20Poly1305(derived);
  if (!aead) return Fail(aead.error());
  return AEAD(std::move(*aead), use_aes);
}

void AEAD::Increment() {
  // Starts at the last byte and carries left while a byte rolls over to zero: a counter ending in
  // 00 FF becomes 01 00. All 0xFF wraps to all zero.
  for (size_t i = kNonceSize; i-- > 0;) {
    if (++nonce_[i] != 0) return;
  }
}

bool AEAD::CounterExhausted() const {
  for (uint8_t b : nonce_) {
    if (b != 0xFF) return false;
  }
  return true;
}

Result<void> AEAD::Seal(std::span<const uint8_t> plain, std::span<const uint8_t> aad,
                        std::span<uint8_t> out) {
  Increment();
  return aead_->Seal(nonce_, aad, plain, out);
}

Result<size_t> AEAD::Open(std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
                          std::span<uint8_t> out) {
  // The counter moves even if authentication then fails, so a retry of the same message would use
  // a different nonce.
  Increment();
  return aead_->Open(nonce_, aad, sealed, out);
}

Result<void> AEAD::SealWith(const Nonce& nonce, std::span<const uint8_t> plain, std::span<const uint8_t> aad,
                            std::span<uint8_t> out) {
  return aead_->Seal(nonce, aad, plain, out);
}

Result<size_t> AEAD::OpenWith(const Nonce& nonce, std::span<const uint8_t> sealed,
                              std::span<const uint8_t> aad, std::span<uint8_t> out) {
  return aead_->Open(nonce, aad, sealed, out);
}

struct CTR::Impl {
  // Also runs when New fails halfway; freeing a null context does nothing.
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }
  EVP_CIPHER_CTX* ctx = nullptr;
};

CTR::CTR(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because unique_ptr needs the complete Impl to destroy it.
CTR::CTR(CTR&&) noexcept = default;
CTR& CTR::operator=(CTR&&) noexcept = default;
CTR::~CTR() = default;

Result<CTR> CTR::New(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv) {
  lib::crypto::Secret<32> derived;
  lib::crypto::Blake3DeriveKey("VLESS", key, derived.Span());
  auto impl = std::make_unique<Impl>();
  impl->ctx = EVP_CIPHER_CTX_new();
  if (!impl->ctx ||
      EVP_EncryptInit_ex(impl->ctx, EVP_aes_256_ctr(), nullptr, derived.data(), iv.data()) != 1) {
    return Fail("crypto: cipher setup failed");
  }
  return CTR(std::move(impl));
}

void CTR::XorKeyStream(std::span<uint8_t> data) {
  // Counter mode never fails on a keyed context; lengths here are at most a few kilobytes.
  int len = 0;
  // Works in place, and the context remembers its position even inside a 16-byte block. XOR is its
  // own inverse, so the same call masks and unmasks.
  EVP_EncryptUpdate(impl_->ctx, data.data(), &len, data.data(), static_cast<int>(data.size()));
}

}  // namespace transport::vless::encryption
