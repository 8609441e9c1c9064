// MphMatcherGroup: names (Full and Domain patterns, lower-cased) in a two-level minimal perfect hash,
// keywords in an Aho-Corasick automaton, regular expressions tried in order. A name query costs one
// rolling-hash pass over the text and at most one table probe per "." plus one for the whole text,
// whatever the group's size. Built once, then read by any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "component/geodata/strmatcher/ac_automaton.h"
#include "component/geodata/strmatcher/matchers.h"

namespace component::geodata::strmatcher {

// h = h * 16777619 + byte over the bytes from the last to the first (wrapping).
uint32_t RollingHash(std::string_view s);
// The seeded 64-bit hash of the second level.
uint64_t MemHash(std::string_view s, uint64_t seed);
// The smallest power of two above v; 1 for v <= 1.
uint64_t NextPow2(uint64_t v);

class MphMatcherGroup {
 public:
  MphMatcherGroup() = default;

  // Returns the pattern's id (always 1); a regular expression that does not compile fails.
  common::Result<uint32_t> AddPattern(std::string_view pattern, Type type);
  void AddFullOrDomainPattern(std::string_view pattern, Type type);
  // Fails only when no seed places a bucket, which honest input never causes.
  common::Result<void> Build();

  bool Lookup(uint32_t hash, std::string_view text) const;
  // [1] for a name or keyword match, else the id of the first regular expression that matches, else [].
  std::vector<uint32_t> Match(std::string_view text) const;
  // Whether Match would answer anything, without allocating.
  bool MatchAny(std::string_view text) const;

  size_t RuleCount() const { return rules_.size(); }
  size_t Level0Size() const { return level0_.size(); }
  size_t Level1Size() const { return level1_.size(); }

 private:
  bool matchName(std::string_view text) const;

  std::unique_ptr<ACAutomaton> ac_;
  std::vector<std::pair<std::unique_ptr<Matcher>, uint32_t>> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint64_t level0Mask_ = 0;
  std::vector<uint32_t> level1_;
  uint64_t level1Mask_ = 0;
  uint32_t count_ = 1;
  size_t longest_ = 0;  // bytes of the longest rule text
  std::unordered_map<std::string, uint32_t> ruleMap_;
};

}  // namespace component::geodata::strmatcher
