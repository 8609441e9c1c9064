#include "component/trie/domain_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>

#include "component/trie/text.h"

namespace component::trie {
namespace {

// Rank and select positions are signed 32-bit, so a bitmap may hold at most this many words.
constexpr int64_t kMaxBitmapWords = std::numeric_limits<int32_t>::max() / 64;
// More leaves than bitmap one bits, or labels than zero bits, can never be reached.
constexpr int64_t kMaxLeavesWords = kMaxBitmapWords + 1;
constexpr int64_t kMaxLabels = std::numeric_limits<int32_t>::max();
// Lists are read in pieces of this many bytes, so memory follows the data that actually arrives.
constexpr size_t kReadPiece = 1 << 16;

struct qElt {
  size_t s, e, col;
};

struct wildcardCursor {
  uint64_t bmIdx;  // the "*" edge
  size_t index;    // key position where it was met
  uint64_t node;   // the node the edge leaves, which gives the child without a rank
};

// Saved wildcards of one lookup; a few fit inline, so that most lookups allocate only their key.
class WildcardStack {
 public:
  bool empty() const { return size_ == 0; }
  void push_back(wildcardCursor c) {
    if (size_ < kInline) {
      inline_[size_] = c;
    } else {
      spill_.push_back(c);
    }
    ++size_;
  }
  wildcardCursor back() const { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
  void pop_back() {
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }

 private:
  static constexpr size_t kInline = 8;
  wildcardCursor inline_[kInline];
  std::vector<wildcardCursor> spill_;
  size_t size_ = 0;
};

// Running one-bit counts per byte: byte i of PrefixBytes(x) is the count in bytes 0..i. Portable: the
// baseline x86-64 target has no popcnt instruction, and the library call std::popcount falls back to
// would dominate a lookup.
inline uint64_t PrefixBytes(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return x * 0x0101010101010101ull;
}

// kSelectInByte[b][j]: the position of one bit number j (from 0) of byte b.
constexpr auto kSelectInByte = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned j = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((b >> bit) & 1) t[b][j++] = static_cast<uint8_t>(bit);
    }
  }
  return t;
}();

// The position of one bit number j of `x`, which must have more than j one bits. Branch-free: the
// byte holding it is the number of bytes whose running count is at most j.
inline unsigned SelectInWord(uint64_t x, unsigned j) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t sums = PrefixBytes(x);
  uint64_t at_most = ((j * kOnes) | kHigh) - sums;  // high bit of byte i set when sums_i <= j
  unsigned byte = static_cast<unsigned>((((at_most & kHigh) >> 7) * kOnes) >> 56);
  unsigned shift = byte * 8;
  unsigned before = shift == 0 ? 0 : static_cast<unsigned>((sums >> (shift - 8)) & 0xff);
  return shift + kSelectInByte[(x >> shift) & 0xff][j - before];
}

void SetBit(std::vector<uint64_t>& words, uint64_t pos) {
  if (words.size() <= pos / 64) words.resize(pos / 64 + 1, 0);
  words[pos / 64] |= uint64_t{1} << (pos % 64);
}

}  // namespace

DomainSet DomainSet::FromPatterns(std::vector<std::string> patterns) {
  std::vector<std::string> keys;
  keys.reserve(patterns.size());
  for (const std::string& p : patterns) keys.push_back(ReverseText(p));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  DomainSet set;
  if (keys.empty()) return set;
  std::vector<uint64_t> bitmap;
  uint64_t bits = 0;  // bits of labelBitmap written so far
  std::deque<qElt> queue{{0, keys.size(), 0}};
  for (uint64_t node = 0; !queue.empty(); ++node) {
    qElt elt = queue.front();
    queue.pop_front();
    if (keys[elt.s].size() == elt.col) {
      SetBit(set.leaves_, node);
      ++elt.s;
    }
    for (size_t j = elt.s; j < elt.e;) {
      size_t from = j;
      uint8_t c = static_cast<uint8_t>(keys[j][elt.col]);
      while (j < elt.e && static_cast<uint8_t>(keys[j][elt.col]) == c) ++j;
      queue.push_back({from, j, elt.col + 1});
      set.labels_.push_back(c);
      ++bits;  // a zero bit per edge
    }
    SetBit(bitmap, bits++);
  }
  set.init(std::move(bitmap));
  return set;
}

