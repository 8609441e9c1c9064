/*
 * Builds and parses mieru segments: metadata sealed with XChaCha20-Poly1305, then optional prefix
 * padding, a sealed payload and suffix padding. On a stream, one nonce goes first and a single
 * Cipher runs on through the segments, with SegmentReader cutting arbitrary chunks back into them.
 * A datagram carries its own nonce and exactly one segment. Keys come from the password hash and a
 * time slot, so both ends must arrive at the same slot. Sender and receiver must perform the same
 * sequence of seals and opens, because each success advances the nonce.
 */
#include "transport/mieru/protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "lib/crypto/library_aead.h"
#include "lib/crypto/sha256.h"

namespace transport::mieru {

using common::Fail;
using common::Result;

const common::Error ErrAuthFailed = common::Error::Sentinel("mieru: segment authentication failed");

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Multi-byte fields are written high byte first, whatever the host's byte order.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Decides which of the two metadata layouts applies, and whether a prefix may be present; encoder,
// decoder and segment code have to agree on it.
bool IsSessionType(ProtocolType t) {
  return t == ProtocolType::OpenSessionRequest || t == ProtocolType::OpenSessionResponse ||
         t == ProtocolType::CloseSessionRequest || t == ProtocolType::CloseSessionResponse;
}

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m) {
  // Bytes that the chosen layout does not assign, such as byte 1, stay zero.
  std::array<uint8_t, kMetadataSize> b{};
  b[0] = static_cast<uint8_t>(m.type);
  Put32(&b[2], m.timestamp);
  Put32(&b[6], m.session_id);
  Put32(&b[10], m.seq);
  if (IsSessionType(m.type)) {
    b[14] = m.status;
    Put16(&b[15], m.payload_len);
    b[17] = m.suffix_len;
  } else {
    Put32(&b[14], m.unack_seq);
    Put16(&b[18], m.window);
    b[20] = m.fragment;
    b[21] = m.prefix_len;
    Put16(&b[22], m.payload_len);
    b[24] = m.suffix_len;
  }
  return b;
}

// The layouts differ in where the lengths sit: the payload length is at byte 15 for session types
// and at byte 22 for data. It is checked against its limit here, before callers size buffers by
// it; padding lengths are single bytes and need no check.
Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> b) {
  Metadata m;
  const uint8_t type = b[0];
  if (type == 10 || type == 11) return Fail("mieru: low-entropy data segments are not supported");
  if (type < 2 || type > 9) return Fail(common::Errorf("mieru: unknown protocol type {}", type));
  m.type = static_cast<ProtocolType>(type);
  m.timestamp = Get32(&b[2]);
  m.session_id = Get32(&b[6]);
  m.seq = Get32(&b[10]);
  if (IsSessionType(m.type)) {
    m.status = b[14];
    m.payload_len = Get16(&b[15]);
    m.suffix_len = b[17];
    if (m.payload_len > kMaxSessionPayload) {
      return Fail(
          common::Errorf("mieru: session payload length {} is over {}", m.payload_len, kMaxSessionPayload));
    }
  } else {
    m.unack_seq = Get32(&b[14]);
    m.window = Get16(&b[18]);
    m.fragment = b[20];
    m.prefix_len = b[21];
    m.payload_len = Get16(&b[22]);
    m.suffix_len = b[24];
    if (m.payload_len > kMaxDataPayload) {
      return Fail(common::Errorf("mieru: data payload length {} is over {}", m.payload_len, kMaxDataPayload));
    }
  }
  return m;
}

std::array<uint8_t, 32> HashPassword(std::string_view username, std::string_view password) {
  // The zero byte separates the two parts, so password "ab" with user "c" hashes differently from
  // "a" with "bc".
  static constexpr uint8_t kZero[1] = {0};
  return lib::crypto::Sha256({Bytes(password), std::span<const uint8_t>(kZero), Bytes(username)});
}

// Rounds to the nearest slot, with the midpoint going up. If slots were 100 seconds long, 149
// would give 100, 150 would give 200, and -60 would give -100.
int64_t RoundToSlot(int64_t t) {
  const int64_t half = kTimeSlotSeconds / 2;
  const int64_t shifted = t + half;
  int64_t q = shifted / kTimeSlotSeconds;
  if (shifted % kTimeSlotSeconds < 0) --q;  // floor for times before 1970
  return q * kTimeSlotSeconds;
}

// The salt is the SHA-256 of the slot time as eight big-endian bytes, so the key changes with each
// slot. The iterated derivation is costly; derive once per slot or connection, not per segment.
Key DeriveKey(std::span<const uint8_t, 32> hashed_password, int64_t slot_time) {
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(static_cast<uint64_t>(slot_time) >> (56 - 8 * i));
  const auto salt = lib::crypto::Sha256(std::span<const uint8_t>(be));
  Key key{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashed_password.data()),
                    static_cast<int>(hashed_password.size()), salt.data(), static_cast<int>(salt.size()),
                    kPbkdf2Iterations, EVP_sha256(), static_cast<int>(key.size()), key.data());
  return key;
}

