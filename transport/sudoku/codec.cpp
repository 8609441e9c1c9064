#include "transport/sudoku/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "transport/sudoku/packed_simd.h"

namespace transport::sudoku {
namespace {

constexpr uint8_t kPerms[24][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 3, 1, 2},
                                   {0, 3, 2, 1}, {1, 0, 2, 3}, {1, 0, 3, 2}, {1, 2, 0, 3}, {1, 2, 3, 0},
                                   {1, 3, 0, 2}, {1, 3, 2, 0}, {2, 0, 1, 3}, {2, 0, 3, 1}, {2, 1, 0, 3},
                                   {2, 1, 3, 0}, {2, 3, 0, 1}, {2, 3, 1, 0}, {3, 0, 1, 2}, {3, 0, 2, 1},
                                   {3, 1, 0, 2}, {3, 1, 2, 0}, {3, 2, 0, 1}, {3, 2, 1, 0}};

constexpr size_t kProtectedPrefix = 14;

// Room for `more` bytes; the buffer grows geometrically, as callers append many encodings to one.
void Reserve(std::vector<uint8_t>& out, size_t more) {
  const size_t need = out.size() + more;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
}

void StoreLittle32(uint8_t* o, uint32_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(o, &w, 4);
  } else {
    for (int k = 0; k < 4; ++k) o[k] = static_cast<uint8_t>(w >> (8 * k));
  }
}

}  // namespace

const common::Error& ErrMapMiss() {
  static const common::Error e = common::Error::Sentinel("INVALID_SUDOKU_MAP_MISS");
  return e;
}

uint64_t PickPaddingThreshold(SudokuRand* rng, int min, int max) {
  if (rng == nullptr) return 0;
  const int lo_pct = std::min(std::max(min, 0), 100);
  const int hi_pct = std::min(std::max(max, std::max(min, 0)), 100);
  const uint64_t lo = (static_cast<uint64_t>(lo_pct) << 32) / 100;
  const uint64_t hi = (static_cast<uint64_t>(hi_pct) << 32) / 100;
  if (hi > lo) return lo + ((static_cast<uint64_t>(rng->Uint32()) * (hi - lo)) >> 32);
  return lo;
}

bool ShouldPad(SudokuRand& rng, uint64_t threshold) {
  if (threshold == 0) return false;
  if (threshold >= (uint64_t{1} << 32)) return true;
  return rng.Uint32() < threshold;
}

Encoder::Encoder(const Table& table, int padding_min, int padding_max, SudokuRand rng)
    : table_(&table), rng_(rng), threshold_(PickPaddingThreshold(&rng_, padding_min, padding_max)) {}

void Encoder::MaybePad(std::vector<uint8_t>& out) {
  if (ShouldPad(rng_, threshold_)) {
    const auto& pool = table_->PaddingPool;
    out.push_back(pool[rng_.Intn(static_cast<uint32_t>(pool.size()))]);
  }
}

void Encoder::Encode(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  if (payload.empty()) return;
  Reserve(out, payload.size() * 6 + 1);
  for (uint8_t b : payload) {
    MaybePad(out);
    const auto& codes = table_->EncodeTable[b];
    const Code& code = codes[rng_.Intn(static_cast<uint32_t>(codes.size()))];
    const uint8_t* perm = kPerms[rng_.Intn(24)];
    for (int j = 0; j < 4; ++j) {
      MaybePad(out);
      out.push_back(code[perm[j]]);
    }
  }
  MaybePad(out);
}

common::Result<void> Decoder::Feed(std::span<const uint8_t> raw, std::vector<uint8_t>& out) {
  if (failed_) return std::unexpected(ErrMapMiss());
  const auto& hint = table_->layout.hintTable;
  for (uint8_t c : raw) {
    if (!hint[c]) continue;
    hints_[count_++] = c;
    if (count_ < 4) continue;
    const int v = table_->Decode(packHintsToKey(hints_[0], hints_[1], hints_[2], hints_[3]));
    if (v < 0) {
      failed_ = true;
      return std::unexpected(ErrMapMiss());
    }
    out.push_back(static_cast<uint8_t>(v));
    count_ = 0;
  }
  return {};
}

PackedEncoder::PackedEncoder(const Table& table, int padding_min, int padding_max, SudokuRand rng)
    : table_(&table), rng_(rng), threshold_(PickPaddingThreshold(&rng_, padding_min, padding_max)) {
  for (uint8_t b : table.PaddingPool) {
    if (b != table.layout.padMarker) pad_pool_.push_back(b);
  }
}

void PackedEncoder::ForcedPad(std::vector<uint8_t>& out) {
  out.push_back(pad_pool_[rng_.Intn(static_cast<uint32_t>(pad_pool_.size()))]);
}

void PackedEncoder::MaybePad(std::vector<uint8_t>& out) {
  if (ShouldPad(rng_, threshold_)) ForcedPad(out);
}

void PackedEncoder::Emit(uint32_t group, std::vector<uint8_t>& out) {
  MaybePad(out);
  out.push_back(table_->layout.encodeGroup[group & 0x3F]);
}

