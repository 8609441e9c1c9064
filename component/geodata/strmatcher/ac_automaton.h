// An Aho-Corasick automaton over reversed patterns on a 53-symbol alphabet (letters of either case
// share a symbol, so keywords of letters match without regard to case). Keywords (Substr) are found
// anywhere in a text, failure links included; Full and Domain patterns also work along trie edges.
// Built once, then read by any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "component/geodata/strmatcher/matchers.h"

namespace component::geodata::strmatcher {

class ACAutomaton {
 public:
  static constexpr size_t kClasses = 53;

  ACAutomaton();  // one root node

  void Add(std::string_view pattern, Type type);
  void Build();
  bool Match(std::string_view text) const;

  // The symbol of a byte: bytes without a symbol of their own (every byte from 127 up included) share
  // the symbol of "a".
  static uint8_t Class(uint8_t byte);

 private:
  // An edge: the top bit tells a trie edge from a failure edge, the rest is the next node.
  static constexpr uint32_t kTrieEdge = 0x80000000u;
  using Node = std::array<uint32_t, kClasses>;
  struct Exist {
    Type matchType = Type::Full;
    bool exist = false;
  };

  static uint32_t next(uint32_t edge) { return edge & ~kTrieEdge; }
  uint32_t child(uint32_t node, uint8_t c);  // follows or creates the trie edge

  std::vector<Node> trie_;
  std::vector<uint32_t> fail_;
  std::vector<Exist> exists_;
  std::vector<uint8_t> keyword_;  // the node ends a keyword or its failure target carries the mark
  uint32_t count_ = 0;            // nodes after the root
};

}  // namespace component::geodata::strmatcher
