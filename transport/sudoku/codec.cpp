/*
 * Turns payload bytes into wire bytes drawn from a table and back, in two forms. The plain form
 * sends a byte as four hints, one of its codes picked at random and shuffled; its reader skips
 * other bytes, collects four hints and looks them up. The packed form sends six bits per hint
 * byte, and a marker tells its reader to drop leftover bits. Both readers carry a partial group
 * between calls, so input must be fed in wire order. The bulk loops start only on a group boundary
 * and leave what they cannot take to the bytewise code.
 */
#include "transport/sudoku/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "transport/sudoku/packed_simd.h"

namespace transport::sudoku {
namespace {

// The rows are in lexicographic order. Reordering them would change the wire bytes that a given
// seed produces.
constexpr uint8_t kPerms[24][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 3, 1, 2},
                                   {0, 3, 2, 1}, {1, 0, 2, 3}, {1, 0, 3, 2}, {1, 2, 0, 3}, {1, 2, 3, 0},
                                   {1, 3, 0, 2}, {1, 3, 2, 0}, {2, 0, 1, 3}, {2, 0, 3, 1}, {2, 1, 0, 3},
                                   {2, 1, 3, 0}, {2, 3, 0, 1}, {2, 3, 1, 0}, {3, 0, 1, 2}, {3, 0, 2, 1},
                                   {3, 1, 0, 2}, {3, 1, 2, 0}, {3, 2, 0, 1}, {3, 2, 1, 0}};

// This many leading payload bytes of each packed write go through the bitwise path with forced
// padding among them.
constexpr size_t kProtectedPrefix = 14;

// Room for `more` bytes; the buffer grows geometrically, as callers append many encodings to one.
template <typename Out>
void Reserve(Out& out, size_t more) {
  const size_t need = out.size() + more;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
}

// Writes the low byte first on either kind of host, because the lookup entries keep the first
// output byte in their low bits.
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

// Scales one 32-bit draw into the range from lo up to hi. For 10 and 30 percent lo is 429496729
// and hi 1288490188, and a draw of 2^31 gives 858993458, about 20 percent. Equal bounds take no
// draw, so the generator does not advance.
uint64_t PickPaddingThreshold(SudokuRand* rng, int min, int max) {
  if (rng == nullptr) return 0;
  const int lo_pct = std::min(std::max(min, 0), 100);
  const int hi_pct = std::min(std::max(max, std::max(min, 0)), 100);
  const uint64_t lo = (static_cast<uint64_t>(lo_pct) << 32) / 100;
  const uint64_t hi = (static_cast<uint64_t>(hi_pct) << 32) / 100;
  if (hi > lo) return lo + ((static_cast<uint64_t>(rng->Uint32()) * (hi - lo)) >> 32);
  return lo;
}

// A threshold of 2^32 means always, which no 32-bit draw could express by comparison. Both
// extremes return without a draw, leaving the generator's sequence untouched.
bool ShouldPad(SudokuRand& rng, uint64_t threshold) {
  if (threshold == 0) return false;
  if (threshold >= (uint64_t{1} << 32)) return true;
  return rng.Uint32() < threshold;
}

// The threshold is drawn from the member rng_, so rng_ must stay declared before threshold_. The
// table is kept by pointer and must outlive the encoder.
Encoder::Encoder(const Table& table, int padding_min, int padding_max, SudokuRand rng)
    : table_(&table), rng_(rng), threshold_(PickPaddingThreshold(&rng_, padding_min, padding_max)) {}

template <typename Out>
void Encoder::Encode(std::span<const uint8_t> payload, Out& out) {
  if (payload.empty()) return;
  const auto& pool = table_->PaddingPool;
  const uint32_t pool_size = static_cast<uint32_t>(pool.size());
  // Sized for the most a byte can take (four hints, five padding bytes) and trimmed at the end.
  const size_t at = out.size();
  // The extra one is the padding that may follow the last byte: two payload bytes take at most 19.
  // The writes through `o` are not bounds-checked, so another pad() call would have to be counted
  // here.
  const size_t most = threshold_ == 0 ? 4 * payload.size() : 9 * payload.size() + 1;
  out.resize(at + most);
  uint8_t* o = out.data() + at;
  const auto pad = [&] {
    if (ShouldPad(rng_, threshold_)) *o++ = pool[rng_.Intn(pool_size)];
  };
  if (threshold_ == 0) {
    // No padding draws: the code and its order are the only randomness.
    for (uint8_t b : payload) {
      const auto& codes = table_->EncodeTable[b];
      // The code is drawn before the order; swapping the two draws would change the wire bytes for
      // a given seed.
      const uint8_t* code = codes[rng_.Intn(static_cast<uint32_t>(codes.size()))].data();
      const uint8_t* perm = kPerms[rng_.Intn(24)];
      o[0] = code[perm[0]];
      o[1] = code[perm[1]];
      o[2] = code[perm[2]];
      o[3] = code[perm[3]];
      o += 4;
    }
  } else {
    for (uint8_t b : payload) {
      pad();
      const auto& codes = table_->EncodeTable[b];
      const uint8_t* code = codes[rng_.Intn(static_cast<uint32_t>(codes.size()))].data();
      const uint8_t* perm = kPerms[rng_.Intn(24)];
      for (int j = 0; j < 4; ++j) {
        pad();
        *o++ = code[perm[j]];
      }
    }
    pad();
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

template <typename Out>
common::Result<void> Decoder::Feed(std::span<const uint8_t> raw, Out& out) {
  if (failed_) return std::unexpected(ErrMapMiss());
  const size_t at = out.size();
  // Held and new hints together bound the output: 3 held and 5 new bytes make at most 2. The
  // second resize trims to what was decoded, so bytes before a failed group stay in `out`.
  out.resize(at + (raw.size() + count_) / 4);
  out.resize(at + Decode(raw, out.data() + at));
  if (failed_) return std::unexpected(ErrMapMiss());
  return {};
}

size_t Decoder::Decode(std::span<const uint8_t> raw, uint8_t* out) {
  if (failed_) return 0;
  const auto& hint = table_->layout.hintTable;
  uint8_t* o = out;
  const uint8_t* p = raw.data();
  const uint8_t* end = p + raw.size();
  while (p < end) {
    // Four hints in a row, the usual case, are decoded without the collector.
    if (count_ == 0) {
      if (PackedSimdAvailable()) {
        // The run may stop early at a group it cannot take; the scalar loop then goes on from
        // there.
        const size_t done = DecodeCodeRun(*table_, p, static_cast<size_t>(end - p) / 4, o);
        p += 4 * done;
        o += done;
      }
      // One padding byte among the four sends them to the collector below. Once that completes a
      // code, count_ is 0 again and this path resumes.
      while (end - p >= 4 && hint[p[0]] && hint[p[1]] && hint[p[2]] && hint[p[3]]) {
        const int v = table_->DecodeHints(p[0], p[1], p[2], p[3]);
        if (v < 0) {
          // A full collector marks an unknown group: count_ stays 4 past the loop only in that
          // case, and the last check turns it into failed_.
          std::copy(p, p + 4, hints_);
          count_ = 4;
          break;
        }
        *o++ = static_cast<uint8_t>(v);
        p += 4;
      }
      if (count_ == 4) break;
      // The fast path may have used up the input, and the read below does not check for that.
      if (p == end) break;
    }
    const uint8_t c = *p++;
    if (!hint[c]) continue;
    hints_[count_++] = c;
    if (count_ < 4) continue;
    const int v = table_->DecodeHints(hints_[0], hints_[1], hints_[2], hints_[3]);
    if (v < 0) break;
    *o++ = static_cast<uint8_t>(v);
    count_ = 0;
  }
  if (count_ == 4) failed_ = true;
  return static_cast<size_t>(o - out);
}

PackedEncoder::PackedEncoder(const Table& table, int padding_min, int padding_max, SudokuRand rng)
    : table_(&table), rng_(rng), threshold_(PickPaddingThreshold(&rng_, padding_min, padding_max)) {
  for (uint8_t b : table.PaddingPool) {
    // The marker is kept out of the padding, since a reader meeting it mid-stream would drop the
    // bits it holds.
    if (b != table.layout.padMarker) pad_pool_.push_back(b);
  }
}

template <typename Out>
void PackedEncoder::ForcedPad(Out& out) {
  out.push_back(pad_pool_[rng_.Intn(static_cast<uint32_t>(pad_pool_.size()))]);
}

template <typename Out>
void PackedEncoder::MaybePad(Out& out) {
  if (ShouldPad(rng_, threshold_)) ForcedPad(out);
}

template <typename Out>
void PackedEncoder::Emit(uint32_t group, Out& out) {
  MaybePad(out);
  out.push_back(table_->layout.encodeGroup[group & 0x3F]);
}

// Fewer than six bits are held between calls. From empty, the first byte emits one group and
// leaves 2 bits, the second emits one and leaves 4, and the third emits two and leaves none.
template <typename Out>
void PackedEncoder::ShiftIn(uint8_t b, Out& out) {
  bit_buf_ = (bit_buf_ << 8) | b;
  bit_count_ += 8;
  while (bit_count_ >= 6) {
    bit_count_ -= 6;
    Emit(static_cast<uint32_t>(bit_buf_ >> bit_count_), out);
    bit_buf_ &= (uint64_t{1} << bit_count_) - 1;
  }
}

template <typename Out>
void PackedEncoder::Encode(std::span<const uint8_t> payload, Out& out) {
  if (payload.empty()) return;
  Reserve(out, payload.size() * 3 / 2 + 32);
  const size_t k = std::min(payload.size(), kProtectedPrefix);
  // Padding the first bytes of every write hides the fixed-looking start of a record.
  ForcedPad(out);
  if (rng_.Intn(2) == 1) ForcedPad(out);
  // `gap` is the number of prefix bytes, one or two, before the next forced padding byte.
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
  // Here either no bits are held or the payload is used up, so the triples start on a group
  // boundary. The 14 prefix bytes are 112 bits, which leaves 4 over; one more byte makes 12, and
  // the triples begin at index 15.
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
      // It may encode fewer triples than asked, so the pointers advance by its result and the
      // scalar loop does the rest.
      t = EncodePackedTriples(alphabet.data(), p, triples, o);
      p += 3 * t;
      o += 4 * t;
    }
    for (; t < triples; ++t, p += 3, o += 4) {
      const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      // Each lookup gives two wire bytes, the earlier one in the low half, so the first twelve
      // bits belong in the low 16 bits of the word.
      const uint32_t w = uint32_t{enc[v >> 12]} | (uint32_t{enc[v & 0xFFF]} << 16);
      StoreLittle32(o, w);
    }
    i += 3 * triples;
  }
  // Runs only with padding on, as the bulk path leaves fewer than three bytes. `i` never passes
  // the size, so the unsigned difference cannot wrap.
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
  // Left-over bits are filled with zeros to a whole group: a lone 0xB7 sends 45, then its last two
  // bits as 48. The reader gets 12 bits, outputs one byte and holds 4 zeros, which the marker
  // makes it drop; otherwise the next write would be read out of step.
  if (bit_count_ > 0) {
    Emit(static_cast<uint32_t>(bit_buf_ << (6 - bit_count_)), out);
    bit_buf_ = 0;
    bit_count_ = 0;
    out.push_back(table_->layout.padMarker);
  }
  MaybePad(out);
}

// Encode leaves no bits held, so after it this adds at most one padding byte.
template <typename Out>
void PackedEncoder::Flush(Out& out) {
  if (bit_count_ > 0) {
    out.push_back(table_->layout.encodeGroup[(bit_buf_ << (6 - bit_count_)) & 0x3F]);
    out.push_back(table_->layout.padMarker);
    bit_buf_ = 0;
    bit_count_ = 0;
  }
  MaybePad(out);
}

template <typename Out>
void PackedDecoder::Feed(std::span<const uint8_t> raw, Out& out) {
  // At most 6 bits per raw byte come out, plus up to 6 held from the last call: size once (with room
  // for the fast path's fourth byte), trim at the end.
  const size_t at = out.size();
  out.resize(at + raw.size() * 3 / 4 + 4);
  out.resize(at + Decode(raw, out.data() + at));
}

// In place the output never passes the input: three bytes out for four in, and every store comes
// after the loads of the bytes it overwrites.
size_t PackedDecoder::Decode(std::span<const uint8_t> raw, uint8_t* out) {
  const ByteLayout& l = table_->layout;
  uint8_t* o = out;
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
        // 64 hint bytes carry 48 payload bytes, so 192 used means 144 written.
        o += used / 64 * 48;
      }
      const auto& d = table_->packed.decode;
      while (end - p >= 4) {
        const uint32_t w = d[0][p[0]] | d[1][p[1]] | d[2][p[2]] | d[3][p[3]];
        // The bytewise code below takes over at a non-hint. If that byte is padding, count stays 0
        // and the next turn is back on the fast path.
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
      // Between wire bytes count is 0, 2, 4 or 6, so a group completes at most one byte: 6 held
      // and 6 new give one byte and leave 4.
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
  // The state lives in locals during the loop and must be written back for a group split across
  // calls to continue.
  bits_ = bits;
  bit_count_ = count;
  return static_cast<size_t>(o - out);
}

// The template bodies are in this source file, so each output type that callers use must be
// instantiated here, or linking fails.
#define SUDOKU_CODEC_OUTPUT(Out)                                               \
  template void Encoder::Encode(std::span<const uint8_t>, Out&);               \
  template common::Result<void> Decoder::Feed(std::span<const uint8_t>, Out&); \
  template void PackedEncoder::Encode(std::span<const uint8_t>, Out&);         \
  template void PackedEncoder::Flush(Out&);                                    \
  template void PackedDecoder::Feed(std::span<const uint8_t>, Out&);
SUDOKU_CODEC_OUTPUT(std::vector<uint8_t>)
SUDOKU_CODEC_OUTPUT(Bytes)
#undef SUDOKU_CODEC_OUTPUT

}  // namespace transport::sudoku
