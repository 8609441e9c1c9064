/*
 * Turns the first bytes of a VMess connection into a user and a request, and builds the reply
 * header. Identify tries the 16-byte auth as an AEAD auth id first and then looks it up in a table
 * of legacy hashes; its result tells the caller whether to go on with the AEAD openers or with the
 * legacy CFB stream. Both ways lead to DecodeInstruction, which takes its bounds from
 * SizeOfInstruction. Users keeps its list, replay set and legacy table under one mutex. A Match
 * holds an index into that list, so it is good only until the next Set.
 */
#include "transport/vmess/vmess_users.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "common/utils/uuid.h"
#include "lib/crypto/library_aead.h"
#include "ntp/offset.h"
#include "transport/vmess/vmess_body.h"

namespace transport::vmess {

using common::Result;

const common::Error ErrInvalidUser = common::Error::Sentinel("vmess: invalid user");
const common::Error ErrTimeWindow = common::Error::Sentinel("vmess: request time out of window");
const common::Error ErrReplayed = common::Error::Sentinel("vmess: replayed request");
const common::Error ErrBadRequest = common::Error::Sentinel("vmess: bad request header");

namespace {

// Version, body IV and key, response byte, options, padding and security, reserved, command.
constexpr size_t kFixedSize = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1;

// The common reflected CRC-32, as used by zip, computed bit by bit without a table.
uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t crc = 0xffffffffu;
  for (uint8_t b : data) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Big-endian, filled from the last byte back: 0x0102 gives six zero bytes, then 01 02. GetU64
// reads the same order.
std::array<uint8_t, 8> PutU64(uint64_t v) {
  std::array<uint8_t, 8> b{};
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return b;
}

// Hashes the parts as one concatenated message.
Key16 Md5(std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  Key16 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The value depends on the id and the second alone, which is what lets RebuildLegacy list all
// acceptable values beforehand.
Key16 LegacyAuth(const ID& id, uint64_t unix_seconds) {
  const auto ts = PutU64(unix_seconds);
  Key16 out{};
  unsigned int len = 0;
  HMAC(EVP_md5(), id.data(), static_cast<int>(id.size()), ts.data(), ts.size(), out.data(), &len);
  return out;
}

std::vector<uint8_t> GcmSeal(const Key16& key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                             std::span<const uint8_t> plain) {
  auto aead = lib::crypto::NewAesGcm(key);
  // 16 bytes more than the plaintext, for the tag. The nonce is cut to the 12 bytes GCM takes, so
  // callers can pass the longer Kdf output as it is.
  std::vector<uint8_t> out(plain.size() + 16);
  (void)(*aead)->Seal(nonce.first(12), aad, plain, out);
  return out;
}

Result<std::vector<uint8_t>> GcmOpen(const Key16& key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  // Must come before the subtraction below, which would wrap around for input shorter than a tag.
  if (sealed.size() < 16) return common::Fail(ErrBadRequest);
  auto aead = lib::crypto::NewAesGcm(key);
  std::vector<uint8_t> out(sealed.size() - 16);
  if (!(*aead)->Open(nonce.first(12), aad, sealed, out)) return common::Fail(ErrBadRequest);
  return out;
}

}  // namespace

// Made for a stream whose length is not known beforehand: read `need` bytes, ask again, and repeat
// until complete. For example.com with 4 padding bytes the answers are 38, 41, 42 and then 38 + 3
// + 12 + 4 + 4 = 61.
Result<InstructionSize> SizeOfInstruction(std::span<const uint8_t> prefix) {
  if (prefix.size() < kFixedSize) return InstructionSize{kFixedSize, false};
  if (prefix[0] != 1) return common::Fail(ErrBadRequest);
  const size_t padding = prefix[35] >> 4;
  const uint8_t command = prefix[37];
  size_t addr = 0;
  // A mux request has no port or address, so padding and checksum follow the fixed part directly.
  if (command != kCommandMux) {
    if (prefix.size() < kFixedSize + 3) return InstructionSize{kFixedSize + 3, false};
    switch (prefix[kFixedSize + 2]) {
      case 0x01:
        addr = 4;
        break;
      case 0x03:
        addr = 16;
        break;
      case 0x02:
        if (prefix.size() < kFixedSize + 4) return InstructionSize{kFixedSize + 4, false};
        // The length byte itself and the name it announces, 256 bytes at most.
        addr = 1 + size_t{prefix[kFixedSize + 3]};
        break;
      default:
        return common::Fail(ErrBadRequest);
    }
    addr += 3;
  }
  // The last 4 bytes are the checksum. The largest section is 38 + 3 + 256 + 15 + 4 = 316 bytes.
  return InstructionSize{kFixedSize + addr + padding + 4, true};
}

Result<Request> DecodeInstruction(std::span<const uint8_t> section) {
  auto size = SizeOfInstruction(section);
  // Demands the exact size, so a section with bytes missing or left over fails. The fixed offsets
  // used below stay in bounds because of this check.
  if (!size || !size->complete || size->need != section.size()) return common::Fail(ErrBadRequest);
  const size_t body = section.size() - 4;
  const uint32_t want = static_cast<uint32_t>(section[body]) << 24 |
                        static_cast<uint32_t>(section[body + 1]) << 16 |
                        static_cast<uint32_t>(section[body + 2]) << 8 | section[body + 3];
  // The checksum covers everything before it, padding included.
  if (Fnv1a(section.first(body)) != want) return common::Fail(ErrBadRequest);
  Request r;
  std::memcpy(r.body_iv.data(), section.data() + 1, 16);
  std::memcpy(r.body_key.data(), section.data() + 17, 16);
  r.resp_v = section[33];
  r.option = section[34];
  // The low nibble picks the cipher; the high one was the padding count. A value without a case
  // fails the request.
  switch (section[35] & 0x0f) {
    case 0x01:
      r.security = Security::kAes128Cfb;
      break;
    case 0x03:
      r.security = Security::kAes128Gcm;
      break;
    case 0x04:
      r.security = Security::kChacha20Poly1305;
      break;
    case 0x05:
      r.security = (r.option & kOptChunkStream) ? Security::kNone : Security::kZero;
      break;
    case 0x06:
      r.security = Security::kZero;
      break;
    default:
      return common::Fail(ErrBadRequest);
  }
  // Only the raw stream of zero security comes without chunks.
  if (r.security != Security::kZero && !(r.option & kOptChunkStream)) return common::Fail(ErrBadRequest);
  // Clears the chunk flags even if the client sent them, so that code looking at the options sees
  // a raw stream too.
  if (r.security == Security::kZero) r.option &= static_cast<uint8_t>(~(kOptChunkStream | kOptChunkMasking));
  r.command = section[37];
  if (r.command != kCommandTCP && r.command != kCommandUDP && r.command != kCommandMux)
    return common::Fail(ErrBadRequest);
  // A mux request ends here with `dst` left at its default.
  if (r.command == kCommandMux) return r;
  const uint16_t port = static_cast<uint16_t>(section[kFixedSize] << 8 | section[kFixedSize + 1]);
  const uint8_t* a = section.data() + kFixedSize + 3;
  switch (section[kFixedSize + 2]) {
    case 0x01:
      r.dst = {common::IP::V4(a[0], a[1], a[2], a[3]), {}, port};
      break;
    case 0x03: {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), a, 16);
      r.dst = {common::IP::V6(b), {}, port};
      break;
    }
    // Only type 0x02 gets here, as SizeOfInstruction has refused any type but the three it knows.
    default: {
      const size_t n = a[0];
      // SizeOfInstruction accepts a name of length 0, so it has to be refused here.
      if (n == 0) return common::Fail(ErrBadRequest);
      r.dst = common::net::Socksaddr::FromFqdn(std::string(reinterpret_cast<const char*>(a + 1), n), port);
    }
  }
  return r;
}

