// The sudoku record layer, pure over bytes. Each direction has a base key; a per-epoch AEAD key derives
// from it, every record carries its epoch and sequence number in clear as nonce and additional data, the
// sender moves to a new epoch after every 32 MiB and the receiver takes records only in order. The
// method "none" passes bytes through unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "lib/crypto/aead.h"
#include "transport/sudoku/bytes.h"

namespace transport::sudoku {

inline constexpr size_t kRecordHeaderSize = 12;
inline constexpr size_t kRecordMaxLength = 65535;
inline constexpr size_t kRecordTagSize = 16;
inline constexpr uint64_t kRekeyBytes = uint64_t{32} << 20;
inline constexpr uint32_t kMaxEpochJump = 8;

// HMAC-SHA256(base key, "sudoku-record:" || method || epoch big-endian).
std::array<uint8_t, 32> DeriveEpochKey(std::span<const uint8_t> base, uint32_t epoch,
                                       std::string_view method);

// The cipher of one epoch: AES-128-GCM with the first 16 bytes of the epoch key, or ChaCha20-Poly1305.
common::Result<lib::crypto::AeadPtr> NewRecordAead(std::string_view method, std::span<const uint8_t> base,
                                                   uint32_t epoch);

// The sending half: turns plaintext into records.
class RecordSender {
 public:
  // Checks the method's key rule; random counters.
  static common::Result<RecordSender> Create(std::string_view method, std::span<const uint8_t> base_key);

  // Appends the records of `plain` (none for empty input) to `out` (a std::vector<uint8_t> or Bytes).
  template <typename Out>
  common::Result<void> Seal(std::span<const uint8_t> plain, Out& out);
  // New base key, fresh random counters.
  common::Result<void> Rekey(std::span<const uint8_t> base_key);

  bool PassThrough() const { return method_ == "none"; }
  uint32_t Epoch() const { return epoch_; }
  uint64_t Seq() const { return seq_; }
  // Places the next record (tests).
  void SetPosition(uint32_t epoch, uint64_t seq) { epoch_ = epoch, seq_ = seq; }

 private:
  RecordSender() = default;
  common::Result<void> Reset();

  std::string method_;
  std::vector<uint8_t> base_;
  lib::crypto::AeadPtr aead_;
  uint32_t aead_epoch_ = 0;
  uint32_t epoch_ = 0;
  uint64_t seq_ = 0;
  uint64_t bytes_ = 0;
  uint32_t epoch_updates_ = 0;
};

// The receiving half: collects wire bytes and hands out the plaintext of each whole record in order.
class RecordReceiver {
 public:
  static common::Result<RecordReceiver> Create(std::string_view method, std::span<const uint8_t> base_key);

  // Takes `wire` and appends the plaintext of every record it completes to `out`. A failed record fails
  // this and every later call, and leaves the receive position unchanged.
  template <typename Out>
  common::Result<void> Feed(std::span<const uint8_t> wire, Out& out);
  // New base key; the next record may sit at any position. Bytes of a partial record are kept.
  common::Result<void> Rekey(std::span<const uint8_t> base_key);

  // For a caller that keeps the wire bytes itself: the size of the whole record at the front of `wire`
  // (its length field included), or 0 while the record is partial.
  common::Result<size_t> WholeRecord(std::span<const uint8_t> wire);
  // The plaintext size of a whole record.
  static size_t PlainSize(std::span<const uint8_t> record);
  // Opens a whole record into `out`, which holds PlainSize bytes and may start at the record's
  // ciphertext (opening in place). Returns the plaintext length. Failures stick as Feed's do.
  common::Result<size_t> OpenRecord(std::span<const uint8_t> record, std::span<uint8_t> out);
  // True when no partial record is held: an end of stream here is a clean one.
  bool AtBoundary() const { return pending_.empty(); }

 private:
  RecordReceiver() = default;
  template <typename Out>
  common::Result<void> Open(std::span<const uint8_t> record, Out& out);
  common::Result<size_t> OpenInto(std::span<const uint8_t> record, std::span<uint8_t> out);

  std::string method_;
  std::vector<uint8_t> base_;
  lib::crypto::AeadPtr aead_;
  uint32_t aead_epoch_ = 0;
  uint32_t epoch_ = 0;
  uint64_t seq_ = 0;
  bool initialized_ = false;
  std::vector<uint8_t> pending_;
  std::optional<common::Error> failed_;
};

}  // namespace transport::sudoku