std::array<int64_t, 3> CandidateSlots(int64_t unix_seconds) {
  const int64_t s = RoundToSlot(unix_seconds);
  // The current slot comes first as the likeliest match. The neighbours cover a peer whose clock
  // differs by up to one slot length.
  return {s, s - kTimeSlotSeconds, s + kTimeSlotSeconds};
}

// Overwrites the last four nonce bytes with a hash of the name and the first 16 bytes. It must run
// before the nonce is used for sealing, since it changes the nonce.
void ApplyUserHint(Nonce& nonce, std::string_view username) {
  const auto h = lib::crypto::Sha256({Bytes(username), std::span<const uint8_t>(nonce.data(), 16)});
  std::memcpy(&nonce[kNonceSize - 4], h.data(), 4);
}

// Four bytes can also match another name by chance, so a match narrows the choice of user and the
// key still has to open the segment.
bool MatchesUserHint(std::span<const uint8_t, kNonceSize> nonce, std::string_view username) {
  const auto h = lib::crypto::Sha256({Bytes(username), nonce.first(16)});
  return CRYPTO_memcmp(&nonce[kNonceSize - 4], h.data(), 4) == 0;
}

// Counts up as one big-endian number: an ending of 00 FF becomes 01 00, and a nonce of FF bytes
// wraps to zero.
void IncrementNonce(Nonce& nonce) {
  for (size_t i = kNonceSize; i-- > 0;) {
    if (++nonce[i] != 0) return;
  }
}

Cipher::Cipher(const Key& key, const Nonce& nonce) : nonce_(nonce) {
  auto a = lib::crypto::NewXChacha20Poly1305(key);
  if (!a) std::abort();  // a 32-byte key is always accepted
  aead_ = std::move(*a);
}

// Appends ciphertext and tag to what the buffer already holds. The plaintext must not lie in that
// same buffer, because the resize may move it.
void Cipher::Seal(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  (void)aead_->Seal(nonce_, {}, plain, std::span<uint8_t>(out).subspan(at));
  IncrementNonce(nonce_);
}

Result<void> Cipher::Open(std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  if (sealed.size() < kTagSize) return Fail(ErrAuthFailed);
  auto r = aead_->Open(nonce_, {}, sealed, out);
  if (!r) return Fail(ErrAuthFailed);
  // A failed open returns before this, leaving the nonce where it was.
  IncrementNonce(nonce_);
  return {};
}

SegmentReader::SegmentReader(Key key) : key_(key) {}
SegmentReader::SegmentReader(KeyFinder finder) : finder_(std::move(finder)) {}

bool SegmentReader::MidSegment() const {
  // Waiting for a nonce or metadata with nothing buffered counts as being between segments.
  return stage_ == Stage::Prefix || stage_ == Stage::Payload || stage_ == Stage::Suffix || !pending_.empty();
}

size_t SegmentReader::Need() const {
  switch (stage_) {
    case Stage::Nonce:
      return kNonceSize;
    case Stage::Meta:
      return kSealedMetadataSize;
    case Stage::Prefix:
      return current_.meta.prefix_len;
    case Stage::Payload:
      // An empty payload is not sealed at all, so it has no tag either.
      return current_.meta.payload_len == 0 ? 0 : current_.meta.payload_len + kTagSize;
    case Stage::Suffix:
      return current_.meta.suffix_len;
  }
  return 0;
}

// Accepts chunks of any size: bytes gather in pending_ until the current stage has what Need asks
// for, then Step consumes them. One call can complete several segments, and those finished before
// an error stay in the output. After a failure the reader refuses further input, as its position
// and nonce can no longer be relied on.
Result<void> SegmentReader::Feed(std::span<const uint8_t> in, std::vector<Segment>& out) {
  if (failed_) return Fail(ErrAuthFailed);
  for (;;) {
    const size_t need = Need();
    if (pending_.size() < need) {
      const size_t take = std::min(need - pending_.size(), in.size());
      pending_.insert(pending_.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(take));
      in = in.subspan(take);
      // Too little input so far; the partial bytes wait in pending_ for the next call.
      if (pending_.size() < need) return {};
    }
    auto r = Step(out);
    if (!r) {
      failed_ = true;
      return r;
    }
    pending_.clear();
    if (in.empty() && Need() != 0) return {};
  }
}