void DomainSet::init(std::vector<uint64_t> bitmap) {
  // Each word is stored with the count of one bits before it, so that a rank or a select step reads
  // one cache line where the word and the count would otherwise be two. A last entry holds the total.
  bitmap_.clear();
  bitmap_.reserve(bitmap.size() + 1);
  selects_.clear();
  int64_t ones = 0;
  for (size_t w = 0; w < bitmap.size(); ++w) {
    uint64_t word = bitmap[w];
    bitmap_.push_back({word, static_cast<uint64_t>(ones)});
    for (uint64_t m = word; m != 0; m &= m - 1) {
      if (ones % 32 == 0) selects_.push_back(static_cast<int32_t>(w * 64 + std::countr_zero(m)));
      ++ones;
    }
  }
  bitmap_.push_back({0, static_cast<uint64_t>(ones)});
  total_ones_ = static_cast<uint64_t>(ones);
}

std::vector<uint64_t> DomainSet::LabelBitmap() const {
  std::vector<uint64_t> words;
  words.reserve(bitmapWords());
  for (size_t w = 0; w < bitmapWords(); ++w) words.push_back(bitmap_[w].bits);
  return words;
}

bool DomainSet::leaf(uint64_t node) const {
  return node / 64 < leaves_.size() && ((leaves_[node / 64] >> (node % 64)) & 1) != 0;
}

// Position of the one bit numbered k: from the sample of every 32nd one bit, skip whole words by their
// counts, then select inside the word.
bool DomainSet::select(uint64_t k, uint64_t& out) const {
  if (k >= total_ones_) return false;
  uint64_t w = static_cast<uint64_t>(selects_[k / 32]) / 64;
  // The last entry holds the total, which is above k, so this stops inside the bitmap.
  while (bitmap_[w + 1].rank <= k) ++w;
  out = w * 64 + SelectInWord(bitmap_[w].bits, static_cast<unsigned>(k - bitmap_[w].rank));
  return true;
}

// The first bit of node n's run: just after the one bit that closes node n - 1.
bool DomainSet::start(uint64_t node, uint64_t& pos) const {
  if (node == 0) {
    pos = 0;
    return true;
  }
  if (!select(node - 1, pos)) return false;
  ++pos;
  return true;
}

// The closing one bit of the run that starts at `pos`.
bool DomainSet::runEnd(uint64_t pos, uint64_t& end) const {
  uint64_t w = pos / 64;
  const size_t words = bitmapWords();
  if (w >= words) return false;
  uint64_t word = bitmap_[w].bits & (~uint64_t{0} << (pos % 64));
  while (word == 0) {
    if (++w == words) return false;
    word = bitmap_[w].bits;
  }
  end = w * 64 + static_cast<uint64_t>(std::countr_zero(word));
  return true;
}

namespace {

// The lookup key: the name reversed by code point and lower-cased. Names that fit the buffer and are
// ASCII (nearly all) are made without allocating.
class LookupKey {
 public:
  explicit LookupKey(std::string_view name) {
    if (name.size() <= sizeof buf_ &&
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      size_t n = name.size();
      for (size_t i = 0; i < n; ++i) {
        char c = name[n - 1 - i];
        buf_[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      }
      key_ = std::string_view(buf_, n);
    } else {
      heap_ = ReverseLowerText(name);
      key_ = heap_;
    }
  }
  std::string_view view() const { return key_; }

 private:
  char buf_[256];
  std::string heap_;
  std::string_view key_;
};

}  // namespace

bool DomainSet::Has(std::string_view name) const {
  if (bitmap_.empty()) return false;
  const LookupKey lookup(name);
  const std::string_view key = lookup.view();
  const uint8_t* labels = labels_.data();
  WildcardStack stack;
  uint64_t node = 0;
  uint64_t b = 0;  // first edge of `node` still to look at
  size_t i = 0;
  for (;;) {
    bool backtrack = false;
    while (i < key.size()) {
      uint64_t end;
      if (!runEnd(b, end) || b < node || end - node > labels_.size()) return false;
      // The edges of `node` are bits b..end-1, their labels labels[b - node ..] in ascending byte order.
      // Every wildcard edge is saved (or answers, for "+") and the exact edge is followed first; the
      // scan stops once the labels pass both the key byte and the wildcards.
      const uint8_t c = static_cast<uint8_t>(key[i]);
      const uint8_t stop = std::max<uint8_t>(c, '+');
      uint64_t exact = end;
      for (uint64_t e = b; e < end; ++e) {
        uint8_t label = labels[e - node];
        if (label == c && label != '*' && label != '+') {
          exact = e;
        } else if (label == '+') {
          return true;
        } else if (label == '*') {
          stack.push_back({e, i, node});
        }
        if (label >= stop) break;
      }
      if (exact == end) {
        backtrack = true;
        break;
      }
      // Exactly `node` one bits precede node's run, so the edge's child is the number of zero bits up
      // to and including it.
      node = exact + 1 - node;
      if (!start(node, b)) return false;
      ++i;
    }
    if (!backtrack && leaf(node)) return true;
    // Resume the newest saved wildcard, which takes one label of the key.
    for (;;) {
      if (stack.empty()) return false;
      wildcardCursor cur = stack.back();
      stack.pop_back();
      uint64_t n = cur.bmIdx + 1 - cur.node;
      size_t j = key.find('.', cur.index);
      if (j == std::string_view::npos) {
        if (leaf(n)) return true;
        continue;
      }
      uint64_t d, end;
      if (!start(n, d) || !runEnd(d, end)) return false;
      if (d < n || end - n > labels_.size()) return false;
      const uint8_t* run = labels + (d - n);
      const void* dot = std::memchr(run, '.', end - d);
      if (dot == nullptr) continue;
      // Go on from the "." edge, which then matches the "." of the key.
      node = n;
      b = d + static_cast<uint64_t>(static_cast<const uint8_t*>(dot) - run);
      i = j;
      break;
    }
  }
}

namespace {

using ReadFn = std::function<common::Result<size_t>(std::span<uint8_t>)>;

// Fills `buf` completely: end of data before the first byte of a field is EOF, after it an unexpected
// EOF. `resumed` tells that earlier pieces of the same field were read already.
common::Result<void> ReadFull(const ReadFn& read, std::span<uint8_t> buf, bool resumed = false) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = read(buf.subspan(got));
    if (!n) return common::Fail(n.error());
    if (*n == 0) {
      return common::Fail(got == 0 && !resumed ? common::errors::ErrEOF : common::errors::ErrUnexpectedEOF);
    }
    got += *n;
  }
  return {};
}

