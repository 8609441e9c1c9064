// DomainSet: the read-only succinct form of a value-less DomainTrie (or of a binary rule-set body). It
// stores every pattern reversed as a key of bytes in a level-order trie of one bit per edge and per
// node (labelBitmap), one byte per edge (labels) and one bit per node (leaves), with rank and select
// indexes. In a key "*" stands for one label of the name and "+" for any non-empty rest of it.
//
// A default-constructed set is the absent set: it matches nothing. Lookups on a set read from outside
// input stay inside its lists and answer false where they do not fit together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/trie/domain.h"

namespace component::trie {

inline constexpr std::string_view ErrVersionInvalid = "version is invalid";
inline constexpr std::string_view ErrLengthInvalid = "length is invalid";

class DomainSet {
 public:
  DomainSet() = default;

  // Builds the set of the given patterns in written form; an empty set when there are none.
  static DomainSet FromPatterns(std::vector<std::string> patterns);

  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view name) const { return Has(name); }
  bool Empty() const { return bitmap_.empty(); }

  const std::vector<uint64_t>& Leaves() const { return leaves_; }
  std::vector<uint64_t> LabelBitmap() const;
  const std::vector<uint8_t>& Labels() const { return labels_; }

 private:
  friend common::Result<DomainSet> ReadDomainSetBinFrom(
      const std::function<common::Result<size_t>(std::span<uint8_t>)>& read);

  void init(std::vector<uint64_t> bitmap);
  size_t bitmapWords() const { return bitmap_.empty() ? 0 : bitmap_.size() - 1; }
  bool leaf(uint64_t node) const;
  bool runEnd(uint64_t pos, uint64_t& end) const;
  bool select(uint64_t k, uint64_t& out) const;
  bool start(uint64_t node, uint64_t& pos) const;

  std::vector<uint64_t> leaves_;
  // labelBitmap with ranks: entry w holds word w and the number of one bits in words 0 to w-1; one entry
  // more than the bitmap has words holds the total.
  struct RankedWord {
    uint64_t bits;
    uint64_t rank;
  };
  std::vector<RankedWord> bitmap_;
  std::vector<uint8_t> labels_;
  std::vector<int32_t> selects_;
  uint64_t total_ones_ = 0;  // one bits of labelBitmap
};

// The set of a value-less trie's patterns; null when the trie holds none.
template <typename T>
std::shared_ptr<const DomainSet> NewDomainSet(const DomainTrie<T>& trie) {
  std::vector<std::string> patterns;
  trie.Foreach([&](std::string_view p) {
    patterns.emplace_back(p);
    return true;
  });
  if (patterns.empty()) return nullptr;
  return std::make_shared<const DomainSet>(DomainSet::FromPatterns(std::move(patterns)));
}

// False for an absent (null) set.
inline bool Has(const std::shared_ptr<const DomainSet>& set, std::string_view name) {
  return set != nullptr && set->Has(name);
}

// Reads a binary domain-set body: version byte 1, then big-endian signed 64-bit counts, each followed
// by its list (leaves words, labelBitmap words, label bytes). `read` fills up to the span's size and
// returns 0 only at the end of the data. Exactly the body's bytes are consumed.
common::Result<DomainSet> ReadDomainSetBinFrom(
    const std::function<common::Result<size_t>(std::span<uint8_t>)>& read);
// Same, from memory; `in` is advanced past the body.
common::Result<DomainSet> ReadDomainSetBin(std::span<const uint8_t>& in);

}  // namespace component::trie