std::vector<uint8_t> SealResponseHeader(const Request& req, bool aead, std::unique_ptr<Cfb>* cfb) {
  const BodyKeys keys = ResponseKeys(req, aead);
  // Echoes the request's response byte, by which the client can tell that the answer belongs to
  // its request. The other three bytes are zero.
  const std::array<uint8_t, 4> head{req.resp_v, 0, 0, 0};
  if (!aead) {
    auto stream = std::make_unique<Cfb>(keys.key, keys.iv, true);
    std::vector<uint8_t> out(head.begin(), head.end());
    stream->Apply(out);
    // Handed over after the header went through it: CFB state runs on, so the body must start from
    // byte 4 of this stream and not from a new one.
    if (cfb) *cfb = std::move(stream);
    return out;
  }
  // The length goes out as its own sealed piece: 2 + 16 bytes, then 4 + 16 for the header, 38 in
  // all.
  const std::array<uint8_t, 2> length{0, static_cast<uint8_t>(head.size())};
  auto out = GcmSeal(Kdf16(keys.key, {Label("AEAD Resp Header Len Key")}),
                     Kdf(keys.iv, {Label("AEAD Resp Header Len IV")}), {}, length);
  const auto sealed = GcmSeal(Kdf16(keys.key, {Label("AEAD Resp Header Key")}),
                              Kdf(keys.iv, {Label("AEAD Resp Header IV")}), {}, head);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Result<size_t> OpenAeadRequestLength(const Key16& cmd_key, std::span<const uint8_t, 16> auth_id,
                                     std::span<const uint8_t> length_and_nonce) {
  if (length_and_nonce.size() != kAeadLengthAndNonceSize) return common::Fail(ErrBadRequest);
  // The first 18 bytes are the sealed two-byte length with its tag; the 8-byte nonce follows.
  const auto nonce = length_and_nonce.subspan(18);
  const auto key = Kdf16(cmd_key, {Label("VMess Header AEAD Key_Length"), auth_id, nonce});
  const auto iv = Kdf(cmd_key, {Label("VMess Header AEAD Nonce_Length"), auth_id, nonce});
  auto plain = GcmOpen(key, iv, auth_id, length_and_nonce.first(18));
  if (!plain || plain->size() != 2) return common::Fail(ErrBadRequest);
  return static_cast<size_t>((*plain)[0] << 8 | (*plain)[1]);
}

Result<std::vector<uint8_t>> OpenAeadRequest(const Key16& cmd_key, std::span<const uint8_t, 16> auth_id,
                                             std::span<const uint8_t> nonce,
                                             std::span<const uint8_t> sealed) {
  // Uses the same auth id and nonce as the length, with other labels to keep the two keys apart.
  // The auth id is also the additional data, so a header moved behind another auth id does not
  // open.
  const auto key = Kdf16(cmd_key, {Label("VMess Header AEAD Key"), auth_id, nonce});
  const auto iv = Kdf(cmd_key, {Label("VMess Header AEAD Nonce"), auth_id, nonce});
  return GcmOpen(key, iv, auth_id, sealed);
}

// `unix_seconds` has to be the time from the Match and not the current clock: the client made its
// IV from that second.
std::unique_ptr<Cfb> LegacyRequestCfb(const Key16& cmd_key, uint64_t unix_seconds) {
  const auto ts = PutU64(unix_seconds);
  return std::make_unique<Cfb>(cmd_key, Md5({ts, ts, ts, ts}), false);
}

// The first 8 bytes serve as the hash. Equality compares all 16, so keys that share them are still
// told apart.
size_t Users::KeyHash::operator()(const Key16& k) const {
  uint64_t v;
  std::memcpy(&v, k.data(), 8);
  return static_cast<size_t>(v);
}

int64_t Users::NowSeconds() const {
  const auto now = now_ ? now_() : ntp::Now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

Result<void> Users::Set(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                        const std::vector<int>& alter_ids) {
  if (names.size() != uuids.size() || names.size() != alter_ids.size())
    return common::Fail("vmess: users: lists of different lengths");
  // Built aside and moved in under the lock at the end, so an error halfway leaves the old list in
  // use and the key derivation does not hold up Identify.
  std::vector<User> users;
  for (size_t i = 0; i < uuids.size(); ++i) {
    auto id = common::utils::ParseUUID(uuids[i]);
    if (!id) return common::Fail(common::Errorf("vmess: invalid uuid: {}", uuids[i]));
    if (alter_ids[i] < 0 || alter_ids[i] > 65535) return common::Fail("vmess: alterId out of range");
    User u;
    u.name = names[i];
    u.id = id->bytes;
    u.cmd_key = CmdKey(u.id);
    u.auth_key = Kdf16(u.cmd_key, {Label("AES Auth ID Encryption")});
    if (alter_ids[i] > 0) {
      // The primary id is listed as well, so an alterId of 4 gives 5 legacy ids.
      u.legacy_ids.push_back(u.id);
      const auto alters = AlterIDs(u.id, alter_ids[i]);
      u.legacy_ids.insert(u.legacy_ids.end(), alters.begin(), alters.end());
    }
    users.push_back(std::move(u));
  }
  std::lock_guard lock(mu_);
  users_ = std::move(users);
  // The table refers to users by index and would point into the new list, so the next legacy
  // lookup has to rebuild it. The replay set is kept.
  legacy_built_ = false;
  return {};
}

// The caller holds mu_. The set answers the lookup and the deque gives the order of removal; both
// change together and hold the same keys.
bool Users::Remember(const Key16& key, int64_t expires) {
  const int64_t now = NowSeconds();
  while (!seen_order_.empty() && (seen_order_.front().first < now || seen_.size() >= kMaxReplayEntries)) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
  if (!seen_.insert(key).second) return false;
  // Kept in insertion order; an entry that outlives a later one only delays that one's removal.
  seen_order_.emplace_back(expires, key);
  return true;
}

void Users::RebuildLegacy(int64_t now) {
  // Covers the window around every time until the next rebuild, 30 s on.
  legacy_.clear();
  legacy_base_ = now;
  legacy_built_ = true;
  for (size_t u = 0; u < users_.size(); ++u) {
    for (const ID& id : users_[u].legacy_ids) {
      // Seconds from now - 150 to now + 150, so 301 hashes for each id; a user with 5 legacy ids
      // costs 1505.
      for (int64_t t = now - kTimeWindowSeconds - 30; t <= now + kTimeWindowSeconds + 30; ++t) {
        legacy_.emplace(LegacyAuth(id, static_cast<uint64_t>(t)), LegacyEntry{u, static_cast<uint64_t>(t)});
      }
    }
  }
}

Result<Users::Match> Users::Identify(std::span<const uint8_t, 16> auth) {
  std::lock_guard lock(mu_);
  const int64_t now = NowSeconds();
  bool out_of_window = false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (size_t u = 0; u < users_.size(); ++u) {
    std::array<uint8_t, 16> plain{};
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, users_[u].auth_key.data(), nullptr);
    // With padding on, OpenSSL would hold back the only block and EVP_DecryptUpdate would put out
    // nothing.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, plain.data(), &len, auth.data(), 16);
    const uint32_t crc = static_cast<uint32_t>(plain[12]) << 24 | static_cast<uint32_t>(plain[13]) << 16 |
                         static_cast<uint32_t>(plain[14]) << 8 | plain[15];
    // The auth id is one AES block: the time in bytes 0 to 7 and a CRC of the first 12 bytes at
    // the end. Under another user's key the CRC almost surely fails, and the next user is tried.
    if (Crc32(std::span(plain).first(12)) != crc) continue;
    const int64_t t = static_cast<int64_t>(GetU64(plain.data()));
    if (t < now - kTimeWindowSeconds || t > now + kTimeWindowSeconds) {
      out_of_window = true;
      continue;
    }
    EVP_CIPHER_CTX_free(ctx);
    Key16 key;
    std::memcpy(key.data(), auth.data(), 16);
    // Expires when the time check starts to refuse the id by itself: with t = 1000 it is accepted
    // up to 1120 and the entry can go from 1121 on.
    if (!Remember(key, t + kTimeWindowSeconds)) return common::Fail(ErrReplayed);
    return Match{u, true, 0};
  }
  EVP_CIPHER_CTX_free(ctx);
  // Compares both ways because the clock may also be set back.
  if (!legacy_built_ || now - legacy_base_ > 30 || legacy_base_ - now > 30) RebuildLegacy(now);
  Key16 key;
  std::memcpy(key.data(), auth.data(), 16);
  // Not remembered here, since each request of one id in the same second has the same auth;
  // CheckLegacyReplay uses the body IV instead. The table reaches 30 s past the window, so the
  // exact time is checked again.
  if (auto it = legacy_.find(key); it != legacy_.end()) {
    const int64_t t = static_cast<int64_t>(it->second.unix_seconds);
    if (t >= now - kTimeWindowSeconds && t <= now + kTimeWindowSeconds)
      return Match{it->second.user, false, it->second.unix_seconds};
  }
  return common::Fail(out_of_window ? ErrTimeWindow : ErrInvalidUser);
}

Result<void> Users::CheckLegacyReplay(const Key16& body_iv) {
  std::lock_guard lock(mu_);
  // A legacy request may be stamped 120 s ahead and then stays acceptable for another 120 s, hence
  // twice the window.
  if (!Remember(body_iv, NowSeconds() + 2 * kTimeWindowSeconds)) return common::Fail(ErrReplayed);
  return {};
}

}  // namespace transport::vmess
