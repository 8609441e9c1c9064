/*
 * Compiles patterns into a state table that reads a text from its last byte to its first with one
 * table step per byte. Add lays patterns out as a trie, Build then fills the gaps with failure
 * edges, and Match walks the result. All calls to Add must come before Build, because afterwards a
 * filled gap looks like an existing child.
 */
#include "component/geodata/strmatcher/ac_automaton.h"

#include <deque>

namespace component::geodata::strmatcher {
namespace {

constexpr uint8_t kDotClass = 40;

// Letters take 0 to 25, the 17 specials 26 to 42 and digits 43 to 52. The dot is the special at
// index 14, hence kDotClass 40; reordering the string breaks that link.
constexpr std::array<uint8_t, 256> kClassOf = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 26; ++c) {
    t['a' + c] = static_cast<uint8_t>(c);
    t['A' + c] = static_cast<uint8_t>(c);
  }
  const char specials[] = "!$&'()*+,;=:%-._~";
  for (int i = 0; specials[i] != 0; ++i) t[static_cast<uint8_t>(specials[i])] = static_cast<uint8_t>(26 + i);
  for (int d = 0; d < 10; ++d) t['0' + d] = static_cast<uint8_t>(43 + d);
  return t;
}();

}  // namespace

uint8_t ACAutomaton::Class(uint8_t byte) { return kClassOf[byte]; }

ACAutomaton::ACAutomaton() : trie_(1, Node{}), fail_(1, 0), exists_(1), keyword_(1, 0) {}

uint32_t ACAutomaton::child(uint32_t node, uint8_t c) {
  // Target 0 means "no edge", which works because the root is never a child.
  if (next(trie_[node][c]) == 0) {
    ++count_;
    if (trie_.size() < size_t{count_} + 1) {
      trie_.emplace_back(Node{});
      fail_.push_back(0);
      exists_.emplace_back();
      keyword_.push_back(0);
    }
    trie_[node][c] = kTrieEdge | count_;
  }
  return next(trie_[node][c]);
}

void ACAutomaton::Add(std::string_view pattern, Type type) {
  uint32_t node = 0;
  for (size_t i = pattern.size(); i-- > 0;) node = child(node, Class(static_cast<uint8_t>(pattern[i])));
  if (type == Type::Domain) {
    // "a.b" is stored as b, dot, a, marked Full for the name itself, then one more dot marked
    // Domain for its subdomains.
    exists_[node] = {Type::Full, true};
    node = child(node, kDotClass);
    exists_[node] = {Type::Domain, true};
    return;
  }
  exists_[node] = {type, true};
}

void ACAutomaton::Build() {
  auto ends_keyword = [&](uint32_t n) { return exists_[n].exist && exists_[n].matchType == Type::Substr; };
  keyword_[0] = ends_keyword(0);
  std::deque<uint32_t> queue;
  for (uint32_t edge : trie_[0]) {
    if (next(edge) != 0) queue.push_back(next(edge));
  }
  while (!queue.empty()) {
    const uint32_t u = queue.front();
    queue.pop_front();
    // Breadth first: the failure target lies higher and already carries its mark.
    keyword_[u] = ends_keyword(u) || keyword_[fail_[u]];
    for (size_t i = 0; i < kClasses; ++i) {
      const uint32_t v = next(trie_[u][i]);
      const uint32_t via_fail = next(trie_[fail_[u]][i]);
      if (v != 0) {
        fail_[v] = via_fail;
        queue.push_back(v);
      } else {
        // The stored edge lacks kTrieEdge, which tells Match that the text has left the trie path.
        trie_[u][i] = via_fail;
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view text) const {
  uint32_t node = 0;
  bool full = true;
  for (size_t i = text.size(); i-- > 0;) {
    const uint32_t edge = trie_[node][Class(static_cast<uint8_t>(text[i]))];
    // Once false this stays false, so a name can't match after a failure edge, whereas keywords
    // still can.
    full = full && (edge & kTrieEdge) != 0;
    node = next(edge);
    if (keyword_[node]) return true;
    if (exists_[node].matchType == Type::Domain && full) return true;
  }
  return full && exists_[node].exist;
}

}  // namespace component::geodata::strmatcher
