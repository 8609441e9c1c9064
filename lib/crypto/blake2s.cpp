/*
 * Computes BLAKE2s by gathering input into 64-byte blocks and folding each into eight chaining
 * words. Update holds back the newest block, even a full one, because Final must compress it with
 * a different flag. A key is nothing more than a full first block placed in the buffer. Compress
 * reads the byte counter, so callers advance it first. The free functions build the plain hash,
 * the MAC and HMAC on this object.
 */
#include "lib/crypto/blake2s.h"

#include <cassert>
#include <cstring>

#include "lib/crypto/secret.h"

namespace lib::crypto {

namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

Blake2s::Blake2s(size_t out_size, std::span<const uint8_t> key) : out_size_(out_size) {
  assert(out_size >= 1 && out_size <= kBlake2sSize && key.size() <= kBlake2sSize);
  h_ = kIv;
  // Output size, key size and the sequential-mode bytes enter the first word: 32 and 16 give
  // 0x01011020. A shorter output is therefore a different hash, not a prefix.
  h_[0] ^= 0x01010000u ^ (uint32_t(key.size()) << 8) ^ uint32_t(out_size);
  if (!key.empty()) {
    // The buffer starts zeroed, so the key is padded to a whole block. Marking it full makes
    // Update flush it before data, or Final compress it as the last block when there is no data.
    std::memcpy(buf_.data(), key.data(), key.size());
    buf_len_ = kBlake2sBlockSize;
  }
}

Blake2s::~Blake2s() {
  Wipe(h_.data(), sizeof(h_));
  Wipe(buf_.data(), buf_.size());
}

void Blake2s::Compress(bool last) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(buf_.data() + 4 * i);
  uint32_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  // Sets the final block apart; without it the digest would not mark where the message ends.
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = Rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = Rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 7);
  };
  // Ten rounds, each mixing the four columns and then the four diagonals, with the message words
  // in that round's order.
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  Wipe(m, sizeof(m));
  Wipe(v, sizeof(v));
}

void Blake2s::Update(std::span<const uint8_t> data) {
  size_t i = 0;
  while (i < data.size()) {
    // The last block is compressed only in Final, with the final flag.
    if (buf_len_ == kBlake2sBlockSize) {
      t_[0] += kBlake2sBlockSize;
      // A sum below what was added has wrapped: 0xFFFFFFC0 + 64 gives 0, so the high word takes
      // the carry.
      if (t_[0] < kBlake2sBlockSize) ++t_[1];
      Compress(false);
      buf_len_ = 0;
    }
    // Never zero, since a full buffer was emptied above; the loop advances on every pass.
    const size_t n = std::min(kBlake2sBlockSize - buf_len_, data.size() - i);
    std::memcpy(buf_.data() + buf_len_, data.data() + i, n);
    buf_len_ += n;
    i += n;
  }
}

void Blake2s::Final(std::span<uint8_t> out) {
  assert(out.size() >= out_size_);
  // Counts message bytes and not the zero fill: a 3-byte unkeyed message ends with a count of 3.
  t_[0] += uint32_t(buf_len_);
  if (t_[0] < buf_len_) ++t_[1];
  // Clears what an earlier block left behind the tail, which would otherwise enter the hash.
  std::memset(buf_.data() + buf_len_, 0, kBlake2sBlockSize - buf_len_);
  Compress(true);
  uint8_t full[kBlake2sSize];
  for (int i = 0; i < 8; ++i) {
    // Words are written low byte first, all 32 bytes, then cut to the requested size.
    for (int j = 0; j < 4; ++j) full[4 * i + j] = uint8_t(h_[i] >> (8 * j));
  }
  std::memcpy(out.data(), full, out_size_);
  Wipe(full, sizeof(full));
}

std::array<uint8_t, kBlake2sSize> Blake2s256(std::span<const uint8_t> data) { return Blake2s256(data, {}); }

std::array<uint8_t, kBlake2sSize> Blake2s256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Blake2s h;
  h.Update(a);
  // An empty second piece changes nothing, which is how the one-argument form works.
  h.Update(b);
  std::array<uint8_t, kBlake2sSize> out;
  h.Final(out);
  return out;
}

std::array<uint8_t, 16> Blake2sMac128(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Blake2s h(16, key);
  h.Update(data);
  std::array<uint8_t, 16> out;
  h.Final(out);
  return out;
}

std::array<uint8_t, kBlake2sSize> HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  uint8_t k[kBlake2sBlockSize] = {};
  // A key of exactly 64 bytes is used as it is; one of 65 is replaced by its 32-byte digest, and
  // the rest of k stays zero.
  if (key.size() > kBlake2sBlockSize) {
    auto d = Blake2s256(key);
    std::memcpy(k, d.data(), d.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[kBlake2sBlockSize];
  for (size_t i = 0; i < kBlake2sBlockSize; ++i) pad[i] = k[i] ^ 0x36;
  Blake2s inner;
  inner.Update(pad);
  inner.Update(data);
  std::array<uint8_t, kBlake2sSize> ih;
  inner.Final(ih);
  // The inner hash has already absorbed pad, so it can be reused; k has to survive until here.
  for (size_t i = 0; i < kBlake2sBlockSize; ++i) pad[i] = k[i] ^ 0x5c;
  Blake2s outer;
  outer.Update(pad);
  outer.Update(ih);
  std::array<uint8_t, kBlake2sSize> out;
  outer.Final(out);
  Wipe(k, sizeof(k));
  Wipe(pad, sizeof(pad));
  Wipe(ih.data(), ih.size());
  return out;
}

}  // namespace lib::crypto
