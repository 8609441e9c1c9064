/*
 * Turns a seed text, a table type and an optional pattern into linked code tables. The type gives
 * one mode per direction, each mode a byte layout, and the SHA-256 of the seed drives a shuffle
 * that hands the 256 byte values to grids; the layout then spells the cell sets that pin down each
 * grid. Grids, cell sets and uniqueness lists are function-local statics, filled on first use and
 * shared by all tables. They are addressed by index, so peers agree only while enumeration, set
 * and draw order stay as they are.
 */
#include "transport/sudoku/table.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>

#include "lib/crypto/sha256.h"
#include "lib/crypto/system_random.h"
#include "transport/sudoku/lagged_fibonacci_table.h"

namespace transport::sudoku {
namespace {

constexpr char kInvalidMode[] = "invalid ascii mode: {}";

// The result is a view into s and must not outlive that text; nothing but white space gives an
// empty view.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Backtracks over the cells in row-major order with digits ascending, so the grids come out
// already in lexicographic order. Each digit a call places is cleared again before it returns.
void Enumerate(Grid& g, int cell, std::vector<Grid>& out) {
  if (cell == 16) {
    out.push_back(g);
    return;
  }
  const int row = cell / 4, col = cell % 4;
  for (uint8_t v = 1; v <= 4; ++v) {
    bool ok = true;
    for (int i = 0; i < cell && ok; ++i) {
      const int r = i / 4, c = i % 4;
      // Halving row and column gives the 2x2 box: cells 0 and 5 (row 1, column 1) are both in box
      // (0, 0), so they may not share a digit.
      if (g[i] == v && (r == row || c == col || (r / 2 == row / 2 && c / 2 == col / 2))) ok = false;
    }
    if (!ok) continue;
    g[cell] = v;
    Enumerate(g, cell + 1, out);
    g[cell] = 0;
  }
}

using PositionSet = std::array<uint8_t, 4>;

// The 16 choose 4 = 1820 ascending cell quadruples. Their order here decides the order of the
// codes in each EncodeTable entry.
const std::vector<PositionSet>& PositionSets() {
  static const std::vector<PositionSet> sets = [] {
    std::vector<PositionSet> out;
    for (uint8_t a = 0; a < 16; ++a)
      for (uint8_t b = a + 1; b < 16; ++b)
        for (uint8_t c = b + 1; c < 16; ++c)
          for (uint8_t d = c + 1; d < 16; ++d) out.push_back({a, b, c, d});
    return out;
  }();
  return sets;
}

// For every grid (enumeration order), the indices of the position sets whose cells determine it. The same
// for every key, so computed once.
const std::vector<std::vector<uint16_t>>& UniqueSets() {
  static const std::vector<std::vector<uint16_t>> unique = [] {
    const auto& grids = GenerateAllGrids();
    const auto& sets = PositionSets();
    std::vector<std::vector<uint16_t>> out(grids.size());
    std::array<uint16_t, 256> count{};
    std::vector<uint8_t> sig(grids.size());
    for (size_t s = 0; s < sets.size(); ++s) {
      count.fill(0);
      for (size_t g = 0; g < grids.size(); ++g) {
        uint8_t k = 0;
        // Four digits of two bits each fill one byte: digits 1, 2, 3, 4 become 0b00011011, or 27.
        for (uint8_t p : sets[s]) k = static_cast<uint8_t>((k << 2) | (grids[g][p] - 1));
        sig[g] = k;
        ++count[k];
      }
      for (size_t g = 0; g < grids.size(); ++g) {
        // A signature seen once belongs to this grid alone. That is known only after all grids are
        // counted, hence the second loop.
        if (count[sig[g]] == 1) out[g].push_back(static_cast<uint16_t>(s));
      }
    }
    return out;
  }();
  return unique;
}

// Flattens encodeHint by group number, value index x 16 + position: group 37 is encodeHint[2][5].
// It must run after the last change to encodeHint.
void FinishLayout(ByteLayout& l) {
  for (int g = 0; g < 64; ++g) l.encodeGroup[g] = l.encodeHint[g / 16][g % 16];
}

ByteLayout NewASCIILayout() {
  ByteLayout l;
  l.name = "ascii";
  l.hintMask = 0x40;
  l.hintValue = 0x40;
  l.padMarker = 0x3F;
  for (int b = 0x20; b <= 0x3F; ++b) l.paddingPool.push_back(static_cast<uint8_t>(b));
  for (int v = 0; v < 4; ++v)
    for (int p = 0; p < 16; ++p) l.encodeHint[v][p] = static_cast<uint8_t>(0x40 + 16 * v + p);
  // The formula gives 0x7F here (0x40 + 48 + 15), the DEL control character, so a newline is sent
  // in its place.
  l.encodeHint[3][15] = 0x0A;
  for (int b = 0; b < 256; ++b) {
    // The bit test also takes 0x7F and 0xC0 to 0xFF, which this layout never sends. 0x7F decodes
    // to group 63 just like 0x0A; Table::DecodeHints rejects such bytes by comparing them with
    // encodeGroup.
    l.hintTable[b] = (b & 0x40) != 0 || b == 0x0A;
    if (l.hintTable[b]) l.decodeGroup[b] = static_cast<uint8_t>(b == 0x0A ? 63 : (b & 0x3F));
  }
  FinishLayout(l);
  return l;
}

ByteLayout NewEntropyLayout() {
  ByteLayout l;
  l.name = "entropy";
  // Hints have bits 7 and 4 clear, the value index in bits 6 and 5 and the position in the low
  // four. Each padding byte sets one of the two mask bits, so it cannot pass for a hint.
  l.hintMask = 0x90;
  l.hintValue = 0x00;
  l.padMarker = 0x80;
  for (int i = 0; i < 8; ++i) {
    l.paddingPool.push_back(static_cast<uint8_t>(0x80 + i));
    l.paddingPool.push_back(static_cast<uint8_t>(0x10 + i));
  }
  for (int v = 0; v < 4; ++v)
    for (int p = 0; p < 16; ++p) l.encodeHint[v][p] = static_cast<uint8_t>(32 * v + p);
  for (int b = 0; b < 256; ++b) {
    l.hintTable[b] = (b & 0x90) == 0;
    if (l.hintTable[b]) l.decodeGroup[b] = static_cast<uint8_t>((b >> 5) * 16 + (b & 0x0F));
  }
  FinishLayout(l);
  return l;
}

// The cleaned custom pattern: trimmed, without spaces, lower case.
std::string CleanPattern(std::string_view pattern) {
  std::string out;
  for (char c : Trim(pattern)) {
    // Only blanks are dropped inside the text; an inner tab stays a symbol and makes
    // NewCustomLayout refuse the pattern.
    if (c != ' ') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// An empty token means entropy, so "up_ascii_down_" is accepted. ParseASCIIMode drops this error
// and reports the whole input instead.
common::Result<AsciiMode> ModeToken(std::string_view token) {
  const std::string t = Lower(Trim(token));
  if (t == "ascii" || t == "prefer_ascii") return AsciiMode::kAscii;
  if (t == "entropy" || t == "prefer_entropy" || t.empty()) return AsciiMode::kEntropy;
  return std::unexpected(common::Error("bad token"));
}

// A non-empty list wins over the single pattern. The result has at least one entry, which the
// server variant relies on when it reads front().
std::vector<std::string> NormalizeCustomPatterns(std::string_view pattern,
                                                 const std::vector<std::string>& list) {
  if (!list.empty()) return list;
  if (!Trim(pattern).empty()) return {std::string(pattern)};
  return {std::string()};
}

}  // namespace

PackedLookup::PackedLookup(const ByteLayout& layout) {
  for (uint32_t v = 0; v < 4096; ++v) {
    encode12[v] = static_cast<uint16_t>(layout.encodeGroup[v >> 6] | (layout.encodeGroup[v & 0x3F] << 8));
  }
  for (int b = 0; b < 256; ++b) {
    if (!layout.hintTable[b]) {
      // Bit 31 lies above the 24 payload bits, and 0x80 above the six bits of a group, so neither
      // mark can be mistaken for data.
      for (auto& d : decode) d[b] = kNotHint;
      values[b] = 0x80;
      continue;
    }
    const uint32_t g = layout.decodeGroup[b];
    values[b] = static_cast<uint8_t>(g);
    // 24 bits g0 g1 g2 g3 (6 each) are payload bytes b0 b1 b2, b0 in the word's low byte.
    decode[0][b] = g << 2;
    // The second group straddles payload bytes 0 and 1: g = 0x2B puts 2 in the low bits of byte 0
    // and 0xB in the high half of byte 1, giving 0xB002.
    decode[1][b] = (g >> 4) | ((g & 0x0F) << 12);
    decode[2][b] = ((g >> 2) << 8) | ((g & 0x03) << 22);
    decode[3][b] = g << 16;
  }
}

// Fills the private parts of Table in two steps. Build returns by value, and the assigned table
// keeps an opposite_ aimed at the temporary, so Self or Link must follow once the table is at its
// final address.
struct TableBuilder {
  static Table Build(std::string_view seed, const ByteLayout& layout) {
    Table t;
    t.layout = layout;
    t.packed = PackedLookup(layout);
    t.IsASCII = layout.name == "ascii";
    t.PaddingPool = layout.paddingPool;
    const auto digest = lib::crypto::Sha256(Bytes(seed));
    uint64_t s = 0;
    for (int i = 0; i < 8; ++i) s = (s << 8) | digest[i];
    ShuffleRand rng(static_cast<int64_t>(s));
    const auto& grids = GenerateAllGrids();
    std::vector<uint16_t> order(grids.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint16_t>(i);
    // Fisher-Yates from the end, 287 draws from one generator. Another direction or bound would
    // give different tables for the same seed.
    for (uint32_t i = static_cast<uint32_t>(order.size()) - 1; i >= 1; --i) {
      std::swap(order[i], order[rng.Bounded(i + 1)]);
    }
    const auto& sets = PositionSets();
    const auto& unique = UniqueSets();
    for (int b = 0; b < 256; ++b) {
      const Grid& g = grids[order[b]];
      for (uint16_t si : unique[order[b]]) {
        Code code;
        for (int k = 0; k < 4; ++k) code[k] = layout.encodeHint[g[sets[si][k]] - 1][sets[si][k]];
        t.EncodeTable[b].push_back(code);
      }
      t.decode_count_ += t.EncodeTable[b].size();
    }
    // Only the first 256 shuffled grids carry a byte. Filling first leaves the other 32, and the
    // slack past 288, at -1.
    t.grid_value_.fill(-1);
    for (int b = 0; b < 256; ++b) t.grid_value_[order[b]] = static_cast<int16_t>(b);
    return t;
  }

  static void Link(Table& up, Table& down, uint32_t hint) {
    up.hint_ = hint;
    down.hint_ = hint;
    up.opposite_ = &down;
    down.opposite_ = &up;
  }
  static void Self(Table& t, uint32_t hint) {
    t.hint_ = hint;
    t.opposite_ = &t;
  }
};

const std::array<Table::GridSet, 64>& Table::CellGrids() {
  static const std::array<GridSet, 64> sets = [] {
    std::array<GridSet, 64> out{};
    const auto& grids = GenerateAllGrids();
    // Grid 70 with digit 2 in cell 3 goes to entry 1 x 16 + 3 = 19, word 1, bit 6.
    for (size_t g = 0; g < grids.size(); ++g) {
      for (int pos = 0; pos < 16; ++pos)
        out[(grids[g][pos] - 1) * 16 + pos][g / 64] |= uint64_t{1} << (g % 64);
    }
    return out;
  }();
  return sets;
}

const std::vector<Grid>& GenerateAllGrids() {
  static const std::vector<Grid> grids = [] {
    std::vector<Grid> out;
    Grid g{};
    Enumerate(g, 0, out);
    return out;
  }();
  return grids;
}

std::span<const int64_t, 607> ShuffleRandTable() {
  return std::span<const int64_t, 607>(kLaggedFibonacciTable);
}

ShuffleRand::ShuffleRand(int64_t seed) {
  // Reduces the seed modulo 2^31 - 1, so -5 becomes kM - 5. Zero is replaced because the
  // multiplication in step would keep it at zero forever.
  constexpr int64_t kM = (1LL << 31) - 1;
  int64_t x = seed % kM;
  if (x < 0) x += kM;
  if (x == 0) x = 89482311;
  auto step = [&x] {
    // Computes 48271 x mod kM by quotient and remainder, as kM = 48271 * 44488 + 3399. For x =
    // 44488, hi is 1 and lo is 0, giving -3399, and adding kM restores the range.
    const int64_t hi = x / 44488, lo = x % 44488;
    x = 48271 * lo - 3399 * hi;
    if (x < 0) x += kM;
  };
  // The first twenty steps are thrown away. After that each word takes three, placed at bits 40,
  // 20 and 0, and is mixed with the fixed table.
  for (int i = -20; i < 607; ++i) {
    step();
    if (i >= 0) {
      uint64_t u = static_cast<uint64_t>(x) << 40;
      step();
      u ^= static_cast<uint64_t>(x) << 20;
      step();
      u ^= static_cast<uint64_t>(x);
      u ^= static_cast<uint64_t>(kLaggedFibonacciTable[i]);
      word_[i] = u;
    }
  }
}

// Both indices walk down a ring of 607 words at a fixed distance. The first call adds words 333
// and 606, wrapping modulo 2^64, and overwrites word 333, which feeds later output.
uint64_t ShuffleRand::Uint64() {
  if (--tap_ < 0) tap_ += 607;
  if (--feed_ < 0) feed_ += 607;
  const uint64_t x = word_[feed_] + word_[tap_];
  word_[feed_] = x;
  return x;
}

uint32_t ShuffleRand::Bounded(uint32_t n) {
  uint64_t prod = static_cast<uint64_t>(Uint32()) * n;
  uint32_t low = static_cast<uint32_t>(prod);
  if (low < n) {
    // This is 2^32 mod n, the count of surplus low halves to redraw: 1 for n = 3, 0 for a power of
    // two. It is below n, so low >= n needs no division.
    const uint32_t t = static_cast<uint32_t>(-n) % n;
    while (low < t) {
      prod = static_cast<uint64_t>(Uint32()) * n;
      low = static_cast<uint32_t>(prod);
    }
  }
  return static_cast<uint32_t>(prod >> 32);
}

uint32_t packHintsToKey(uint8_t h0, uint8_t h1, uint8_t h2, uint8_t h3) {
  if (h1 < h0) std::swap(h0, h1);
  if (h3 < h2) std::swap(h2, h3);
  // With both pairs sorted, these two steps settle the smallest and the largest, and the last one
  // orders the middle. 4a 01 ff 20 becomes 01 4a 20 ff, then 01 20 4a ff.
  if (h2 < h0) std::swap(h0, h2);
  if (h3 < h1) std::swap(h1, h3);
  if (h2 < h1) std::swap(h1, h2);
  return (uint32_t{h0} << 24) | (uint32_t{h1} << 16) | (uint32_t{h2} << 8) | h3;
}

// Each symbol gives one bit its role, bit 7 first: x marks a hint, p holds the value index, v the
// position. Length, symbols and counts are checked in that order.
common::Result<ByteLayout> NewCustomLayout(std::string_view pattern) {
  const std::string cleaned = CleanPattern(pattern);
  if (cleaned.size() != 8) {
    return std::unexpected(common::Errorf("custom table must have 8 symbols, got {}", cleaned.size()));
  }
  std::vector<uint8_t> x, p, v;
  for (size_t i = 0; i < 8; ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << (7 - i));
    switch (cleaned[i]) {
      case 'x':
        x.push_back(bit);
        break;
      case 'p':
        p.push_back(bit);
        break;
      case 'v':
        v.push_back(bit);
        break;
      default:
        return std::unexpected(common::Errorf("invalid char '{}' in custom table", cleaned[i]));
    }
  }
  if (x.size() != 2 || p.size() != 2 || v.size() != 4) {
    return std::unexpected(common::Error("custom table must contain exactly 2 x, 2 p, 4 v"));
  }
  ByteLayout l;
  l.name = "custom(" + cleaned + ")";
  const uint8_t x_mask = x[0] | x[1];
  l.hintMask = l.hintValue = x_mask;
  for (int val = 0; val < 4; ++val) {
    for (int pos = 0; pos < 16; ++pos) {
      // For "xxppvvvv", value index 2 and position 5 give 0xC0 | 0x20 | 0x05 = 0xE5, which the
      // loop below decodes to 32 + 5 = group 37.
      uint8_t b = x_mask;
      if (val & 2) b |= p[0];
      if (val & 1) b |= p[1];
      for (int k = 0; k < 4; ++k) {
        if (pos & (8 >> k)) b |= v[k];
      }
      l.encodeHint[val][pos] = b;
    }
  }
  for (int b = 0; b < 256; ++b) {
    l.hintTable[b] = (b & x_mask) == x_mask;
    if (l.hintTable[b]) {
      int g = ((b & p[0]) ? 32 : 0) + ((b & p[1]) ? 16 : 0);
      for (int k = 0; k < 4; ++k) g += (b & v[k]) ? (8 >> k) : 0;
      l.decodeGroup[b] = static_cast<uint8_t>(g);
    }
    const bool one_x = ((b & x[0]) != 0) != ((b & x[1]) != 0);
    // A byte with a single x bit is no hint. Five set bits leave 22 bytes per x bit, so the pool
    // has 44 entries for any valid pattern and front() below has a value.
    if (one_x && std::popcount(static_cast<unsigned>(b)) >= 5)
      l.paddingPool.push_back(static_cast<uint8_t>(b));
  }
  l.padMarker = l.paddingPool.front();
  FinishLayout(l);
  return l;
}

// The mode is lowered but not trimmed, so " ascii" is refused. The ascii modes return before the
// pattern is read, and even a malformed one is ignored.
common::Result<ByteLayout> ResolveLayout(std::string_view mode, std::string_view custom_pattern) {
  const std::string m = Lower(mode);
  if (m == "ascii" || m == "prefer_ascii") return NewASCIILayout();
  if (m == "entropy" || m == "prefer_entropy" || m.empty()) {
    if (!Trim(custom_pattern).empty()) return NewCustomLayout(custom_pattern);
    return NewEntropyLayout();
  }
  return std::unexpected(common::Errorf(kInvalidMode, mode));
}

common::Result<std::pair<AsciiMode, AsciiMode>> ParseASCIIMode(std::string_view text) {
  const std::string t = Lower(Trim(text));
  if (t == "ascii" || t == "prefer_ascii") return std::pair{AsciiMode::kAscii, AsciiMode::kAscii};
  if (t == "entropy" || t == "prefer_entropy" || t.empty())
    return std::pair{AsciiMode::kEntropy, AsciiMode::kEntropy};
  if (t.starts_with("up_")) {
    const std::string_view rest = std::string_view(t).substr(3);
    const size_t cut = rest.find("_down_");
    if (cut != std::string_view::npos) {
      auto up = ModeToken(rest.substr(0, cut));
      auto down = ModeToken(rest.substr(cut + 6));
      if (up && down) return std::pair{*up, *down};
    }
  }
  return std::unexpected(common::Errorf(kInvalidMode, text));
}

// Spellings of one pair collapse: "", "entropy" and "up_entropy_down_entropy" all give
// "prefer_entropy". NewTableWithCustom hashes this form, so the spelling does not alter the hint.
common::Result<std::string> NormalizeASCIIMode(std::string_view text) {
  auto modes = ParseASCIIMode(text);
  if (!modes) return std::unexpected(modes.error());
  auto name = [](AsciiMode m) { return m == AsciiMode::kAscii ? "ascii" : "entropy"; };
  if (modes->first == modes->second) return std::string("prefer_") + name(modes->first);
  return std::string("up_") + name(modes->first) + "_down_" + name(modes->second);
}

uint32_t TableHintFingerprint(std::string_view seed, std::string_view normalized_type,
                              std::string_view up_pattern, std::string_view down_pattern) {
  static constexpr uint8_t kZero[1] = {0};
  // Blanks inside a pattern stay, so two spellings of the same layout get different fingerprints.
  const std::string up = Lower(Trim(up_pattern)), down = Lower(Trim(down_pattern));
  // The zero bytes keep the field borders: without them seed "ab" with type "c" would hash like
  // "a" with "bc".
  const auto digest = lib::crypto::Sha256({Bytes("sudoku-table-hint"), kZero, Bytes(seed), kZero,
                                           Bytes(normalized_type), kZero, Bytes(up), kZero, Bytes(down)});
  return (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | digest[3];
}

common::Result<TablePtr> NewTableWithCustom(std::string_view seed, std::string_view table_type,
                                            std::string_view custom_pattern) {
  auto modes = ParseASCIIMode(table_type);
  if (!modes) return std::unexpected(modes.error());
  const std::string normalized = *NormalizeASCIIMode(table_type);
  const auto [up, down] = *modes;
  // An ascii direction drops the pattern before hashing, so it changes neither that layout nor the
  // hint.
  const std::string_view up_pattern = up == AsciiMode::kEntropy ? custom_pattern : std::string_view();
  const std::string_view down_pattern = down == AsciiMode::kEntropy ? custom_pattern : std::string_view();
  const uint32_t hint = TableHintFingerprint(seed, normalized, up_pattern, down_pattern);
  auto mode_text = [](AsciiMode m) { return m == AsciiMode::kAscii ? "prefer_ascii" : "prefer_entropy"; };

  auto up_layout = ResolveLayout(mode_text(up), up_pattern);
  if (!up_layout) return std::unexpected(up_layout.error());
  // Both directions live in one allocation so that their mutual references stay valid.
  struct Pair {
    Table up, down;
  };
  auto pair = std::make_shared<Pair>();
  pair->up = TableBuilder::Build(seed, *up_layout);
  // Equal directions share layout and seed, so one table serves both and down stays unbuilt.
  if (up == down) {
    TableBuilder::Self(pair->up, hint);
  } else {
    auto down_layout = ResolveLayout(mode_text(down), down_pattern);
    if (!down_layout) return std::unexpected(down_layout.error());
    pair->down = TableBuilder::Build(seed, *down_layout);
    TableBuilder::Link(pair->up, pair->down, hint);
  }
  // The aliasing constructor exposes up but owns the whole Pair, so holding the uplink table keeps
  // its opposite alive.
  return TablePtr(pair, &pair->up);
}

common::Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed,
                                                                  std::string_view table_type,
                                                                  std::string_view custom_pattern,
                                                                  const std::vector<std::string>& patterns) {
  auto modes = ParseASCIIMode(table_type);
  if (!modes) return std::unexpected(modes.error());
  std::vector<TablePtr> out;
  // One bad pattern fails the whole call, and no partial list is returned.
  for (const std::string& p : NormalizeCustomPatterns(custom_pattern, patterns)) {
    auto t = NewTableWithCustom(seed, table_type, Trim(p));
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

common::Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view seed, std::string_view table_type, std::string_view custom_pattern,
    const std::vector<std::string>& patterns) {
  auto modes = ParseASCIIMode(table_type);
  if (!modes) return std::unexpected(modes.error());
  std::vector<std::string> list = NormalizeCustomPatterns(custom_pattern, patterns);
  // {"xpxvvpvv"} becomes {"", "xpxvvpvv"}. A blank first entry already yields the plain table, so
  // it is not doubled.
  if (modes->first == AsciiMode::kEntropy && !Trim(list.front()).empty())
    list.insert(list.begin(), std::string());
  return NewTablesWithCustomPatterns(seed, table_type, "", list);
}

SudokuRand SudokuRand::Seeded() {
  std::array<uint8_t, 8> b{};
  uint64_t s = 0;
  if (lib::crypto::SystemRandom(b)) {
    for (uint8_t v : b) s = (s << 8) | v;
  } else {
    s = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
  }
  return SudokuRand(s);
}

}  // namespace transport::sudoku
