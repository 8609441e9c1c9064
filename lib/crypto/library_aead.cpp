/*
 * Seals and opens messages through two implementations of Aead: EvpAead drives OpenSSL for
 * AES-GCM, AES-CCM and ChaCha20-Poly1305, and XChachaPoly calls libsodium. The factories at the
 * end check the key size and that the library can supply the cipher, so Seal and Open only have
 * message lengths left to check. Both classes lay a sealed message out as ciphertext followed by
 * the 16-byte tag. An EvpAead changes its stored context with each message, so two calls in the
 * same direction on one object must not overlap.
 */
#include "lib/crypto/library_aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "lib/crypto/aead_util.h"

namespace lib::crypto {

namespace {

using detail::Wipe;

constexpr size_t kTag = 16;
// Nonce size of the EVP ciphers; XChachaPoly takes its longer one from libsodium's constant.
constexpr size_t kNonce = 12;
// EVP takes int lengths; longer inputs go in pieces of this size.
constexpr size_t kPiece = size_t{1} << 30;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A null out marks associated data and stays null from piece to piece. With n = 0 no EVP call is
// made at all, which is why CCM handles an empty message itself. An input of 2.5 GiB goes in as 1,
// 1 and 0.5 GiB.
bool Update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t n) {
  while (n > 0) {
    const size_t step = std::min(n, kPiece);
    int len = 0;
    if (EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(step)) != 1) return false;
    if (out) out += step;
    in += step;
    n -= step;
  }
  return true;
}

// Only kCcm changes the order of calls; the other two modes share one path through Seal and Open.
enum class Mode { kGcm, kChachaPoly, kCcm };

// One context per direction, keyed once: a message only sets its nonce, so the key schedule is
// computed once per direction (EVP_CIPHER_CTX_free wipes it). Each context is made at its first use:
// a stream cipher's object mostly seals only or opens only, and keying costs more than a message.
class EvpAead final : public Aead {
 public:
  static common::Result<AeadPtr> Make(const EVP_CIPHER* cipher, Mode mode, std::span<const uint8_t> key) {
    // Bounds the copy into the fixed key_ array, which the constructor does without a check of its
    // own.
    if (key.size() > kMaxKey) return common::Fail("crypto: cipher setup failed");
    return AeadPtr(std::unique_ptr<EvpAead>(new EvpAead(cipher, mode, key)));
  }
  ~EvpAead() override { Wipe(key_.data(), key_.size()); }

  size_t NonceSize() const override { return kNonce; }
  size_t TagSize() const override { return kTag; }

