/*
 * Collects names, keywords and expressions, then freezes the names into a two-level hash table
 * that is probed with suffixes of the queried text. Names wait in ruleMap_ with their rolling hash
 * until Build moves them into rules_, finds a seed per bucket for level0_ and writes rule indices
 * into level1_. A query computes the same rolling hash to pick the seed, and the seeded hash to
 * pick the rule. Patterns must be added before Build, and Build run once, since it empties
 * ruleMap_.
 */
#include "component/geodata/strmatcher/mph_matcher.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "component/trie/text.h"

namespace component::geodata::strmatcher {
namespace {

constexpr uint32_t kPrime = 16777619;
constexpr uint64_t m1 = 0xea38ec9079f01541, m2 = 0x2723a30d96da1399, m3 = 0x83cf8eadf876d2d7,
                   m4 = 0xdbcfc27b643df693;
constexpr uint64_t k0 = 1, k1 = 1, k2 = 1, k3 = 1;
constexpr std::string_view kEmptyRule = "empty___";

static_assert(std::endian::native == std::endian::little, "the hash reads words little-endian");

// Copying with memcpy permits unaligned addresses, and the 64-bit result lets Tail shift the value
// left by 32.
uint64_t r32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t r64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t Mix(uint64_t h) { return std::rotl(h * m1, 31) * m2; }

// Hashes the last 0 to 32 bytes without reading outside them: the reads overlap instead. With s =
// 5 the two 4-byte reads cover bytes 0-3 and 1-4; with s = 17 the 8-byte reads start at 0, 8, 1
// and 9.
uint64_t Tail(const uint8_t* p, size_t s, uint64_t h) {
  if (s == 0) return h;
  if (s < 4) {
    h ^= uint64_t{p[0]} ^ (uint64_t{p[s / 2]} << 8) ^ (uint64_t{p[s - 1]} << 16);
    return Mix(h);
  }
  if (s <= 8) {
    h ^= r32(p) ^ (r32(p + s - 4) << 32);
    return Mix(h);
  }
  if (s <= 16) {
    h = Mix(h ^ r64(p));
    return Mix(h ^ r64(p + s - 8));
  }
  for (uint64_t x : {r64(p), r64(p + 8), r64(p + s - 16), r64(p + s - 8)}) h = Mix(h ^ x);
  return h;
}

}  // namespace

// Working from the back makes the running value after each byte the hash of the suffix starting
// there, so matchName gets the hashes of all suffixes in one pass.
uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) h = h * kPrime + static_cast<uint8_t>(s[i]);
  return h;
}

uint64_t MemHash(std::string_view text, uint64_t seed) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t s = text.size();
  uint64_t h = seed + s * k0;
  if (s > 32) {
    uint64_t a = h, b = seed * k1, c = seed * k2, d = seed * k3;
    // A text of 100 bytes takes three rounds and leaves 4 bytes for Tail; 64 bytes leave none, and
    // Tail then returns h unchanged.
    while (s >= 32) {
      a = std::rotl((a ^ r64(p)) * m1, 31) * m2;
      b = std::rotl((b ^ r64(p + 8)) * m2, 31) * m3;
      c = std::rotl((c ^ r64(p + 16)) * m3, 31) * m4;
      d = std::rotl((d ^ r64(p + 24)) * m4, 31) * m1;
      p += 32;
      s -= 32;
    }
    h = a ^ b ^ c ^ d;
  }
  h = Tail(p, s, h);
  // Folds high bits into low ones, which matter most because callers mask the result down to a
  // slot number.
  h ^= h >> 29;
  h *= m3;
  h ^= h >> 32;
  return h;
}

uint64_t NextPow2(uint64_t v) {
  if (v <= 1) return 1;
  // The result is strictly above v: 5 has bit width 3 and gives 8, but 8 has width 4 and gives 16.
  return uint64_t{1} << std::bit_width(v);
}

common::Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::Substr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, type);
      break;
    case Type::Full:
    case Type::Domain:
      AddFullOrDomainPattern(trie::ToLowerText(pattern), type);
      break;
    case Type::Regex: {
      auto m = New(Type::Regex, pattern);
      if (!m) return common::Unexpected(m.error());
      otherMatchers_.emplace_back(std::move(*m), count_);
      break;
    }
    default:
      throw std::logic_error("Unknown type");
  }
  return count_;
}

