// The sudoku byte codecs, pure over bytes: the plain codec (every payload byte as a four-hint code in a
// random order, with random padding) and the packed downlink codec (6-bit groups as single hint bytes).
// The connections of the protocol hold one encoder for their writes and one decoder for their reads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "transport/sudoku/bytes.h"
#include "transport/sudoku/table.h"

namespace transport::sudoku {

// The error of a four-hint group that the table does not know. A decoder that met it keeps failing.
const common::Error& ErrMapMiss();

// The padding probability in units of 2^-32 for percentages `min` and `max` (clamped to 0..100).
uint64_t PickPaddingThreshold(SudokuRand* rng, int min, int max);
bool ShouldPad(SudokuRand& rng, uint64_t threshold);

class Encoder {
 public:
  Encoder(const Table& table, int padding_min, int padding_max, SudokuRand rng = SudokuRand::Seeded());
  // Appends the encoding of `payload` to `out` (a std::vector<uint8_t> or Bytes).
  template <typename Out>
  void Encode(std::span<const uint8_t> payload, Out& out);

 private:
  const Table* table_;
  SudokuRand rng_;
  uint64_t threshold_;
};

class Decoder {
 public:
  explicit Decoder(const Table& table) : table_(&table) {}
  // Appends the bytes decoded from `raw` to `out`; a code split across calls is reassembled.
  template <typename Out>
  common::Result<void> Feed(std::span<const uint8_t> raw, Out& out);
  // Decodes `raw` into `out`, which holds at least (raw.size() + 3) / 4 bytes and may start at raw's
  // first byte (decoding in place). Returns the bytes decoded, those before a failed group included.
  size_t Decode(std::span<const uint8_t> raw, uint8_t* out);
  // True once a group the table does not know was met.
  bool Failed() const { return failed_; }

 private:
  const Table* table_;
  uint8_t hints_[4] = {};
  int count_ = 0;
  bool failed_ = false;
};

class PackedEncoder {
 public:
  PackedEncoder(const Table& table, int padding_min, int padding_max, SudokuRand rng = SudokuRand::Seeded());
  // Appends the encoding of `payload`; it always ends on a whole payload byte.
  template <typename Out>
  void Encode(std::span<const uint8_t> payload, Out& out);
  // Appends any held bits and possibly one padding byte.
  template <typename Out>
  void Flush(Out& out);

 private:
  template <typename Out>
  void MaybePad(Out& out);
  template <typename Out>
  void ForcedPad(Out& out);
  template <typename Out>
  void Emit(uint32_t group, Out& out);
  template <typename Out>
  void ShiftIn(uint8_t b, Out& out);

  const Table* table_;
  SudokuRand rng_;
  uint64_t threshold_;
  std::vector<uint8_t> pad_pool_;
  uint64_t bit_buf_ = 0;
  int bit_count_ = 0;
};

class PackedDecoder {
 public:
  explicit PackedDecoder(const Table& table) : table_(&table) {}
  template <typename Out>
  void Feed(std::span<const uint8_t> raw, Out& out);
  // Decodes `raw` into `out`, which holds at least raw.size() * 3 / 4 + 4 bytes or starts at raw's first
  // byte (decoding in place). Returns the bytes decoded.
  size_t Decode(std::span<const uint8_t> raw, uint8_t* out);
  // End of stream drops partial bits.
  void EndOfStream() { bits_ = 0, bit_count_ = 0; }

 private:
  const Table* table_;
  uint64_t bits_ = 0;
  int bit_count_ = 0;
};

}  // namespace transport::sudoku
