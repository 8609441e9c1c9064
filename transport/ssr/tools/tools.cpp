/*
 * Supplies the random draws, digests, checksums, text encoding and byte packing used to build and
 * check packets. Random numbers all derive from one virtual byte source, so replacing that source
 * changes every draw built on it. The seeded generator is separate: it holds its own two-word
 * state and repeats the same sequence for the same seed. The other helpers keep no state between
 * calls, apart from tables and objects built once on first use.
 */
#include "transport/ssr/tools/tools.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>

#include "lib/crypto/digest.h"

namespace transport::ssr::tools {

namespace {

class SystemSource final : public Rand {
 public:
  void Bytes(std::span<uint8_t> out) override {
    // A system without randomness cannot run these protocols safely.
    if (!lib::crypto::RandomBytes(out)) std::abort();
  }
};

// N must equal the digest size of `md`, because OpenSSL writes the whole digest into `out`. An
// empty span may hold a null pointer, so kEmpty stands in as a valid address with length 0.
template <size_t N>
std::array<uint8_t, N> Hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned len = 0;
  static const uint8_t kEmpty = 0;
  HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len);
  return out;
}

}  // namespace

uint64_t Rand::Uint64() {
  uint8_t b[8];
  Bytes(b);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(b[i]) << (8 * i);
  return v;
}

uint64_t Rand::Intn(uint64_t n) {
  if (n <= 1) return 0;
  // `limit` is a multiple of n, so every remainder is equally likely below it; draws at or above
  // it are repeated. For n = 10 the remainder is 5, and the top six 64-bit values are rejected.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    const uint64_t v = Uint64();
    if (v < limit) return v % n;
  }
}

double Rand::Float64() { return double(Uint64() >> 11) / double(uint64_t{1} << 53); }

RandPtr SystemRand() {
  static const RandPtr r = std::make_shared<SystemSource>();
  return r;
}

// The reference outlives the temporary pointer because SystemRand keeps a static copy; a caller's
// own source must stay alive while the reference is used.
Rand& Or(const RandPtr& r) { return r ? *r : *SystemRand(); }

std::array<uint8_t, kMd5Size> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return Hmac<kMd5Size>(EVP_md5(), key, data);
}
std::array<uint8_t, kSha1Size> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return Hmac<kSha1Size>(EVP_sha1(), key, data);
}
std::array<uint8_t, kMd5Size> MD5Sum(std::span<const uint8_t> data) { return lib::crypto::Md5(data); }
std::array<uint8_t, kSha1Size> SHA1Sum(std::span<const uint8_t> data) {
  std::array<uint8_t, kSha1Size> out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr);
  return out;
}

uint32_t Crc32(std::span<const uint8_t> data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t Adler32(std::span<const uint8_t> data) {
  constexpr uint32_t kMod = 65521;
  uint32_t a = 1, b = 0;
  for (uint8_t x : data) {
    // Reducing at every byte keeps both sums below 65521, so they cannot overflow and each fits
    // its 16-bit half. The single byte 0x61 gives a = b = 98, hence 0x00620062.
    a = (a + x) % kMod;
    b = (b + a) % kMod;
  }
  return (b << 16) | a;
}

std::string Base64(std::span<const uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(v >> (6 * k)) & 63]);
  }
  // One or two bytes remain, padded with zero bits to whole sextets. The single byte 0x4D yields
  // indexes 19 and 16, so "TQ==".
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void AppendRandBytes(std::vector<uint8_t>& buf, size_t n, Rand& rand) {
  const size_t at = buf.size();
  buf.resize(at + n);
  // The span is taken after the resize, which may move the storage.
  rand.Bytes(std::span(buf).subspan(at));
}

void PutLE16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void PutLE32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutBE16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

uint64_t XorShift128Plus::Next() {
  uint64_t x = s[0];
  const uint64_t y = s[1];
  s[0] = y;
  x ^= x << 23;
  s[1] = x ^ y ^ (x >> 17) ^ (y >> 26);
  return s[1] + y;
}

void XorShift128Plus::InitFromBin(std::span<const uint8_t> seed) {
  uint8_t b[16] = {};
  std::memcpy(b, seed.data(), std::min<size_t>(seed.size(), 16));
  s[0] = s[1] = 0;
  for (int i = 0; i < 8; ++i) {
    s[0] |= uint64_t(b[i]) << (8 * i);
    s[1] |= uint64_t(b[8 + i]) << (8 * i);
  }
}

void XorShift128Plus::InitFromBinAndLength(std::span<const uint8_t> seed, uint16_t length) {
  uint8_t b[16] = {};
  std::memcpy(b, seed.data(), std::min<size_t>(seed.size(), 16));
  // Must follow the copy, since it overwrites the seed's first two bytes: length 0x0102 stores 02,
  // then 01.
  b[0] = uint8_t(length);
  b[1] = uint8_t(length >> 8);
  InitFromBin(b);
  for (int i = 0; i < 4; ++i) Next();
}

}  // namespace transport::ssr::tools
