// The plain SHA-1 functions are deprecated in favour of the provider interface; see HmacSha1Key.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "lib/crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>

namespace lib::crypto {

std::array<uint8_t, kMd5Size> Md5(std::span<const uint8_t> data) { return Md5(data, {}); }

std::array<uint8_t, kMd5Size> Md5(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, kMd5Size> out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned len = 0;
  // MD5 is in the default provider; a failure here means the library itself is unusable.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    std::abort();
  }
  return out;
}

namespace {

constexpr size_t kSha1Size = 20;
constexpr size_t kSha1Block = 64;

// HMAC-SHA1 (RFC 2104) under one key: the SHA-1 states after the key's inner and outer pads. The
// plain SHA-1 functions skip the provider dispatch, whose context set-up costs more than hashing the
// few blocks of a subkey (a Shadowsocks server derives two per connection), and each message under
// the key then costs two copies of a small struct.
struct HmacSha1Key {
  SHA_CTX inner, outer;

  explicit HmacSha1Key(std::span<const uint8_t> key) {
    std::array<uint8_t, kSha1Block> pad{};
    if (key.size() > kSha1Block) {
      SHA1(key.data(), key.size(), pad.data());
    } else if (!key.empty()) {
      std::copy(key.begin(), key.end(), pad.begin());
    }
    for (auto& b : pad) b ^= 0x36;
    SHA1_Init(&inner);
    SHA1_Update(&inner, pad.data(), pad.size());
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    SHA1_Init(&outer);
    SHA1_Update(&outer, pad.data(), pad.size());
    OPENSSL_cleanse(pad.data(), pad.size());
  }
  ~HmacSha1Key() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
  HmacSha1Key(const HmacSha1Key&) = delete;
  HmacSha1Key& operator=(const HmacSha1Key&) = delete;

  // The MAC of the joined `parts`.
  void Sum(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) const {
    SHA_CTX c = inner;
    for (auto p : parts) {
      if (!p.empty()) SHA1_Update(&c, p.data(), p.size());
    }
    std::array<uint8_t, kSha1Size> digest;
    SHA1_Final(digest.data(), &c);
    c = outer;
    SHA1_Update(&c, digest.data(), digest.size());
    SHA1_Final(out, &c);
    OPENSSL_cleanse(digest.data(), digest.size());
    OPENSSL_cleanse(&c, sizeof c);
  }
};

}  // namespace

common::Result<std::vector<uint8_t>> HkdfSha1(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                              std::span<const uint8_t> info, size_t length) {
  if (length > 255 * kSha1Size) return common::Fail("crypto: hkdf output too long");
  std::array<uint8_t, kSha1Size> prk, t;
  std::vector<uint8_t> out(length);
  // Extract, then T(i) = HMAC(PRK, T(i-1) | info | i).
  HmacSha1Key(salt).Sum({ikm}, prk.data());
  const HmacSha1Key expand(prk);
  size_t t_size = 0;
  for (size_t done = 0, i = 1; done < length; ++i) {
    const uint8_t counter = static_cast<uint8_t>(i);
    expand.Sum({std::span(t.data(), t_size), info, std::span(&counter, 1)}, t.data());
    t_size = kSha1Size;
    const size_t n = std::min(kSha1Size, length - done);
    std::copy_n(t.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(t.data(), t.size());
  return out;
}

namespace {

// Each call of the library's generator pays a fixed cost (its lock, fork check and re-keying) that
// dwarfs a salt or a nonce, so small requests are served from a block of its output per thread.
// Bytes handed out are wiped from the block at once, and a forked child starts with an empty one.
constexpr size_t kRandomBlockSize = 2048;
constexpr size_t kRandomBufferedMax = 64;

// Plain data, so that no thread sets up anything for it (the fork handler below runs in a child that
// may only exec); bytes never handed out are worth nothing to anyone.
struct RandomBlock {
  std::array<uint8_t, kRandomBlockSize> bytes;
  size_t left;  // the unused bytes at the block's end
  void Forget() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    left = 0;
  }
};

constinit thread_local RandomBlock t_random{};

// Only the forking thread lives on in the child.
[[maybe_unused]] const bool kForgetRandomAtFork = [] {
  ::pthread_atfork(nullptr, nullptr, [] { t_random.Forget(); });
  return true;
}();

}  // namespace

common::Result<void> RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (out.size() > kRandomBufferedMax) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      return common::Fail("crypto: random source failed");
    }
    return {};
  }
  RandomBlock& b = t_random;
  if (b.left < out.size()) {
    if (RAND_bytes(b.bytes.data(), static_cast<int>(b.bytes.size())) != 1) {
      b.Forget();
      return common::Fail("crypto: random source failed");
    }
    b.left = b.bytes.size();
  }
  uint8_t* from = b.bytes.data() + (b.bytes.size() - b.left);
  std::copy_n(from, out.size(), out.data());
  OPENSSL_cleanse(from, out.size());
  b.left -= out.size();
  return {};
}

}  // namespace lib::crypto
