/*
 * Builds the encrypted VMess request header and opens the response header, in an AEAD form and a
 * legacy form based on MD5 and CFB, with the key derivation they need. CmdKey and AlterIDs turn a
 * user id into keys; EncodeInstruction lays out the plain request, which SealAeadHeader or
 * SealLegacyHeader then encrypts. For the reply, ResponseKeys hashes the request's body key and
 * IV, OpenResponseLength tells how much to read and OpenResponseHeader checks it. No state is kept
 * between calls, so the caller must hold on to the Request until the reply is checked.
 */
#include "transport/vmess/vmess_header.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cstring>

#include "common/utils/uuid.h"
#include "lib/crypto/library_aead.h"

namespace transport::vmess {

using common::Result;

const common::Error ErrBadResponse = common::Error::Sentinel("vmess: bad response header");
const common::Error ErrHostTooLong = common::Error::Sentinel("vmess: destination host longer than 255 bytes");

namespace {

// These strings are hashed into keys, so changing one byte would give keys the peer does not
// derive.
constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterIDSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
constexpr std::string_view kKdfRoot = "VMess AEAD KDF";

// Hashes the parts as if joined and keeps the first N bytes, so N must not exceed the digest's
// length; Digest<16> over SHA-256 drops the second half.
template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  std::array<uint8_t, N> r{};
  std::memcpy(r.data(), out, N);
  return r;
}

Key16 Md5(std::initializer_list<std::span<const uint8_t>> parts) { return Digest<16>(EVP_md5(), parts); }

// HMAC over the hash of the level below (level 0 is SHA-256); each level is keyed by one label.
std::array<uint8_t, 32> NestedHash(const std::vector<std::span<const uint8_t>>& keys, size_t level,
                                   std::span<const uint8_t> msg) {
  // The recursion ends here. Each level runs the one below twice, so the root plus three labels
  // costs 16 SHA-256 runs, and more when a key is longer than 64 bytes.
  if (level == 0) return Digest<32>(EVP_sha256(), {msg});
  std::span<const uint8_t> key = keys[level - 1];
  std::array<uint8_t, 64> block{};
  // Declared outside the if because key may point into it until the copy below.
  std::array<uint8_t, 32> hashed_key;
  if (key.size() > block.size()) {
    hashed_key = NestedHash(keys, level - 1, key);
    key = hashed_key;
  }
  // A key shorter than 64 bytes is padded by the zeros already in block, as HMAC requires.
  std::copy(key.begin(), key.end(), block.begin());
  std::vector<uint8_t> inner(64 + msg.size());
  for (size_t i = 0; i < 64; ++i) inner[i] = block[i] ^ 0x36;
  std::copy(msg.begin(), msg.end(), inner.begin() + 64);
  const auto inner_sum = NestedHash(keys, level - 1, inner);
  std::vector<uint8_t> outer(64 + 32);
  for (size_t i = 0; i < 64; ++i) outer[i] = block[i] ^ 0x5c;
  std::copy(inner_sum.begin(), inner_sum.end(), outer.begin() + 64);
  return NestedHash(keys, level - 1, outer);
}

// The reflected CRC-32, bit by bit. Subtracting the low bit from zero gives a mask of all ones or
// all zeros, which applies the polynomial without a branch. Empty input returns 0.
uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t crc = 0xffffffffu;
  for (uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Big-endian: 258 becomes six zero bytes, then 1 and 2.
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Returns the ciphertext followed by the 16-byte tag. Only the first 12 nonce bytes are used, so
// callers can pass the 32-byte Kdf result whole.
std::vector<uint8_t> GcmSeal(const Key16& key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                             std::span<const uint8_t> plain) {
  auto aead = lib::crypto::NewAesGcm(key);
  std::vector<uint8_t> out(plain.size() + 16);
  (void)(*aead)->Seal(nonce.first(12), aad, plain, out);
  return out;
}

Result<std::vector<uint8_t>> GcmOpen(const Key16& key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> sealed) {
  // Must come before the subtraction below, which would wrap around for input shorter than the
  // tag.
  if (sealed.size() < 16) return common::Fail(ErrBadResponse);
  auto aead = lib::crypto::NewAesGcm(key);
  std::vector<uint8_t> out(sealed.size() - 16);
  auto r = (*aead)->Open(nonce.first(12), {}, sealed, out);
  if (!r) return common::Fail(ErrBadResponse);
  return out;
}

}  // namespace

Result<Security> ParseSecurity(std::string_view name) {
  if (name == "auto" || name == "aes-128-gcm") return Security::kAes128Gcm;
  if (name == "chacha20-poly1305") return Security::kChacha20Poly1305;
  if (name == "aes-128-cfb") return Security::kAes128Cfb;
  if (name == "none") return Security::kNone;
  if (name == "zero") return Security::kZero;
  return common::Fail(common::Errorf("unknown security type: {}", name));
}

ID NewID(std::string_view text) { return common::utils::UUIDMap(text).bytes; }

Key16 CmdKey(const ID& id) { return Md5({id, Label(kCmdKeySalt)}); }

// A chain: each id is the MD5 of the one before it plus the salt, so the order matters. The
// starting id is not in the list, and n = 0 returns an empty one.
std::vector<ID> AlterIDs(const ID& id, int n) {
  std::vector<ID> out;
  ID prev = id;
  for (int i = 0; i < n; ++i) {
    ID next = Md5({prev, Label(kAlterIDSalt)});
    while (next == prev) next = Md5({next, Label(kAlterIDSalt)});
    out.push_back(next);
    prev = next;
  }
  return out;
}

// Here `key` is the message being hashed, while the labels act as the HMAC keys: the root at level
// 1, the last path entry at the outermost level. Reordering the path changes the result.
std::array<uint8_t, 32> Kdf(std::span<const uint8_t> key, KdfPath path) {
  std::vector<std::span<const uint8_t>> keys{Label(kKdfRoot)};
  keys.insert(keys.end(), path.begin(), path.end());
  return NestedHash(keys, keys.size(), key);
}

Key16 Kdf16(std::span<const uint8_t> key, KdfPath path) {
  const auto full = Kdf(key, path);
  Key16 r;
  std::memcpy(r.data(), full.data(), 16);
  return r;
}

// FNV-1a: xor first, then multiply, with the product wrapping modulo 2^32. Empty input returns the
// starting value.
uint32_t Fnv1a(std::span<const uint8_t> data) {
  uint32_t h = 0x811c9dc5u;
  for (uint8_t b : data) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

Result<std::vector<uint8_t>> EncodeInstruction(const Request& req, std::span<const uint8_t> padding) {
  const bool mux = req.command == kCommandMux;
  if (!mux && !req.dst.IsValid()) return common::Fail("vmess: empty destination");
  // The host length is sent in one byte.
  if (!mux && req.dst.IsFqdn() && req.dst.fqdn.size() > 255) return common::Fail(ErrHostTooLong);
  std::vector<uint8_t> out;
  // 64 covers the fixed fields: 38 bytes up to the command, 3 for port and address type, 16 for an
  // IPv6 address and 4 for the hash make 61.
  out.reserve(64 + req.dst.fqdn.size() + padding.size());
  out.push_back(1);
  out.insert(out.end(), req.body_iv.begin(), req.body_iv.end());
  out.insert(out.end(), req.body_key.begin(), req.body_key.end());
  out.push_back(req.resp_v);
  out.push_back(req.option);
  // Zero goes out as none without chunk stream: the server then relays the raw stream.
  const Security wire = req.security == Security::kZero ? Security::kNone : req.security;
  // Padding length in the high four bits, security in the low four: a length of 5 with a security
  // value of 3 gives 0x53. Padding over 15 bytes would lose its upper bits.
  out.push_back(static_cast<uint8_t>(padding.size() << 4 | static_cast<uint8_t>(wire)));
  out.push_back(0);
  out.push_back(req.command);
  if (mux) {
    // No port and no address.
  } else if (req.dst.IsFqdn()) {
    // High byte first: port 443 goes out as 0x01 0xbb.
    out.push_back(static_cast<uint8_t>(req.dst.port >> 8));
    out.push_back(static_cast<uint8_t>(req.dst.port));
    out.push_back(0x02);
    out.push_back(static_cast<uint8_t>(req.dst.fqdn.size()));
    out.insert(out.end(), req.dst.fqdn.begin(), req.dst.fqdn.end());
  } else {
    out.push_back(static_cast<uint8_t>(req.dst.port >> 8));
    out.push_back(static_cast<uint8_t>(req.dst.port));
    // An IPv4-mapped IPv6 address is unwrapped first, so it goes out as type 1 with four bytes.
    const common::IP ip = req.dst.addr.Unmap();
    const std::string_view b = ip.Bytes();
    out.push_back(ip.Is4() ? 0x01 : 0x03);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.insert(out.end(), padding.begin(), padding.end());
  // The hash covers everything before it, padding included, so it is taken after the last insert
  // and before its own bytes are added.
  const uint32_t f = Fnv1a(out);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(f >> s));
  return out;
}

std::vector<uint8_t> SealAeadHeader(const Key16& cmd_key, uint64_t unix_seconds,
                                    std::span<const uint8_t> instruction, const RandFn& rand) {
  // One AES block: the time in bytes 0 to 7, random bytes in 8 to 11, and in 12 to 15 the CRC of
  // the first twelve, so the random part has to be filled before the CRC.
  std::array<uint8_t, 16> auth_id{};
  PutU64(auth_id.data(), unix_seconds);
  rand(std::span(auth_id).subspan(8, 4));
  const uint32_t crc = Crc32(std::span(auth_id).first(12));
  for (int i = 0; i < 4; ++i) auth_id[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  const Key16 id_key = Kdf16(cmd_key, {Label("AES Auth ID Encryption")});
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, id_key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0;
  // Encrypts in place. From here on auth_id is the ciphertext that goes on the wire, and the
  // derivations and seals below depend on that form; they cannot move above this call.
  EVP_EncryptUpdate(ctx, auth_id.data(), &len, auth_id.data(), 16);
  EVP_CIPHER_CTX_free(ctx);

  // Sent in the open between the two sealed parts, since the receiver needs it to derive the same
  // keys.
  std::array<uint8_t, 8> nonce{};
  rand(nonce);
  const std::array<uint8_t, 2> length{static_cast<uint8_t>(instruction.size() >> 8),
                                      static_cast<uint8_t>(instruction.size())};
  // Length and instruction have labels of their own, so they never share a key and nonce
  // derivation.
  const auto len_key = Kdf16(cmd_key, {Label("VMess Header AEAD Key_Length"), auth_id, nonce});
  const auto len_nonce = Kdf(cmd_key, {Label("VMess Header AEAD Nonce_Length"), auth_id, nonce});
  const auto sealed_len = GcmSeal(len_key, len_nonce, auth_id, length);
  const auto hdr_key = Kdf16(cmd_key, {Label("VMess Header AEAD Key"), auth_id, nonce});
  const auto hdr_nonce = Kdf(cmd_key, {Label("VMess Header AEAD Nonce"), auth_id, nonce});
  const auto sealed_hdr = GcmSeal(hdr_key, hdr_nonce, auth_id, instruction);

  // Order on the wire: 16 bytes of id, 18 of sealed length, 8 of nonce, then the instruction with
  // its tag. A 61-byte instruction makes 119 bytes.
  std::vector<uint8_t> out(auth_id.begin(), auth_id.end());
  out.insert(out.end(), sealed_len.begin(), sealed_len.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed_hdr.begin(), sealed_hdr.end());
  return out;
}

std::vector<uint8_t> SealLegacyHeader(const ID& id, const Key16& cmd_key, uint64_t unix_seconds,
                                      std::span<const uint8_t> instruction) {
  std::array<uint8_t, 8> ts{};
  PutU64(ts.data(), unix_seconds);
  // The first 16 bytes take the HMAC-MD5 of the time; the ciphertext follows at the same length as
  // the instruction, because CFB needs no padding.
  std::vector<uint8_t> out(16 + instruction.size());
  unsigned int mac_len = 0;
  HMAC(EVP_md5(), id.data(), static_cast<int>(id.size()), ts.data(), ts.size(), out.data(), &mac_len);
  // Only the MAC of the time is sent, so the receiver must arrive at the same second to derive
  // this IV.
  const Key16 iv = Md5({ts, ts, ts, ts});
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, cmd_key.data(), iv.data());
  int len = 0;
  EVP_EncryptUpdate(ctx, out.data() + 16, &len, instruction.data(), static_cast<int>(instruction.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The server can compute these from the request it decrypted, so the reply carries no key. `aead`
// must match the form of the request header, as the two hashes give different keys.
BodyKeys ResponseKeys(const Request& req, bool aead) {
  BodyKeys k;
  if (aead) {
    const auto key = Digest<16>(EVP_sha256(), {req.body_key});
    const auto iv = Digest<16>(EVP_sha256(), {req.body_iv});
    k.key = key;
    k.iv = iv;
  } else {
    k.key = Md5({req.body_key});
    k.iv = Md5({req.body_iv});
  }
  return k;
}

// The result is the plaintext size; the caller has to add 16 for the tag when reading the header.
Result<size_t> OpenResponseLength(const BodyKeys& resp, std::span<const uint8_t> sealed) {
  const auto key = Kdf16(resp.key, {Label("AEAD Resp Header Len Key")});
  const auto nonce = Kdf(resp.iv, {Label("AEAD Resp Header Len IV")});
  auto plain = GcmOpen(key, nonce, sealed);
  if (!plain || plain->size() != 2) return common::Fail(ErrBadResponse);
  return static_cast<size_t>((*plain)[0] << 8 | (*plain)[1]);
}

Result<void> OpenResponseHeader(const BodyKeys& resp, std::span<const uint8_t> sealed, uint8_t resp_v) {
  const auto key = Kdf16(resp.key, {Label("AEAD Resp Header Key")});
  const auto nonce = Kdf(resp.iv, {Label("AEAD Resp Header IV")});
  auto plain = GcmOpen(key, nonce, sealed);
  if (!plain || plain->size() < 4) return common::Fail(ErrBadResponse);
  auto m = CheckResponseHead(std::span<const uint8_t, 4>(plain->data(), 4), resp_v);
  // The command's declared length has to fit: with 6 bytes of plaintext and a length of 3, 4 + 3
  // exceeds 6 and the reply is refused.
  if (!m || 4 + *m > plain->size()) return common::Fail(ErrBadResponse);
  return {};
}

// Shared by both response forms. Returns how many command bytes follow the head, 0 to 255; bytes 1
// and 2 are not examined.
Result<size_t> CheckResponseHead(std::span<const uint8_t, 4> head, uint8_t resp_v) {
  if (head[0] != resp_v) return common::Fail(ErrBadResponse);
  return static_cast<size_t>(head[3]);
}

}  // namespace transport::vmess
