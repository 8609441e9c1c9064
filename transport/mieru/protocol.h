// The mieru wire format: the 32-byte segment metadata, key derivation from user name, password and
// time slot, the user hint in the nonce, and the incremental reader that splits a stream of segments.
// Pure functions over bytes; the I/O lives in underlay.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "lib/crypto/aead.h"

namespace transport::mieru {

inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kSealedMetadataSize = kMetadataSize + kTagSize;
inline constexpr size_t kMaxSessionPayload = 1024;
inline constexpr size_t kMaxDataPayload = 32768;
inline constexpr int64_t kTimeSlotSeconds = 120;
inline constexpr int kPbkdf2Iterations = 64;

using Key = std::array<uint8_t, kKeySize>;
using Nonce = std::array<uint8_t, kNonceSize>;

enum class ProtocolType : uint8_t {
  OpenSessionRequest = 2,
  OpenSessionResponse = 3,
  CloseSessionRequest = 4,
  CloseSessionResponse = 5,
  DataClientToServer = 6,
  DataServerToClient = 7,
  AckClientToServer = 8,
  AckServerToClient = 9,
};

bool IsSessionType(ProtocolType t);

// Both metadata layouts in one record; the fields a layout lacks stay zero.
struct Metadata {
  ProtocolType type = ProtocolType::OpenSessionRequest;
  uint32_t timestamp = 0;  // minutes since 1970
  uint32_t session_id = 0;
  uint32_t seq = 0;
  uint8_t status = 0;      // session layout
  uint32_t unack_seq = 0;  // data layout
  uint16_t window = 0;     // data layout
  uint8_t fragment = 0;    // data layout
  uint8_t prefix_len = 0;  // data layout
  uint16_t payload_len = 0;
  uint8_t suffix_len = 0;

  bool operator==(const Metadata&) const = default;
};

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m);
// Refuses unknown types, the low-entropy types and payload lengths over the layout's bound.
common::Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> b);

// SHA-256(password || 0x00 || username).
std::array<uint8_t, 32> HashPassword(std::string_view username, std::string_view password);
// Unix time rounded to the nearest time slot (half up).
int64_t RoundToSlot(int64_t unix_seconds);
// PBKDF2-HMAC-SHA256 of the hashed password, salted with SHA-256 of the slot time as a big-endian u64.
Key DeriveKey(std::span<const uint8_t, 32> hashed_password, int64_t slot_time);
// The slot times a receiver tries for `unix_seconds`: its slot, then the one before and after.
std::array<int64_t, 3> CandidateSlots(int64_t unix_seconds);

// The last 4 nonce bytes become the first 4 bytes of SHA-256(username || nonce[0..15]).
void ApplyUserHint(Nonce& nonce, std::string_view username);
bool MatchesUserHint(std::span<const uint8_t, kNonceSize> nonce, std::string_view username);
// Adds one to the nonce read as a big-endian number.
void IncrementNonce(Nonce& nonce);

// One direction's AEAD state: XChaCha20-Poly1305 under the key, the nonce stepping by one after each
// sealed or opened message.
class Cipher {
 public:
  Cipher(const Key& key, const Nonce& nonce);
  // Appends ciphertext and tag to `out`.
  void Seal(std::span<const uint8_t> plain, std::vector<uint8_t>& out);
  // Decrypts ciphertext-and-tag into `out` (plain.size() bytes); fails without stepping the nonce.
  common::Result<void> Open(std::span<const uint8_t> sealed, std::span<uint8_t> out);
  const Nonce& CurrentNonce() const { return nonce_; }

 private:
  std::shared_ptr<lib::crypto::Aead> aead_;
  Nonce nonce_;
};

extern const common::Error ErrAuthFailed;  // "mieru: segment authentication failed"

// One decoded segment.
struct Segment {
  Metadata meta;
  std::vector<uint8_t> payload;
};

// The key of a peer's first segment, found from its nonce and sealed metadata: the key and the
// authenticated user, or nothing when no user's key opens it.
struct FoundKey {
  Key key;
  std::string user;
};
using KeyFinder = std::function<std::optional<FoundKey>(
    std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t, kSealedMetadataSize> sealed)>;

// Splits the byte stream of one direction into segments. The first segment carries the nonce; its
// key is given, or found by the finder (a server, which learns the user that way). Every length is
// bounded by the metadata layout before anything is buffered.
class SegmentReader {
 public:
  explicit SegmentReader(Key key);
  explicit SegmentReader(KeyFinder finder);

  // Consumes all of `in`, appending every completed segment to `out`. An error is final.
  common::Result<void> Feed(std::span<const uint8_t> in, std::vector<Segment>& out);
  // The user the finder named; empty before the first segment or with a given key.
  const std::string& User() const { return user_; }
  // The key in use (after the first segment when found by the finder).
  const std::optional<Key>& CurrentKey() const { return key_; }
  // True while bytes of an unfinished segment are held.
  bool MidSegment() const;

 private:
  enum class Stage { Nonce, Meta, Prefix, Payload, Suffix };
  common::Result<void> Step(std::vector<Segment>& out);
  size_t Need() const;

  std::optional<Key> key_;
  KeyFinder finder_;
  std::optional<Cipher> cipher_;
  std::string user_;
  Stage stage_ = Stage::Nonce;
  std::vector<uint8_t> pending_;
  Nonce nonce_{};
  Segment current_;
  bool failed_ = false;
};

// Seals one segment: the nonce when `nonce_first` (the first segment of a direction), the metadata,
// the prefix padding, the payload and the suffix padding. Fills the metadata's lengths from the
// arguments; `padding` supplies the padding bytes.
void AppendSegment(Cipher& cipher, const std::optional<Nonce>& nonce_first, Metadata meta,
                   std::span<const uint8_t> payload, std::span<const uint8_t> prefix,
                   std::span<const uint8_t> suffix, std::vector<uint8_t>& out);

// One UDP datagram: its own nonce, the sealed metadata, prefix padding, the sealed payload (when
// there is one) and suffix padding. The metadata is sealed under the nonce, the payload under the
// nonce plus one.
std::vector<uint8_t> SealDatagram(const Key& key, const Nonce& nonce, Metadata meta,
                                  std::span<const uint8_t> payload, std::span<const uint8_t> prefix,
                                  std::span<const uint8_t> suffix);
// Opens a datagram under `key`; the lengths its metadata announces must add up to the datagram's size.
common::Result<Segment> OpenDatagram(const Key& key, std::span<const uint8_t> datagram);

}  // namespace transport::mieru