common::Result<int64_t> ReadCount(const ReadFn& read, int64_t max) {
  uint8_t raw[8];
  if (auto r = ReadFull(read, raw); !r) return common::Fail(r.error());
  uint64_t v = 0;
  for (uint8_t byte : raw) v = (v << 8) | byte;
  auto count = static_cast<int64_t>(v);
  if (count <= 0 || count > max) return common::Fail(std::string(ErrLengthInvalid));
  return count;
}

common::Result<void> ReadWords(const ReadFn& read, int64_t count, std::vector<uint64_t>& out) {
  std::vector<uint8_t> piece;
  for (int64_t left = count; left > 0;) {
    size_t words = std::min<size_t>(static_cast<size_t>(left), kReadPiece / 8);
    piece.resize(words * 8);
    if (auto r = ReadFull(read, piece, left != count); !r) return common::Fail(r.error());
    for (size_t w = 0; w < words; ++w) {
      uint64_t v = 0;
      for (size_t k = 0; k < 8; ++k) v = (v << 8) | piece[w * 8 + k];
      out.push_back(v);
    }
    left -= static_cast<int64_t>(words);
  }
  return {};
}

}  // namespace

common::Result<DomainSet> ReadDomainSetBinFrom(const ReadFn& read) {
  uint8_t version;
  if (auto r = ReadFull(read, {&version, 1}); !r) return common::Fail(r.error());
  if (version != 1) return common::Fail(std::string(ErrVersionInvalid));

  DomainSet set;
  auto leaves = ReadCount(read, kMaxLeavesWords);
  if (!leaves) return common::Fail(leaves.error());
  if (auto r = ReadWords(read, *leaves, set.leaves_); !r) return common::Fail(r.error());

  auto bitmap = ReadCount(read, kMaxBitmapWords);
  if (!bitmap) return common::Fail(bitmap.error());
  std::vector<uint64_t> words;
  if (auto r = ReadWords(read, *bitmap, words); !r) return common::Fail(r.error());

  auto labels = ReadCount(read, kMaxLabels);
  if (!labels) return common::Fail(labels.error());
  for (int64_t left = *labels; left > 0;) {
    size_t n = std::min<size_t>(static_cast<size_t>(left), kReadPiece);
    size_t at = set.labels_.size();
    set.labels_.resize(at + n);
    if (auto r = ReadFull(read, std::span<uint8_t>(set.labels_).subspan(at, n), at != 0); !r) {
      return common::Fail(r.error());
    }
    left -= static_cast<int64_t>(n);
  }
  set.init(std::move(words));
  return set;
}

common::Result<DomainSet> ReadDomainSetBin(std::span<const uint8_t>& in) {
  return ReadDomainSetBinFrom([&in](std::span<uint8_t> buf) -> common::Result<size_t> {
    size_t n = std::min(buf.size(), in.size());
    if (n > 0) std::memcpy(buf.data(), in.data(), n);
    in = in.subspan(n);
    return n;
  });
}

}  // namespace component::trie