// Stores the text as given, so callers that want case-insensitive names must lower-case it first,
// as AddPattern does.
void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type type) {
  const uint32_t h = RollingHash(pattern);
  // Prepending a dot extends the rolling hash by one step. "example.com" thus also yields the rule
  // ".example.com", which matches the tail of any subdomain.
  if (type == Type::Domain) ruleMap_.insert_or_assign("." + std::string(pattern), h * kPrime + '.');
  ruleMap_.insert_or_assign(std::string(pattern), h);
}

common::Result<void> MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // The placeholder keeps rules_ non-empty, so Lookup can always index it.
  if (ruleMap_.empty()) ruleMap_.emplace(std::string(kEmptyRule), RollingHash(kEmptyRule));
  const uint64_t n = ruleMap_.size();
  level0_.assign(NextPow2(n / 4), 0);
  level0Mask_ = level0_.size() - 1;
  level1_.assign(NextPow2(n), 0);
  level1Mask_ = level1_.size() - 1;

  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  rules_.clear();
  rules_.reserve(n);
  for (auto& [text, hash] : ruleMap_) {
    buckets[hash & level0Mask_].push_back(static_cast<uint32_t>(rules_.size()));
    longest_ = std::max(longest_, text.size());
    rules_.push_back(text);
  }
  ruleMap_ = {};

  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < buckets.size(); ++b) {
    if (!buckets[b].empty()) order.push_back(b);
  }
  // Large buckets need several free slots under one seed, so they are placed while the table is
  // still mostly empty.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  // Honest input places a bucket within a few times level1's size of seeds; hostile input that
  // collides for every seed must not spin for ever.
  const uint64_t max_seeds = std::max<uint64_t>(uint64_t{1} << 22, 16 * level1_.size());
  std::vector<uint8_t> occupied(level1_.size(), 0);
  std::vector<uint64_t> taken;
  for (uint32_t b : order) {
    const std::vector<uint32_t>& members = buckets[b];
    bool placed = false;
    for (uint64_t seed = 0; seed < max_seeds && !placed; ++seed) {
      taken.clear();
      placed = true;
      for (uint32_t m : members) {
        const uint64_t slot = MemHash(rules_[m], seed) & level1Mask_;
        if (occupied[slot]) {
          placed = false;
          break;
        }
        // Marking the slot at once also catches two members of the same bucket that collide under
        // this seed.
        occupied[slot] = 1;
        taken.push_back(slot);
        level1_[slot] = m;
      }
      if (!placed) {
        // Releases the slots of the failed attempt. Their level1_ entries may stay stale, because
        // a later owner overwrites them and Lookup compares the text anyway.
        for (uint64_t slot : taken) occupied[slot] = 0;
      } else {
        level0_[b] = static_cast<uint32_t>(seed);
      }
    }
    if (!placed)
      return common::Fail(
          common::Errorf("perfect hash: no seed places a bucket of {} rules", members.size()));
  }
  return {};
}

bool MphMatcherGroup::Lookup(uint32_t hash, std::string_view text) const {
  if (level0_.empty()) return false;
  const uint32_t seed = level0_[hash & level0Mask_];
  const uint64_t i = MemHash(text, seed) & level1Mask_;
  // Any text lands on some rule, and unused slots point to rule 0, so this comparison decides the
  // match.
  return rules_[level1_[i]] == text;
}

bool MphMatcherGroup::matchName(std::string_view text) const {
  // No rule equals a text longer than the longest rule, so a long name with many dots costs no more
  // probes than a short one.
  uint32_t h = 0;
  for (size_t i = text.size(); i-- > 0;) {
    h = h * kPrime + static_cast<uint8_t>(text[i]);
    // The suffix includes its dot: for "a.example.com" the probe at index 1 is ".example.com". The
    // text is not lower-cased here, so upper-case names miss.
    if (text[i] == '.' && text.size() - i <= longest_ && Lookup(h, text.substr(i))) return true;
  }
  if (text.size() <= longest_ && Lookup(h, text)) return true;
  return ac_ && ac_->Match(text);
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view text) const {
  if (matchName(text)) return {1};
  for (const auto& [m, id] : otherMatchers_) {
    if (m->Match(text)) return {id};
  }
  return {};
}

// Must test the same things as Match, or the two would disagree on whether a text matches.
bool MphMatcherGroup::MatchAny(std::string_view text) const {
  if (matchName(text)) return true;
  for (const auto& [m, id] : otherMatchers_) {
    if (m->Match(text)) return true;
  }
  return false;
}

}  // namespace component::geodata::strmatcher