  common::Result<void> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> plain, std::span<uint8_t> out) override {
    if (auto ok = detail::CheckSeal(kNonce, kTag, nonce, plain, out); !ok) return ok;
    // CCM has 15 bytes for nonce and message length together. The 12-byte nonce leaves 3 for the
    // length, hence the limit of 2^24 - 1 bytes.
    if (mode_ == Mode::kCcm && plain.size() >= (size_t{1} << 24))
      return common::Fail("crypto: message too long");
    EVP_CIPHER_CTX* c = Context(seal_, 1);
    if (c == nullptr) return common::Fail("crypto: encryption failed");
    const size_t n = plain.size();
    int len = 0;
    // The null cipher and key keep what Context set up; only the nonce is replaced, and the state
    // of the last message is dropped.
    bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1;
    // CCM authenticates the message length ahead of everything else, so it has to be told the
    // total before the associated data.
    if (ok && mode_ == Mode::kCcm)
      ok = EVP_EncryptUpdate(c, nullptr, &len, nullptr, static_cast<int>(n)) == 1;
    if (ok && (!aad.empty() || mode_ != Mode::kCcm)) ok = Update(c, nullptr, aad.data(), aad.size());
    // CCM must see its message once even when it is empty; the others may skip an empty one.
    if (ok && n > 0) ok = Update(c, out.data(), plain.data(), n);
    // A null input or output pointer has a meaning of its own to EVP, and an empty span may hold
    // one. The start of out, where the tag will go, serves as a real pointer for both.
    if (ok && n == 0 && mode_ == Mode::kCcm) ok = EVP_EncryptUpdate(c, out.data(), &len, out.data(), 0) == 1;
    // Final adds no bytes in these modes, so the tag lands directly behind the n bytes of
    // ciphertext.
    if (ok) ok = EVP_EncryptFinal_ex(c, out.data() + n, &len) == 1;
    if (ok) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + n) == 1;
    if (!ok) {
      // Clears the room for the tag too, so a failed call leaves no partial message behind.
      Wipe(out.data(), n + kTag);
      return common::Fail("crypto: encryption failed");
    }
    return {};
  }

  common::Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                              std::span<const uint8_t> sealed, std::span<uint8_t> out) override {
    auto checked = detail::CheckOpen(kNonce, kTag, nonce, sealed, out);
    if (!checked) return checked;
    const size_t n = *checked;
    // Seal produces no CCM message of this size, so it is refused like one with a wrong tag.
    if (mode_ == Mode::kCcm && n >= (size_t{1} << 24)) return common::Fail(ErrOpen);
    EVP_CIPHER_CTX* c = Context(open_, 0);
    if (c == nullptr) return common::Fail(ErrOpen);
    std::array<uint8_t, kTag> tag;
    // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
    // For an empty CCM message the copy also serves as the non-null buffer.
    std::copy_n(sealed.data() + n, kTag, tag.data());
    int len = 0;
    bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1;
    if (mode_ == Mode::kCcm) {
      // CCM checks the tag inside the update of the message, so it is set first.
      ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) == 1 &&
           EVP_DecryptUpdate(c, nullptr, &len, nullptr, static_cast<int>(n)) == 1 &&
           (aad.empty() || Update(c, nullptr, aad.data(), aad.size())) &&
           (n > 0 ? Update(c, out.data(), sealed.data(), n)
                  : EVP_DecryptUpdate(c, tag.data(), &len, tag.data(), 0) == 1);
    } else {
      // Here the tag is set after the data and compared in the final call, so the result of that
      // call decides whether the plaintext may be used.
      ok = ok && Update(c, nullptr, aad.data(), aad.size()) &&
           (n == 0 || Update(c, out.data(), sealed.data(), n)) &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) == 1 &&
           EVP_DecryptFinal_ex(c, out.data() + n, &len) == 1;
    }
    if (!ok) {
      // GCM has written plaintext before its tag check: none of it leaves.
      Wipe(out.data(), n);
      // The same error as for a context that could not be set up, so the caller cannot tell the
      // causes apart.
      return common::Fail(ErrOpen);
    }
    return n;
  }

 private:
  static constexpr size_t kMaxKey = 32;

  EvpAead(const EVP_CIPHER* cipher, Mode mode, std::span<const uint8_t> key)
      : cipher_(cipher), mode_(mode), key_size_(key.size()) {
    std::copy(key.begin(), key.end(), key_.begin());
  }

  // The direction's context, keyed at its first use; null when the library could not set it up.
  EVP_CIPHER_CTX* Context(CipherCtx& ctx, int enc) {
    // The context is stored only once it is fully keyed. After a failure ctx stays null and the
    // next message tries again.
    if (!ctx) {
      CipherCtx made(EVP_CIPHER_CTX_new());
      if (!made || !Init(made.get(), cipher_, mode_, std::span(key_.data(), key_size_), enc)) return nullptr;
      ctx = std::move(made);
    }
    return ctx.get();
  }

  static bool Init(EVP_CIPHER_CTX* c, const EVP_CIPHER* cipher, Mode mode, std::span<const uint8_t> key,
                   int enc) {
    // The order matters: the cipher first, then the CCM nonce and tag lengths, and the key last,
    // because CCM needs the lengths before it is keyed. A null pointer with SET_TAG gives the
    // length alone. The other modes keep their default 12-byte nonce.
    if (EVP_CipherInit_ex(c, cipher, nullptr, nullptr, nullptr, enc) != 1) return false;
    if (mode == Mode::kCcm && (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, kNonce, nullptr) != 1 ||
                               EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, nullptr) != 1)) {
      return false;
    }
    return EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nullptr, enc) == 1;
  }

  const EVP_CIPHER* cipher_;
  Mode mode_;
  // Kept for the life of the object, since either context may be made long after construction.
  std::array<uint8_t, kMaxKey> key_{};
  size_t key_size_;
  CipherCtx seal_;
  CipherCtx open_;
};