void PackedEncoder::ShiftIn(uint8_t b, std::vector<uint8_t>& out) {
  bit_buf_ = (bit_buf_ << 8) | b;
  bit_count_ += 8;
  while (bit_count_ >= 6) {
    bit_count_ -= 6;
    Emit(static_cast<uint32_t>(bit_buf_ >> bit_count_), out);
    bit_buf_ &= (uint64_t{1} << bit_count_) - 1;
  }
}

void PackedEncoder::Encode(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  if (payload.empty()) return;
  Reserve(out, payload.size() * 3 / 2 + 32);
  const size_t k = std::min(payload.size(), kProtectedPrefix);
  // Padding the first bytes of every write hides the fixed-looking start of a record.
  ForcedPad(out);
  if (rng_.Intn(2) == 1) ForcedPad(out);
  uint32_t gap = rng_.Intn(2) + 1, counter = 0;
  size_t i = 0;
  for (; i < k; ++i) {
    ShiftIn(payload[i], out);
    if (++counter == gap) {
      ForcedPad(out);
      gap = rng_.Intn(2) + 1;
      counter = 0;
    }
  }
  while (bit_count_ != 0 && i < payload.size()) ShiftIn(payload[i++], out);
  const auto& alphabet = table_->layout.encodeGroup;
  if (threshold_ == 0) {
    // No random padding: whole triples go straight into the buffer, twelve bits per lookup.
    const auto& enc = table_->packed.encode12;
    const size_t triples = (payload.size() - i) / 3;
    const size_t at = out.size();
    out.resize(at + 4 * triples);
    uint8_t* o = out.data() + at;
    const uint8_t* p = payload.data() + i;
    size_t t = 0;
    if (PackedSimdAvailable()) {
      t = EncodePackedTriples(alphabet.data(), p, triples, o);
      p += 3 * t;
      o += 4 * t;
    }
    for (; t < triples; ++t, p += 3, o += 4) {
      const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      const uint32_t w = uint32_t{enc[v >> 12]} | (uint32_t{enc[v & 0xFFF]} << 16);
      StoreLittle32(o, w);
    }
    i += 3 * triples;
  }
  for (; payload.size() - i >= 3; i += 3) {
    const uint8_t a = payload[i], b = payload[i + 1], c = payload[i + 2];
    MaybePad(out);
    out.push_back(alphabet[a >> 2]);
    MaybePad(out);
    out.push_back(alphabet[((a & 3) << 4) | (b >> 4)]);
    MaybePad(out);
    out.push_back(alphabet[((b & 0x0F) << 2) | (c >> 6)]);
    MaybePad(out);
    out.push_back(alphabet[c & 0x3F]);
  }
  for (; i < payload.size(); ++i) ShiftIn(payload[i], out);
  if (bit_count_ > 0) {
    Emit(static_cast<uint32_t>(bit_buf_ << (6 - bit_count_)), out);
    bit_buf_ = 0;
    bit_count_ = 0;
    out.push_back(table_->layout.padMarker);
  }
  MaybePad(out);
}

void PackedEncoder::Flush(std::vector<uint8_t>& out) {
  if (bit_count_ > 0) {
    out.push_back(table_->layout.encodeGroup[(bit_buf_ << (6 - bit_count_)) & 0x3F]);
    out.push_back(table_->layout.padMarker);
    bit_buf_ = 0;
    bit_count_ = 0;
  }
  MaybePad(out);
}

void PackedDecoder::Feed(std::span<const uint8_t> raw, std::vector<uint8_t>& out) {
  const ByteLayout& l = table_->layout;
  // At most 6 bits per raw byte come out, plus up to 6 held from the last call: size once (with room
  // for the fast path's fourth byte), trim at the end.
  const size_t at = out.size();
  out.resize(at + raw.size() * 3 / 4 + 4);
  uint8_t* o = out.data() + at;
  uint64_t bits = bits_;
  int count = bit_count_;
  const uint8_t* p = raw.data();
  const uint8_t* end = p + raw.size();
  const bool simd = PackedSimdAvailable();
  while (p < end) {
    // On a byte boundary, four hint bytes in a row are three payload bytes: one lookup per byte
    // gives its bits in place, and a byte that is no hint sets the flag.
    if (count == 0) {
      if (simd) {
        const size_t used =
            DecodePackedBlocks(table_->packed.values.data(), p, static_cast<size_t>(end - p), o);
        p += used;
        o += used / 64 * 48;
      }
      const auto& d = table_->packed.decode;
      while (end - p >= 4) {
        const uint32_t w = d[0][p[0]] | d[1][p[1]] | d[2][p[2]] | d[3][p[3]];
        if (w & PackedLookup::kNotHint) break;
        // Four bytes stored, three kept: the output has room for the fourth.
        StoreLittle32(o, w);
        o += 3;
        p += 4;
      }
      if (p == end) break;
    }
    const uint8_t c = *p++;
    if (l.hintTable[c]) {
      bits = (bits << 6) | l.decodeGroup[c];
      count += 6;
      if (count >= 8) {
        count -= 8;
        *o++ = static_cast<uint8_t>(bits >> count);
        bits &= (uint64_t{1} << count) - 1;
      }
    } else if (c == l.padMarker) {
      bits = 0;
      count = 0;
    }
  }
  bits_ = bits;
  bit_count_ = count;
  out.resize(static_cast<size_t>(o - out.data()));
}

}  // namespace transport::sudoku