// Expects pending_ to hold exactly Need() bytes for the current stage. The order is nonce,
// metadata, prefix, payload, suffix, and then metadata again, since the nonce is sent once per
// stream.
Result<void> SegmentReader::Step(std::vector<Segment>& out) {
  switch (stage_) {
    case Stage::Nonce: {
      std::memcpy(nonce_.data(), pending_.data(), kNonceSize);
      stage_ = Stage::Meta;
      return {};
    }
    case Stage::Meta: {
      // Runs for the first metadata alone. Without a fixed key, the finder picks key and user from
      // the nonce and the sealed metadata; the cipher built here then serves the rest of the
      // stream.
      if (!cipher_) {
        if (!key_) {
          auto found =
              finder_(std::span<const uint8_t, kNonceSize>(nonce_),
                      std::span<const uint8_t, kSealedMetadataSize>(pending_.data(), kSealedMetadataSize));
          if (!found) return Fail(ErrAuthFailed);
          key_ = found->key;
          user_ = std::move(found->user);
        }
        cipher_.emplace(*key_, nonce_);
      }
      std::array<uint8_t, kMetadataSize> plain{};
      if (auto r = cipher_->Open(pending_, plain); !r) return r;
      auto m = DecodeMetadata(plain);
      if (!m) return Fail(m.error());
      current_ = Segment{*m, {}};
      stage_ = Stage::Prefix;
      break;
    }
    case Stage::Prefix:
      // Prefix bytes are padding outside the sealed parts and are dropped unread, as the suffix is
      // later.
      stage_ = Stage::Payload;
      break;
    case Stage::Payload:
      // With no payload the cipher is left untouched, which matches AppendSegment and keeps both
      // nonces in step.
      if (!pending_.empty()) {
        current_.payload.resize(pending_.size() - kTagSize);
        if (auto r = cipher_->Open(pending_, current_.payload); !r) return r;
      }
      stage_ = Stage::Suffix;
      break;
    case Stage::Suffix:
      out.push_back(std::move(current_));
      current_ = {};
      stage_ = Stage::Meta;
      return {};
  }
  // Stages of zero length complete at once.
  if (Need() == 0) {
    // The bytes of the finished stage must go first. Otherwise a segment without payload would
    // have its sealed metadata opened again as one.
    pending_.clear();
    return Step(out);
  }
  return {};
}

// The three lengths in the metadata are set from the spans, whatever the caller put there. Prefix
// and suffix may hold at most 255 bytes each, or the casts cut the lengths short. A nonce passed
// in must be the one the cipher was created with, so it belongs to the first segment.
void AppendSegment(Cipher& cipher, const std::optional<Nonce>& nonce_first, Metadata meta,
                   std::span<const uint8_t> payload, std::span<const uint8_t> prefix,
                   std::span<const uint8_t> suffix, std::vector<uint8_t>& out) {
  if (nonce_first) out.insert(out.end(), nonce_first->begin(), nonce_first->end());
  meta.payload_len = static_cast<uint16_t>(payload.size());
  meta.prefix_len = IsSessionType(meta.type) ? 0 : static_cast<uint8_t>(prefix.size());
  meta.suffix_len = static_cast<uint8_t>(suffix.size());
  const auto plain = EncodeMetadata(meta);
  cipher.Seal(plain, out);
  // Session metadata has no field for a prefix length, so a given prefix is left out for those
  // types.
  if (!IsSessionType(meta.type)) out.insert(out.end(), prefix.begin(), prefix.end());
  if (!payload.empty()) cipher.Seal(payload, out);
  out.insert(out.end(), suffix.begin(), suffix.end());
}

std::vector<uint8_t> SealDatagram(const Key& key, const Nonce& nonce, Metadata meta,
                                  std::span<const uint8_t> payload, std::span<const uint8_t> prefix,
                                  std::span<const uint8_t> suffix) {
  std::vector<uint8_t> out;
  out.reserve(kNonceSize + kSealedMetadataSize + prefix.size() + payload.size() + kTagSize + suffix.size());
  // A fresh cipher spends the given nonce on the metadata and the one after it on a payload.
  // Nonces under one key must therefore neither repeat nor follow directly on each other.
  Cipher c(key, nonce);
  AppendSegment(c, nonce, meta, payload, prefix, suffix, out);
  return out;
}

// Needs no state from earlier datagrams, so loss and reordering do not matter here.
Result<Segment> OpenDatagram(const Key& key, std::span<const uint8_t> d) {
  if (d.size() < kNonceSize + kSealedMetadataSize) return Fail("mieru: datagram is too short");
  Nonce nonce{};
  std::memcpy(nonce.data(), d.data(), kNonceSize);
  Cipher c(key, nonce);
  std::array<uint8_t, kMetadataSize> plain{};
  if (auto r = c.Open(d.subspan(kNonceSize, kSealedMetadataSize), plain); !r) return Fail(r.error());
  auto m = DecodeMetadata(plain);
  if (!m) return Fail(m.error());
  const size_t prefix = IsSessionType(m->type) ? 0 : m->prefix_len;
  const size_t sealed = m->payload_len == 0 ? 0 : m->payload_len + kTagSize;
  // The parts must fill the datagram exactly: a 3-byte prefix, 10-byte payload and 2-byte suffix
  // add 15 bytes and one tag to the fixed part. This also keeps the subspan below within bounds.
  if (kNonceSize + kSealedMetadataSize + prefix + sealed + m->suffix_len != d.size()) {
    return Fail("mieru: datagram length does not match its metadata");
  }
  Segment seg{*m, std::vector<uint8_t>(m->payload_len)};
  if (sealed > 0) {
    const auto body = d.subspan(kNonceSize + kSealedMetadataSize + prefix, sealed);
    if (auto r = c.Open(body, seg.payload); !r) return Fail(r.error());
  }
  return seg;
}

}  // namespace transport::mieru
