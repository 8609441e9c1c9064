/*
 * Builds stream ciphers that XOR successive buffers, and offers AES on single blocks. AES-CTR and
 * AES-CFB run on OpenSSL, the ChaCha20 variants on libsodium, and RC4 is computed here. The
 * factory functions check key and nonce sizes first, and the classes rely on that without checking
 * again. Each object keeps its position between calls, so a message may be split at any byte as
 * long as the pieces come in order. Xor expects `out` to be at least as long as `in`.
 */
#include "lib/crypto/keystream.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>

#include "lib/crypto/aead_util.h"

namespace lib::crypto {

// A sentinel, so that callers can tell a used-up IETF counter from other cipher failures.
const common::Error ErrKeystreamExhausted = common::Error::Sentinel("crypto: keystream exhausted");

namespace {

using detail::Wipe;

common::Unexpected BadKey() { return common::Fail("crypto: invalid key size"); }
common::Unexpected BadIv() { return common::Fail("crypto: invalid nonce size"); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

class EvpKeystream final : public Keystream {
 public:
  // OpenSSL reads as many key and IV bytes as the cipher dictates, not as many as the spans hold,
  // so both sizes must be checked before this call. The direction matters for CFB, which feeds
  // back ciphertext: its output when encrypting, its input when decrypting.
  static common::Result<KeystreamPtr> Make(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                           std::span<const uint8_t> iv, bool encrypt) {
    auto k = std::make_unique<EvpKeystream>();
    // The context is allocated by the member initializer; a failed allocation is caught here,
    // before Xor could use it.
    if (!k->ctx_ ||
        EVP_CipherInit_ex(k->ctx_.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
      return common::Fail("crypto: cipher setup failed");
    }
    return KeystreamPtr(std::move(k));
  }

  common::Result<void> Xor(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    const uint8_t* src = in.data();
    uint8_t* dst = out.data();
    size_t n = in.size();
    while (n > 0) {
      // EVP_CipherUpdate takes an int length, so large buffers go in steps of at most 1073741823
      // bytes; 3 GiB takes three full steps and one of 3 bytes. A step need not end on a block
      // boundary, because OpenSSL keeps the position within the block for these modes.
      const size_t step = std::min<size_t>(n, INT_MAX / 2);
      int len = 0;
      if (EVP_CipherUpdate(ctx_.get(), dst, &len, src, static_cast<int>(step)) != 1) {
        return common::Fail("crypto: cipher failed");
      }
      src += step;
      dst += step;
      n -= step;
    }
    return {};
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_{EVP_CIPHER_CTX_new()};
};

// Returns null for a size that is not an AES key size, which MakeAes reports as a bad key.
const EVP_CIPHER* AesCipher(size_t key_size, bool ctr) {
  switch (key_size) {
    case 16:
      return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cfb128();
    case 24:
      return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cfb128();
    case 32:
      return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cfb128();
    default:
      return nullptr;
  }
}

class Rc4 final : public Keystream {
 public:
  // The key must not be empty, as its size is a divisor below; NewRc4 ensures that.
  explicit Rc4(std::span<const uint8_t> key) {
    for (int i = 0; i < 256; ++i) s_[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
      // The key repeats until 256 steps are done, and the sum wraps modulo 256. With key bytes 1,
      // 2, 3 the first step gives j = 0 + 0 + 1 = 1 and swaps entries 0 and 1; the second gives j
      // = 1 + 0 + 2 = 3.
      j = static_cast<uint8_t>(j + s_[i] + key[i % key.size()]);
      std::swap(s_[i], s_[j]);
    }
  }
  // The permutation is as sensitive as the key: whoever holds it can produce the rest of the
  // keystream.
  ~Rc4() override { Wipe(s_.data(), s_.size()); }

  common::Result<void> Xor(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    // Each input byte is read before its output byte is written, so `in` and `out` may be the same
    // buffer.
    for (size_t k = 0; k < in.size(); ++k) {
      i_ = static_cast<uint8_t>(i_ + 1);
      j_ = static_cast<uint8_t>(j_ + s_[i_]);
      std::swap(s_[i_], s_[j_]);
      out[k] = in[k] ^ s_[static_cast<uint8_t>(s_[i_] + s_[j_])];
    }
    return {};
  }

 private:
  std::array<uint8_t, 256> s_;
  uint8_t i_ = 0, j_ = 0;
};

// The layouts differ in nonce and block counter: 8 bytes with a 64-bit counter, 12 bytes with a
// 32-bit one, and 24 bytes with a 64-bit one.
enum class ChachaLayout { kOriginal, kIetf, kExtended };

// Whole blocks go straight through libsodium at the running counter; a partial block's unused
// keystream is kept for the next call.
class Chacha final : public Keystream {
 public:
  static constexpr size_t kBlock = 64;

  Chacha(ChachaLayout layout, std::span<const uint8_t> key, std::span<const uint8_t> nonce, uint64_t counter)
      : layout_(layout), counter_(counter) {
    // The copies are unbounded, so MakeChacha must have checked the sizes. A nonce shorter than 24
    // bytes fills the front of the array.
    std::copy(key.begin(), key.end(), key_.begin());
    std::copy(nonce.begin(), nonce.end(), nonce_.begin());
  }
  ~Chacha() override {
    Wipe(key_.data(), key_.size());
    Wipe(block_.data(), block_.size());
  }

  common::Result<void> Xor(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    // Exhaustion is permanent: even a shorter request that would still fit is refused afterwards.
    if (failed_) return common::Fail(ErrKeystreamExhausted);
    size_t i = 0;
    const size_t n = in.size();
    const size_t left = kBlock - pos_;
    const size_t rest = n > left ? n - left : 0;
    if (layout_ == ChachaLayout::kIetf) {
      // Counts the new blocks this call needs once the kept keystream is used. With pos_ = 60 and
      // n = 200, 4 bytes are left over, rest is 196, and need is 3 whole blocks plus 1 partial.
      const uint64_t need = rest / kBlock + (rest % kBlock ? 1 : 0);
      // Checked before any output is written. A wrapped 32-bit counter would repeat keystream, so
      // block 2^32 - 1 is the last: at counter 2^32 - 2 with nothing kept, 128 bytes pass and 129
      // fail.
      if (counter_ + need > (uint64_t{1} << 32)) {
        failed_ = true;
        return common::Fail(ErrKeystreamExhausted);
      }
    }
    for (; i < n && pos_ < kBlock; ++i) out[i] = in[i] ^ block_[pos_++];
    // Rounds down to whole blocks: of 196 remaining bytes, 192 go directly through libsodium and 4
    // are left for the tail.
    const size_t whole = (n - i) / kBlock * kBlock;
    if (whole > 0) {
      Apply(in.data() + i, out.data() + i, whole, counter_);
      counter_ += whole / kBlock;
      i += whole;
    }
    // Reached only when the kept block is used up, so it can be overwritten. Encrypting zeros
    // yields the bare keystream; after a 4-byte tail pos_ is 4 and 60 bytes wait for the next
    // call.
    if (i < n) {
      block_.fill(0);
      Apply(block_.data(), block_.data(), kBlock, counter_);
      ++counter_;
      pos_ = 0;
      for (; i < n; ++i) out[i] = in[i] ^ block_[pos_++];
    }
    return {};
  }

 private:
  void Apply(const uint8_t* in, uint8_t* out, size_t n, uint64_t counter) {
    switch (layout_) {
      case ChachaLayout::kOriginal:
        crypto_stream_chacha20_xor_ic(out, in, n, nonce_.data(), counter, key_.data());
        break;
      case ChachaLayout::kIetf:
        // The cast loses nothing, since Xor has already refused any request that needs a block
        // numbered 2^32 or higher.
        crypto_stream_chacha20_ietf_xor_ic(out, in, n, nonce_.data(), static_cast<uint32_t>(counter),
                                           key_.data());
        break;
      case ChachaLayout::kExtended:
        crypto_stream_xchacha20_xor_ic(out, in, n, nonce_.data(), counter, key_.data());
        break;
    }
  }

  ChachaLayout layout_;
  uint64_t counter_;
  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 24> nonce_{};
  std::array<uint8_t, kBlock> block_{};
  // A full position means no keystream is kept, so the first call does not XOR with the still
  // empty block_.
  size_t pos_ = kBlock;
  bool failed_ = false;
};

common::Result<KeystreamPtr> MakeChacha(ChachaLayout layout, size_t nonce_size, std::span<const uint8_t> key,
                                        std::span<const uint8_t> nonce, uint64_t counter = 0) {
  if (key.size() != 32) return BadKey();
  if (nonce.size() != nonce_size) return BadIv();
  // sodium_init may be called repeatedly: it returns 1 when already initialised, so only a
  // negative result is a failure.
  if (sodium_init() < 0) return common::Fail("crypto: libsodium setup failed");
  return KeystreamPtr(std::make_unique<Chacha>(layout, key, nonce, counter));
}

common::Result<KeystreamPtr> MakeAes(bool ctr, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                     bool encrypt) {
  const EVP_CIPHER* cipher = AesCipher(key.size(), ctr);
  if (!cipher) return BadKey();
  if (iv.size() != 16) return BadIv();
  return EvpKeystream::Make(cipher, key, iv, encrypt);
}

}  // namespace

common::Result<KeystreamPtr> NewAesCtr(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  // CTR encrypts and decrypts with the same operation, so the direction is fixed.
  return MakeAes(true, key, iv, true);
}

common::Result<KeystreamPtr> NewAesCfb(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                       bool encrypt) {
  return MakeAes(false, key, iv, encrypt);
}

common::Result<KeystreamPtr> NewRc4(std::span<const uint8_t> key) {
  // The key schedule takes 256 steps, so bytes beyond the 256th would never be used.
  if (key.empty() || key.size() > 256) return BadKey();
  return KeystreamPtr(std::make_unique<Rc4>(key));
}

common::Result<KeystreamPtr> NewChacha20(std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
  return MakeChacha(ChachaLayout::kOriginal, 8, key, nonce);
}

common::Result<KeystreamPtr> NewChacha20Ietf(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                             uint32_t counter) {
  // `counter` numbers the first block: starting at 1 skips the first 64 bytes of keystream.
  return MakeChacha(ChachaLayout::kIetf, 12, key, nonce, counter);
}

common::Result<KeystreamPtr> NewXChacha20(std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
  return MakeChacha(ChachaLayout::kExtended, 24, key, nonce);
}

namespace {

// ECB on exactly one block is the bare AES permutation, with no IV or chaining.
const EVP_CIPHER* AesEcb(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    case 32:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

common::Result<void> AesBlock(std::span<const uint8_t> key, std::span<const uint8_t> in,
                              std::span<uint8_t> out, bool encrypt) {
  const EVP_CIPHER* cipher = AesEcb(key.size());
  if (!cipher) return BadKey();
  if (in.size() != 16 || out.size() != 16) return common::Fail("crypto: invalid block size");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Padding must be off: when decrypting with it on, OpenSSL holds the last block back until the
  // final call, and len would be 0 instead of 16.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), 16) != 1 || len != 16) {
    return common::Fail("crypto: cipher failed");
  }
  return {};
}

}  // namespace

common::Result<void> AesEncryptBlock(std::span<const uint8_t> key, std::span<const uint8_t> in,
                                     std::span<uint8_t> out) {
  return AesBlock(key, in, out, true);
}

common::Result<void> AesDecryptBlock(std::span<const uint8_t> key, std::span<const uint8_t> in,
                                     std::span<uint8_t> out) {
  return AesBlock(key, in, out, false);
}

}  // namespace lib::crypto
