#include "component/trie/domain_set.h"

#include <algorithm>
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
  uint64_t bmIdx;
  size_t index;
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

// Portable popcount: the baseline x86-64 target has no popcnt instruction, and the library call that
// std::popcount falls back to dominates a lookup.
inline unsigned Popcount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
}

// Running one-bit counts per byte: byte i of PrefixBytes(x) is the count in bytes 0..i.
inline uint64_t PrefixBytes(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return x * 0x0101010101010101ull;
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
    SetBit(set.labelBitmap_, bits++);
  }
  set.init();
  return set;
}

void DomainSet::init() {
  ranks_.assign(labelBitmap_.size() + 1, 0);
  selects_.clear();
  int64_t ones = 0;
  for (size_t w = 0; w < labelBitmap_.size(); ++w) {
    ranks_[w] = static_cast<int32_t>(ones);
    uint64_t word = labelBitmap_[w];
    for (uint64_t m = word; m != 0; m &= m - 1) {
      if (ones % 32 == 0) selects_.push_back(static_cast<int32_t>(w * 64 + std::countr_zero(m)));
      ++ones;
    }
  }
  ranks_[labelBitmap_.size()] = static_cast<int32_t>(ones);
}

bool DomainSet::leaf(uint64_t node) const {
  return node / 64 < leaves_.size() && ((leaves_[node / 64] >> (node % 64)) & 1) != 0;
}

bool DomainSet::rank(uint64_t pos, uint64_t& out) const {
  uint64_t w = pos / 64;
  if (w >= ranks_.size()) return false;
  out = static_cast<uint64_t>(ranks_[w]);
  if (pos % 64 != 0) out += Popcount(labelBitmap_[w] & ((uint64_t{1} << (pos % 64)) - 1));
  return true;
}

bool DomainSet::select(uint64_t k, uint64_t& out) const {
  if (k / 32 >= selects_.size() || k >= static_cast<uint64_t>(ranks_.back())) return false;
  // From the sampled one bit number 32 * (k / 32), count the remaining ones word by word.
  auto from = static_cast<uint64_t>(selects_[k / 32]);
  uint64_t skip = k % 32;
  for (uint64_t w = from / 64; w < labelBitmap_.size(); ++w) {
    uint64_t word = labelBitmap_[w];
    if (w == from / 64) word &= ~uint64_t{0} << (from % 64);
    uint64_t prefix = PrefixBytes(word);
    if (skip >= (prefix >> 56)) {
      skip -= prefix >> 56;
      continue;
    }
    // The byte holding the wanted bit is the first whose running count exceeds `skip`.
    unsigned base = 0;
    while (((prefix >> base) & 0xff) <= skip) base += 8;
    if (base > 0) skip -= (prefix >> (base - 8)) & 0xff;
    uint64_t byte = (word >> base) & 0xff;
    for (; skip > 0; --skip) byte &= byte - 1;
    out = w * 64 + base + std::countr_zero(byte);
    return true;
  }
  return false;
}

bool DomainSet::child(uint64_t edge, uint64_t& node) const {
  uint64_t r;
  if (!rank(edge + 1, r)) return false;
  node = edge + 1 - r;
  return true;
}

bool DomainSet::start(uint64_t node, uint64_t& pos) const {
  if (node == 0) {
    pos = 0;
    return true;
  }
  if (!select(node - 1, pos)) return false;
  ++pos;
  return true;
}

bool DomainSet::label(uint64_t edge, uint64_t node, uint8_t& out) const {
  if (edge < node || edge - node >= labels_.size()) return false;
  out = labels_[edge - node];
  return true;
}

// The position of the closing one bit of the run that starts at `pos`.
bool DomainSet::runEnd(uint64_t pos, uint64_t& end) const {
  for (uint64_t w = pos / 64; w < labelBitmap_.size(); ++w) {
    uint64_t word = labelBitmap_[w];
    if (w == pos / 64) word &= ~uint64_t{0} << (pos % 64);
    if (word != 0) {
      end = w * 64 + std::countr_zero(word);
      return true;
    }
  }
  return false;
}

bool DomainSet::Has(std::string_view name) const {
  if (labelBitmap_.empty()) return false;
  const std::string key = ReverseLowerText(name);
  WildcardStack stack;
  uint64_t node = 0;
  uint64_t b = 0;  // first edge of `node` still to look at
  size_t i = 0;
  for (;;) {
    bool backtrack = false;
    while (i < key.size()) {
      // The edges of a node are one run of zero bits with their labels side by side, in ascending
      // byte order, so "*" and "+" (which sort first) come before every exact label.
      uint64_t end;
      if (!runEnd(b, end)) return false;
      if (b < node || end - node > labels_.size()) return false;
      const uint8_t* run = labels_.data() + (b - node);
      size_t len = end - b;
      size_t k = 0;
      for (; k < len && (run[k] == '*' || run[k] == '+'); ++k) {
        if (run[k] == '+') return true;
        stack.push_back({b + k, i});
      }
      const void* hit = len > k ? std::memchr(run + k, static_cast<uint8_t>(key[i]), len - k) : nullptr;
      if (hit == nullptr) {
        backtrack = true;
        break;
      }
      uint64_t edge = b + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - run);
      if (!child(edge, node) || !start(node, b)) return false;
      ++i;
    }
    if (!backtrack && leaf(node)) return true;
    // Resume the newest saved wildcard, which takes one label of the key.
    for (;;) {
      if (stack.empty()) return false;
      wildcardCursor cur = stack.back();
      stack.pop_back();
      uint64_t n;
      if (!child(cur.bmIdx, n)) return false;
      size_t j = key.find('.', cur.index);
      if (j == std::string::npos) {
        if (leaf(n)) return true;
        continue;
      }
      uint64_t d, end;
      if (!start(n, d) || !runEnd(d, end)) return false;
      if (d < n || end - n > labels_.size()) return false;
      const uint8_t* run = labels_.data() + (d - n);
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
  if (auto r = ReadWords(read, *bitmap, set.labelBitmap_); !r) return common::Fail(r.error());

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
  set.init();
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
