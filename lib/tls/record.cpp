/*
 * Frames TLS records and runs them through OpenSSL's AEAD interface in place, with one object per
 * direction. A suite from the table supplies the cipher and key size, New13 or New12 loads the key
 * once, and Seal or Open then sets a fresh nonce for each record. The nonce or the additional data
 * depends on seq_, which moves on only after the cipher succeeds, so both peers must handle
 * records in the same order with none skipped.
 */
#include "lib/tls/record.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "lib/tls/crypto.h"
#include "lib/tls/wire.h"

namespace lib::tls {

const common::Error ErrBadRecordMac = common::Error::Sentinel("tls: bad record MAC");

namespace {

constexpr size_t kTagSize = 16;

// Each cipher name gets its own function and static, so the table below can be constexpr while the
// fetch waits for first use and happens once per name.
template <const char* kName>
const EVP_CIPHER* Cipher() {
  static const EVP_CIPHER* c = [] {
    EVP_CIPHER* f = EVP_CIPHER_fetch(nullptr, kName, nullptr);
    if (!f) std::abort();
    return f;  // kept for the life of the process
  }();
  return c;
}
constexpr char kAes128Gcm[] = "AES-128-GCM";
constexpr char kAes256Gcm[] = "AES-256-GCM";
constexpr char kChacha[] = "ChaCha20-Poly1305";

constexpr std::array<Suite, 9> kSuites{{
    {suite::kAes128GcmSha256, &Cipher<kAes128Gcm>, 16, &Sha256, true, false},
    {suite::kAes256GcmSha384, &Cipher<kAes256Gcm>, 32, &Sha384, true, false},
    {suite::kChacha20Poly1305Sha256, &Cipher<kChacha>, 32, &Sha256, true, true},
    {suite::kEcdheEcdsaAes128GcmSha256, &Cipher<kAes128Gcm>, 16, &Sha256, false, false},
    {suite::kEcdheRsaAes128GcmSha256, &Cipher<kAes128Gcm>, 16, &Sha256, false, false},
    {suite::kEcdheEcdsaAes256GcmSha384, &Cipher<kAes256Gcm>, 32, &Sha384, false, false},
    {suite::kEcdheRsaAes256GcmSha384, &Cipher<kAes256Gcm>, 32, &Sha384, false, false},
    {suite::kEcdheEcdsaChacha20Poly1305, &Cipher<kChacha>, 32, &Sha256, false, true},
    {suite::kEcdheRsaChacha20Poly1305, &Cipher<kChacha>, 32, &Sha256, false, true},
}};

}  // namespace

const Suite* FindSuite(uint16_t id) {
  for (const Suite& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Reads h[0] to h[4] unchecked, so the caller must pass at least 5 bytes. The fields are
// big-endian: 01 2c in h[3] and h[4] gives a length of 256 + 44 = 300.
common::Result<RecordHeader> ParseRecordHeader(std::span<const uint8_t> h, size_t max_length) {
  RecordHeader r{static_cast<ContentType>(h[0]), static_cast<uint16_t>(h[1] << 8 | h[2]),
                 static_cast<uint16_t>(h[3] << 8 | h[4])};
  switch (r.type) {
    case ContentType::kChangeCipherSpec:
    case ContentType::kAlert:
    case ContentType::kHandshake:
    case ContentType::kApplicationData:
      break;
    default:
      return common::Fail("tls: unknown record type");
  }
  // Only the major byte is compared, so 0x0301 passes as well as 0x0303.
  if ((r.version >> 8) != 3) return common::Fail("tls: bad record version");
  if (r.length > max_length) return common::Fail("tls: oversized record received");
  return r;
}

void AppendPlainRecord(std::vector<uint8_t>& out, ContentType type, std::span<const uint8_t> data,
                       uint16_t version) {
  Writer w(out);
  w.U8(static_cast<uint8_t>(type));
  w.U16(version);
  w.Vec16(data);
}

RecordProtection::~RecordProtection() { EVP_CIPHER_CTX_free(ctx_); }

common::Result<std::unique_ptr<RecordProtection>> RecordProtection::New13(const Suite& suite,
                                                                          std::span<const uint8_t> secret,
                                                                          bool encrypt) {
  const EVP_MD* md = suite.md();
  const Bytes key = HkdfExpandLabel(md, secret, "key", {}, suite.key_size);
  const Bytes iv = HkdfExpandLabel(md, secret, "iv", {}, 12);
  // New12 does the checks and the cipher setup; the flags are set afterwards, before any record
  // can use them.
  auto p = New12(suite, key, iv, encrypt);
  if (p) {
    (*p)->tls13_ = true;
    (*p)->explicit_nonce_ = false;
  }
  return p;
}

common::Result<std::unique_ptr<RecordProtection>> RecordProtection::New12(const Suite& suite,
                                                                          std::span<const uint8_t> key,
                                                                          std::span<const uint8_t> iv,
                                                                          bool encrypt) {
  std::unique_ptr<RecordProtection> p(new RecordProtection);
  p->tls13_ = false;
  // Only AES-GCM under TLS 1.2 carries 8 nonce bytes in the record; this flag changes both the
  // nonce layout and the record size.
  p->explicit_nonce_ = !suite.tls13 && !suite.chacha;
  p->iv_size_ = iv.size();
  // The size checks must precede the copy into the 12-byte iv_ and the key setup, which reads as
  // many key bytes as the cipher needs.
  if (iv.size() > 12 || key.size() != suite.key_size) return common::Fail("tls: bad key material");
  std::memcpy(p->iv_, iv.data(), iv.size());
  p->ctx_ = EVP_CIPHER_CTX_new();
  // The key is loaded here without a nonce. Later init calls pass a null cipher and key, which
  // keeps this key and replaces only the nonce.
  if (!p->ctx_ ||
      EVP_CipherInit_ex(p->ctx_, suite.cipher(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    return common::Fail("tls: cipher setup failed");
  }
  return p;
}

// The explicit form is the 4-byte salt followed by the big-endian sequence number. Otherwise the
// number is XORed into the last 8 IV bytes: seq_ 258 (0x0102) changes out[10] by 1 and out[11] by
// 2. A nonce must not repeat under one key.
void RecordProtection::Nonce(uint8_t out[12]) const {
  if (explicit_nonce_) {
    std::memcpy(out, iv_, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    return;
  }
  std::memcpy(out, iv_, 12);
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(seq_ >> (56 - 8 * i));
}

common::Result<void> RecordProtection::Seal(ContentType type, std::span<const uint8_t> data, size_t padding,
                                            std::vector<uint8_t>& out) {
  if (data.size() > kMaxPlaintext) return common::Fail("tls: record too large");
  uint8_t nonce[12];
  Nonce(nonce);
  // Five data bytes with 10 of padding give inner 16 and body 32 in TLS 1.3. In TLS 1.2 GCM the
  // padding is ignored, so inner is 5 and body is 5 + 16 + 8 = 29.
  const size_t inner = tls13_ ? data.size() + 1 + padding : data.size();
  const size_t body = inner + kTagSize + (explicit_nonce_ ? 8 : 0);
  const size_t at = out.size();
  out.resize(at + kRecordHeaderSize + body);
  // Taken after the resize, which may move the buffer.
  uint8_t* h = out.data() + at;
  h[0] = static_cast<uint8_t>(tls13_ ? ContentType::kApplicationData : type);
  h[1] = 3;
  h[2] = 3;
  h[3] = static_cast<uint8_t>(body >> 8);
  h[4] = static_cast<uint8_t>(body);
  uint8_t* p = h + kRecordHeaderSize;
  uint8_t aad12[13];
  // TLS 1.3 authenticates the header itself, so its length bytes must be final before encryption
  // starts. TLS 1.2 authenticates the sequence number, type, version and plaintext length instead.
  std::span<const uint8_t> aad(h, kRecordHeaderSize);
  if (!tls13_) {
    for (int i = 0; i < 8; ++i) aad12[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    aad12[8] = static_cast<uint8_t>(type);
    aad12[9] = 3;
    aad12[10] = 3;
    aad12[11] = static_cast<uint8_t>(data.size() >> 8);
    aad12[12] = static_cast<uint8_t>(data.size());
    aad = aad12;
    if (explicit_nonce_) {
      std::memcpy(p, nonce + 4, 8);
      p += 8;
    }
  }
  std::memmove(p, data.data(), data.size());
  if (tls13_) {
    p[data.size()] = static_cast<uint8_t>(type);
    std::memset(p + data.size() + 1, 0, padding);
  }
  int n = 0;
  // The additional data goes in before the plaintext, and the tag can be read only after the final
  // call.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_CipherUpdate(ctx_, p, &n, p, static_cast<int>(inner)) != 1 ||
      EVP_CipherFinal_ex(ctx_, p + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, p + inner) != 1) {
    return common::Fail("tls: encryption failed");
  }
  ++seq_;
  return {};
}

common::Result<std::pair<ContentType, std::span<uint8_t>>> RecordProtection::Open(
    std::span<const uint8_t> header, std::span<uint8_t> body) {
  const size_t overhead = kTagSize + (explicit_nonce_ ? 8 : 0);
  // The least body is 17 bytes in TLS 1.3 (tag and content type) and 24 in TLS 1.2 GCM. This also
  // keeps the subtraction for clen from wrapping.
  if (body.size() < overhead + (tls13_ ? 1 : 0)) return common::Fail(ErrBadRecordMac);
  if (tls13_ && static_cast<ContentType>(header[0]) != ContentType::kApplicationData) {
    return common::Fail("tls: unexpected plaintext record");
  }
  uint8_t nonce[12];
  Nonce(nonce);
  uint8_t* p = body.data();
  if (explicit_nonce_) {
    // The peer chooses its explicit nonce, so it is read from the record. The sequence number is
    // still checked through the additional data.
    std::memcpy(nonce + 4, p, 8);
    p += 8;
  }
  const size_t clen = body.size() - overhead;
  uint8_t aad12[13];
  std::span<const uint8_t> aad = header;
  if (!tls13_) {
    for (int i = 0; i < 8; ++i) aad12[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    aad12[8] = header[0];
    aad12[9] = header[1];
    aad12[10] = header[2];
    aad12[11] = static_cast<uint8_t>(clen >> 8);
    aad12[12] = static_cast<uint8_t>(clen);
    aad = aad12;
  }
  int n = 0;
  // Decryption overwrites body before the tag is verified, so nothing in it may be used unless the
  // final call succeeds.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, p + clen) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_CipherUpdate(ctx_, p, &n, p, static_cast<int>(clen)) != 1 ||
      EVP_CipherFinal_ex(ctx_, p + n, &n) != 1) {
    return common::Fail(ErrBadRecordMac);
  }
  ++seq_;
  if (!tls13_) {
    if (clen > kMaxPlaintext) return common::Fail("tls: oversized record received");
    return std::pair{static_cast<ContentType>(header[0]), std::span<uint8_t>(p, clen)};
  }
  // The content type is the last nonzero byte. For 68 69 17 00 00, end drops from 5 to 3, the type
  // is 0x17 and the plaintext is the first 2 bytes.
  size_t end = clen;
  while (end > 0 && p[end - 1] == 0) --end;
  if (end == 0) return common::Fail("tls: record without content type");
  const auto type = static_cast<ContentType>(p[end - 1]);
  if (end - 1 > kMaxPlaintext) return common::Fail("tls: oversized record received");
  return std::pair{type, std::span<uint8_t>(p, end - 1)};
}

}  // namespace lib::tls
