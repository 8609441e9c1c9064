/*
 * Cuts a byte stream into length-prefixed chunks and opens them again, under AES-GCM,
 * ChaCha20-Poly1305, AES-CFB with a checksum, or no cipher. BodyWriter::SealChunk is mirrored by
 * BodyReader's ChunkSize and Open. Both sides draw masks and padding lengths from a SHAKE128
 * stream seeded with the IV and count AEAD chunks for the nonces, so they must take the same steps
 * in the same order. For each chunk ChunkSize comes first, as it sets the padding that Open cuts
 * off. With kZero the writer passes data through unframed.
 */
#include "transport/vmess/vmess_body.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "lib/crypto/library_aead.h"

namespace transport::vmess {

using common::Result;

const common::Error ErrBadChunk = common::Error::Sentinel("vmess: bad chunk");

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Indexed like the state, by x + 5 * y: the lane at x = 2, y = 0 rotates by 62.
constexpr int kRotations[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Shifting a 64-bit value by 64 is undefined, so n = 0, which lane 0 uses, returns early.
uint64_t Rotl(uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

// Bytes absorbed or squeezed per permutation: 21 of the 25 lanes. The remaining 32 bytes of state
// are never output directly.
constexpr size_t kRate = 168;

Key16 Md5Of(std::span<const uint8_t> data) {
  Key16 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// The counter in big-endian order, then bytes 2 to 11 of the IV: chunk 258 starts with 0x01 0x02.
std::array<uint8_t, 12> ChunkNonce(uint16_t count, const Key16& iv) {
  std::array<uint8_t, 12> n{};
  n[0] = static_cast<uint8_t>(count >> 8);
  n[1] = static_cast<uint8_t>(count);
  std::memcpy(n.data() + 2, iv.data() + 2, 10);
  return n;
}

// ChaCha20-Poly1305 needs 32 key bytes and the body key has 16, so the key is its MD5 followed by
// the MD5 of that digest. Anything but kAes128Gcm ends up there, hence the IsAead test in both
// Make functions.
Result<lib::crypto::AeadPtr> MakeAead(Security security, const Key16& body_key) {
  if (security == Security::kAes128Gcm) return lib::crypto::NewAesGcm(body_key);
  std::array<uint8_t, 32> key{};
  const Key16 a = Md5Of(body_key);
  const Key16 b = Md5Of(a);
  std::memcpy(key.data(), a.data(), 16);
  std::memcpy(key.data() + 16, b.data(), 16);
  return lib::crypto::NewChacha20Poly1305(key);
}

bool IsAead(Security s) { return s == Security::kAes128Gcm || s == Security::kChacha20Poly1305; }

// The body AEAD and, with the authenticated length, the AEAD of the length fields.
Result<void> MakeAeads(const BodyParams& p, lib::crypto::AeadPtr& body, lib::crypto::AeadPtr& length) {
  auto aead = MakeAead(p.security, p.key);
  if (!aead) return common::Fail(aead.error());
  body = std::move(*aead);
  if (p.option & kOptAuthenticatedLength) {
    // The length gets a key of its own because a chunk's length and body are sealed under the same
    // nonce.
    auto l = MakeAead(p.security, Kdf16(p.key, {Label("auth_len")}));
    if (!l) return common::Fail(l.error());
    length = std::move(*l);
  }
  return {};
}

}  // namespace

Shake128::Shake128(std::span<const uint8_t> seed) {
  // Absorb with the SHAKE domain bits and pad10*1, then squeeze block by block.
  std::vector<uint8_t> padded(seed.begin(), seed.end());
  padded.push_back(0x1f);
  while (padded.size() % kRate != 0) padded.push_back(0);
  // OR-ed in rather than appended, since both marks can share one byte: a 167-byte seed ends in
  // 0x1f | 0x80 = 0x9f.
  padded.back() |= 0x80;
  for (size_t off = 0; off < padded.size(); off += kRate) {
    for (size_t i = 0; i < kRate / 8; ++i) {
      uint64_t lane = 0;
      // Lanes are little-endian: byte 7 goes in first and ends up on top.
      for (int b = 7; b >= 0; --b) lane = lane << 8 | padded[off + 8 * i + static_cast<size_t>(b)];
      state_[i] ^= lane;
    }
    Permute();
  }
  for (size_t i = 0; i < kRate; ++i) block_[i] = static_cast<uint8_t>(state_[i / 8] >> (8 * (i % 8)));
  pos_ = 0;
}

// Runs the 24 rounds of Keccak-f[1600] in place. Each round mixes column parities into the lanes,
// rotates and moves them into `b`, combines them along rows and adds a round constant. `b` has to
// be separate, since the row step needs its neighbours' old values.
void Shake128::Permute() {
  auto& a = state_;
  for (uint64_t rc : kRoundConstants) {
    uint64_t c[5], d[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];
    std::array<uint64_t, 25> b{};
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y)
        b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotl(a[x + 5 * y], kRotations[x + 5 * y]);
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y)
        a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    a[0] ^= rc;
  }
}

// The position survives between calls, so two 2-byte reads equal one 4-byte read. A new block is
// made only when another byte is wanted.
void Shake128::Read(std::span<uint8_t> out) {
  for (auto& o : out) {
    if (pos_ == kRate) {
      Permute();
      for (size_t i = 0; i < kRate; ++i) block_[i] = static_cast<uint8_t>(state_[i / 8] >> (8 * (i % 8)));
      pos_ = 0;
    }
    o = block_[pos_++];
  }
}

uint16_t Shake128::NextUint16() {
  uint8_t b[2];
  Read(b);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

Cfb::Cfb(const Key16& key, const Key16& iv, bool encrypt) {
  auto* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  ctx_ = ctx;
}

Cfb::~Cfb() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Works in place and continues the stream of the previous call. This lets the reader decrypt the
// length and the rest in two calls although the writer encrypted them in one.
void Cfb::Apply(std::span<uint8_t> data) {
  int len = 0;
  EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), data.data(), &len, data.data(),
                   static_cast<int>(data.size()));
}

