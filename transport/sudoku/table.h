// Sudoku code tables: every byte value stands for one 4x4 sudoku grid, and each of its codes is a set of
// four cells that determines that grid, spelled as four hint bytes of a byte layout. Tables derive from
// the seed text alone, so both peers build identical ones; they are built once and shared read-only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace transport::sudoku {

// The cells of a 4x4 sudoku in row-major order, each 1 to 4.
using Grid = std::array<uint8_t, 16>;

// The 288 valid grids in lexicographic order (computed once).
const std::vector<Grid>& GenerateAllGrids();

// The additive lagged Fibonacci generator that shuffles the grids (607 words, lag 273).
class ShuffleRand {
 public:
  explicit ShuffleRand(int64_t seed);
  uint64_t Uint64();
  uint32_t Uint32() { return static_cast<uint32_t>((Uint64() & 0x7fffffffffffffffULL) >> 31); }
  // Uniform below n, 1 <= n < 2^31.
  uint32_t Bounded(uint32_t n);

 private:
  std::array<uint64_t, 607> word_{};
  int tap_ = 0;
  int feed_ = 607 - 273;
};

// The generator's 607 initial words.
std::span<const int64_t, 607> ShuffleRandTable();

// How hint and padding bytes look on the wire.
struct ByteLayout {
  std::string name;
  uint8_t hintMask = 0;
  uint8_t hintValue = 0;
  uint8_t padMarker = 0;
  std::vector<uint8_t> paddingPool;
  std::array<bool, 256> hintTable{};
  std::array<std::array<uint8_t, 16>, 4> encodeHint{};
  std::array<uint8_t, 64> encodeGroup{};
  std::array<uint8_t, 256> decodeGroup{};

  bool isHint(uint8_t b) const { return hintTable[b]; }
};

// The layout for a mode ("ascii", "prefer_ascii", "entropy", "prefer_entropy" or empty, any case) and a
// custom pattern (used by the entropy modes when not blank).
common::Result<ByteLayout> ResolveLayout(std::string_view mode, std::string_view custom_pattern);
common::Result<ByteLayout> NewCustomLayout(std::string_view pattern);

enum class AsciiMode { kAscii, kEntropy };
// (uplink, downlink) of a table-type text.
common::Result<std::pair<AsciiMode, AsciiMode>> ParseASCIIMode(std::string_view text);
common::Result<std::string> NormalizeASCIIMode(std::string_view text);

// The order-free key of four hint bytes: sorted ascending, smallest byte most significant.
uint32_t packHintsToKey(uint8_t h0, uint8_t h1, uint8_t h2, uint8_t h3);

using Code = std::array<uint8_t, 4>;

// Lookups of the packed codec, four wire bytes for every three payload bytes.
struct PackedLookup {
  // Twelve payload bits to their two hint bytes, the first in the low byte.
  std::array<uint16_t, 4096> encode12{};
  // The hint byte at position k of four to its bits of the three payload bytes, laid out as a
  // little-endian word (payload byte 0 lowest); kNotHint for a byte that is no hint.
  static constexpr uint32_t kNotHint = 0x80000000u;
  std::array<std::array<uint32_t, 256>, 4> decode{};
  // Every byte's 6 bits, or 0x80 for a byte that is no hint (the vector decoder's table).
  std::array<uint8_t, 256> values{};

  explicit PackedLookup(const ByteLayout& layout);
  PackedLookup() = default;
};

class Table {
 public:
  std::array<std::vector<Code>, 256> EncodeTable;
  std::vector<uint8_t> PaddingPool;
  bool IsASCII = false;
  ByteLayout layout;
  PackedLookup packed;