class XChachaPoly final : public Aead {
 public:
  // Reads exactly 32 bytes whatever the span holds, so the size must be checked first, as
  // NewXChacha20Poly1305 does.
  explicit XChachaPoly(std::span<const uint8_t> key) { std::copy_n(key.data(), key_.size(), key_.data()); }
  ~XChachaPoly() override { Wipe(key_.data(), key_.size()); }

  size_t NonceSize() const override { return crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; }
  size_t TagSize() const override { return kTag; }

  common::Result<void> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> plain, std::span<uint8_t> out) override {
    if (auto ok = detail::CheckSeal(NonceSize(), kTag, nonce, plain, out); !ok) return ok;
    // The detached form takes separate places for ciphertext and tag; putting the tag right behind
    // gives the layout of EvpAead, so 100 bytes of plaintext fill 116. The key is passed on each
    // call, so there is no context to keep.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), nullptr,
                                                        plain.data(), plain.size(), aad.data(), aad.size(),
                                                        nullptr, nonce.data(), key_.data());
    return {};
  }

  common::Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                              std::span<const uint8_t> sealed, std::span<uint8_t> out) override {
    auto checked = detail::CheckOpen(NonceSize(), kTag, nonce, sealed, out);
    if (!checked) return checked;
    const size_t n = *checked;
    // libsodium verifies the tag before it decrypts anything.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(), n,
                                                            sealed.data() + n, aad.data(), aad.size(),
                                                            nonce.data(), key_.data()) != 0) {
      return common::Fail(ErrOpen);
    }
    return n;
  }

 private:
  std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key_;
};

// Fetched once and kept: a built-in EVP_aes_*() handle is fetched again from the provider at every
// context initialisation, which costs more than keying the context itself.
const EVP_CIPHER* Fetched(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

// Both tables are filled on the first call, whichever mode it asks for, and live as long as the
// process. A fetch that failed stays null and is not tried again.
const EVP_CIPHER* AesCipher(size_t key_size, bool gcm) {
  static const EVP_CIPHER* const kGcm[] = {Fetched("AES-128-GCM"), Fetched("AES-192-GCM"),
                                           Fetched("AES-256-GCM")};
  static const EVP_CIPHER* const kCcm[] = {Fetched("AES-128-CCM"), Fetched("AES-192-CCM"),
                                           Fetched("AES-256-CCM")};
  switch (key_size) {
    case 16:
      return gcm ? kGcm[0] : kCcm[0];
    case 24:
      return gcm ? kGcm[1] : kCcm[1];
    case 32:
      return gcm ? kGcm[2] : kCcm[2];
    default:
      return nullptr;
  }
}

const EVP_CIPHER* ChachaPoly() {
  static const EVP_CIPHER* const kCipher = Fetched("ChaCha20-Poly1305");
  return kCipher;
}

}  // namespace

common::Result<AeadPtr> NewAesGcm(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return detail::BadKeySize();
  // The size has been checked, so null here can only mean that the fetch failed.
  const EVP_CIPHER* cipher = AesCipher(key.size(), true);
  if (!cipher) return common::Fail("crypto: cipher unavailable");
  return EvpAead::Make(cipher, Mode::kGcm, key);
}

common::Result<AeadPtr> NewAesCcm(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return detail::BadKeySize();
  const EVP_CIPHER* cipher = AesCipher(key.size(), false);
  if (!cipher) return common::Fail("crypto: cipher unavailable");
  return EvpAead::Make(cipher, Mode::kCcm, key);
}

common::Result<AeadPtr> NewChacha20Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 32) return detail::BadKeySize();
  if (!ChachaPoly()) return common::Fail("crypto: cipher unavailable");
  return EvpAead::Make(ChachaPoly(), Mode::kChachaPoly, key);
}

common::Result<AeadPtr> NewXChacha20Poly1305(std::span<const uint8_t> key) {
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return detail::BadKeySize();
  // Returns 1 when the library is already initialised, so only a negative result is a failure and
  // calling it for each key is fine.
  if (sodium_init() < 0) return common::Fail("crypto: libsodium unavailable");
  return AeadPtr(std::make_unique<XChachaPoly>(key));
}

}  // namespace lib::crypto