Result<std::unique_ptr<BodyWriter>> BodyWriter::Make(const BodyParams& p, RandFn rand,
                                                     std::unique_ptr<Cfb> cfb) {
  std::unique_ptr<BodyWriter> w(new BodyWriter());
  w->p_ = p;
  w->rand_ = std::move(rand);
  if (IsAead(p.security)) {
    auto made = MakeAeads(p, w->aead_, w->length_aead_);
    if (!made) return common::Fail(made.error());
  } else if (p.security == Security::kAes128Cfb) {
    // A Cfb passed in is used in whatever state it has; otherwise the stream starts from the body
    // key and IV.
    w->cfb_ = cfb ? std::move(cfb) : std::make_unique<Cfb>(p.key, p.iv, true);
  }
  if (p.option & kOptChunkMasking) w->mask_ = std::make_unique<Shake128>(p.iv);
  return w;
}

void BodyWriter::SealChunk(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  size_t padding = 0;
  // This draw must precede the one for the length mask, as in ChunkSize, or the two sides would
  // disagree on both values. A draw of 200 gives 200 % 64 = 8 bytes.
  if (mask_ && (p_.option & kOptGlobalPadding) && aead_) padding = mask_->NextUint16() % 64;
  const size_t start = out.size();
  size_t body = data.size();
  if (aead_) body += aead_->TagSize();
  if (cfb_) body += 4;
  // Counts all that follows the length field: 100 data bytes, a 16-byte tag and 8 bytes of padding
  // give 124.
  uint16_t length = static_cast<uint16_t>(body + padding);
  const size_t head = length_aead_ ? kSealedLengthSize : 2;
  out.resize(start + head + body + padding);
  uint8_t* p = out.data() + start;
  if (length_aead_) {
    const std::array<uint8_t, 2> plain{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    // Uses the counter without advancing it; sealing the body below does that, once per chunk.
    const auto nonce = ChunkNonce(count_, p_.iv);
    (void)length_aead_->Seal(nonce, {}, plain, std::span(p, kSealedLengthSize));
  } else {
    if (mask_) length ^= mask_->NextUint16();
    p[0] = static_cast<uint8_t>(length >> 8);
    p[1] = static_cast<uint8_t>(length);
  }
  // Moves `p` past the extra bytes of a sealed length, so that the body starts at p + 2 in both
  // layouts.
  p += head - 2;
  if (aead_) {
    const auto nonce = ChunkNonce(count_++, p_.iv);
    (void)aead_->Seal(nonce, {}, data, std::span(p + 2, body));
  } else if (cfb_) {
    const uint32_t f = Fnv1a(data);
    for (int i = 0; i < 4; ++i) p[2 + i] = static_cast<uint8_t>(f >> (24 - 8 * i));
    if (!data.empty()) std::memcpy(p + 6, data.data(), data.size());
    // The length field is encrypted too, together with the checksum and the data.
    cfb_->Apply(std::span(p, 2 + body));
  } else if (!data.empty()) {
    std::memcpy(p + 2, data.data(), data.size());
  }
  if (padding) rand_(std::span(p + 2 + body, padding));
}

void BodyWriter::Seal(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  if (p_.security == Security::kZero) {
    out.insert(out.end(), data.begin(), data.end());
    return;
  }
  // Empty input writes nothing, because a chunk without data is what SealEnd sends as the end
  // mark.
  while (!data.empty()) {
    const auto part = data.first(std::min(data.size(), kMaxChunkData));
    SealChunk(part, out);
    data = data.subspan(part.size());
  }
}

void BodyWriter::SealEnd(std::vector<uint8_t>& out) {
  if (p_.security != Security::kZero) SealChunk({}, out);
}

Result<std::unique_ptr<BodyReader>> BodyReader::Make(const BodyParams& p, std::unique_ptr<Cfb> cfb) {
  std::unique_ptr<BodyReader> r(new BodyReader());
  r->p_ = p;
  r->framed_ = p.security != Security::kZero;
  if (IsAead(p.security)) {
    auto made = MakeAeads(p, r->aead_, r->length_aead_);
    if (!made) return common::Fail(made.error());
  } else if (p.security == Security::kAes128Cfb) {
    r->cfb_ = cfb ? std::move(cfb) : std::make_unique<Cfb>(p.key, p.iv, false);
  }
  if (p.option & kOptChunkMasking) r->mask_ = std::make_unique<Shake128>(p.iv);
  return r;
}

// Call once per chunk and in order, since it advances the mask and CFB streams. The result is the
// number of bytes to pass to Open, padding included.
Result<size_t> BodyReader::ChunkSize(std::span<uint8_t> length) {
  if (length.size() != LengthSize()) return common::Fail(ErrBadChunk);
  padding_ = 0;
  if (mask_ && (p_.option & kOptGlobalPadding) && aead_) padding_ = mask_->NextUint16() % 64;
  uint16_t l = 0;
  if (length_aead_) {
    const auto nonce = ChunkNonce(count_, p_.iv);
    auto n = length_aead_->Open(nonce, {}, length, length);
    if (!n || *n != 2) return common::Fail(ErrBadChunk);
    l = static_cast<uint16_t>(length[0] << 8 | length[1]);
  } else {
    // The writer masks and then encrypts, so decryption comes before unmasking.
    if (cfb_) cfb_->Apply(length);
    l = static_cast<uint16_t>(length[0] << 8 | length[1]);
    if (mask_) l ^= mask_->NextUint16();
  }
  size_t overhead = padding_;
  if (aead_) overhead += aead_->TagSize();
  if (cfb_) overhead += 4;
  // With a 16-byte tag and 8 bytes of padding, 24 is a chunk without data and 23 is refused.
  if (l < overhead) return common::Fail(ErrBadChunk);
  return static_cast<size_t>(l);
}

// Decrypts in place and returns a view into the caller's buffer, which must outlive the result.
// The padding is cut first because it lies outside the sealed part.
Result<std::span<uint8_t>> BodyReader::Open(std::span<uint8_t> chunk) {
  if (chunk.size() < padding_) return common::Fail(ErrBadChunk);
  chunk = chunk.first(chunk.size() - padding_);
  if (aead_) {
    const auto nonce = ChunkNonce(count_++, p_.iv);
    auto n = aead_->Open(nonce, {}, chunk, chunk);
    if (!n) return common::Fail(ErrBadChunk);
    return chunk.first(*n);
  }
  if (cfb_) {
    cfb_->Apply(chunk);
    if (chunk.size() < 4) return common::Fail(ErrBadChunk);
    const uint32_t want = static_cast<uint32_t>(chunk[0]) << 24 | static_cast<uint32_t>(chunk[1]) << 16 |
                          static_cast<uint32_t>(chunk[2]) << 8 | chunk[3];
    if (Fnv1a(chunk.subspan(4)) != want) return common::Fail(ErrBadChunk);
    return chunk.subspan(4);
  }
  return chunk;
}

}  // namespace transport::vmess