  // The byte value of a code key, or -1.
  int Decode(uint32_t key) const {
    const auto b = [key](int k) { return static_cast<uint8_t>(key >> (24 - 8 * k)); };
    const auto& hint = layout.hintTable;
    if (!hint[b(0)] || !hint[b(1)] || !hint[b(2)] || !hint[b(3)]) return -1;
    return DecodeHints(b(0), b(1), b(2), b(3));
  }
  // The byte value of four hint bytes of this table's layout in any order, or -1. A code is four
  // distinct cells that only one grid holds; the grids holding each cell are a bit set, so the lookup
  // is a few loads from small tables and no map.
  int DecodeHints(uint8_t h0, uint8_t h1, uint8_t h2, uint8_t h3) const {
    const auto& dg = layout.decodeGroup;
    const uint32_t g0 = dg[h0], g1 = dg[h1], g2 = dg[h2], g3 = dg[h3];
    // A layout may take more bytes as hints than it sends (ascii); only the bytes it sends spell a code.
    const auto& eg = layout.encodeGroup;
    if (eg[g0] != h0 || eg[g1] != h1 || eg[g2] != h2 || eg[g3] != h3) return -1;
    // Four distinct cells: clearing the lowest set bit three times leaves one.
    uint64_t cells = (uint64_t{1} << g0) | (uint64_t{1} << g1) | (uint64_t{1} << g2) | (uint64_t{1} << g3);
    cells &= cells - 1;
    cells &= cells - 1;
    if ((cells & (cells - 1)) == 0) return -1;
    // Exactly one grid holds all four; computed without branches on the data.
    const GridSet* cg = cell_grids_;
    int words = 0, index = 0;
    uint64_t several = 0;
    for (int w = 0; w < kGridWords; ++w) {
      const uint64_t m = cg[g0][w] & cg[g1][w] & cg[g2][w] & cg[g3][w];
      several |= m & (m - 1);
      words += m != 0;
      index += (m != 0) * (w * 64 + __builtin_ctzll(m | (uint64_t{1} << 63)));
    }
    if (words != 1 || several != 0) return -1;
    return grid_value_[index];
  }
  size_t DecodeMapSize() const { return decode_count_; }
  uint32_t Hint() const { return hint_; }
  // The table of the other direction (this table itself when both directions are equal).
  const Table& Opposite() const { return *opposite_; }

  // For every cell (value - 1) x 16 + position, the set of grids (enumeration order) that hold it, in
  // five words padded to a cache line for the vector decoder.
  static constexpr int kGridWords = 5;
  struct alignas(64) GridSet : std::array<uint64_t, 8> {};
  static const std::array<GridSet, 64>& CellGrids();
  const int16_t* GridValues() const { return grid_value_.data(); }

 private:
  friend struct TableBuilder;

  // The byte value of every grid (enumeration order), -1 for the grids that carry none.
  std::array<int16_t, kGridWords * 64> grid_value_{};
  const GridSet* cell_grids_ = CellGrids().data();
  size_t decode_count_ = 0;
  uint32_t hint_ = 0;
  const Table* opposite_ = this;
};

using TablePtr = std::shared_ptr<const Table>;

// The uplink table with its opposite (the downlink), for a seed text, a table type and a custom pattern.
common::Result<TablePtr> NewTableWithCustom(std::string_view seed, std::string_view table_type,
                                            std::string_view custom_pattern);
// The client's tables, one per pattern.
common::Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed,
                                                                  std::string_view table_type,
                                                                  std::string_view custom_pattern,
                                                                  const std::vector<std::string>& patterns);
// The server's candidates: as the client's, with the plain entropy table first when custom patterns are used.
common::Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view seed, std::string_view table_type, std::string_view custom_pattern,
    const std::vector<std::string>& patterns);

// The table hint of a table pair.
uint32_t TableHintFingerprint(std::string_view seed, std::string_view normalized_type,
                              std::string_view up_pattern, std::string_view down_pattern);

// The per-connection generator of the codecs (SplitMix64).
class SudokuRand {
 public:
  explicit SudokuRand(uint64_t state) : state_(state == 0 ? 0x9E3779B97F4A7C15ULL : state) {}
  // Seeded from the system's random source (the clock when that fails).
  static SudokuRand Seeded();
  uint64_t Uint64() {
    state_ += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint32_t Uint32() { return static_cast<uint32_t>(Uint64() >> 32); }
  uint32_t Intn(uint32_t n) {
    if (n <= 1) return 0;
    return static_cast<uint32_t>((static_cast<uint64_t>(n) * Uint32()) >> 32);
  }

 private:
  uint64_t state_;
};

}  // namespace transport::sudoku
