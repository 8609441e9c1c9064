/*
 * Turns a domain pattern into lower-case labels in written order, which DomainTrie then walks from
 * the last one back, or refuses it.
 */
#include "component/trie/domain.h"

#include "component/trie/text.h"

namespace component::trie {

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  if (domain.empty() || domain.back() == '.') return std::nullopt;
  if (IsSpaceRune(FirstRune(domain)) || IsSpaceRune(LastRune(domain))) return std::nullopt;
  std::string lower = ToLowerText(domain);
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = lower.find('.', start);
    labels.emplace_back(lower.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels.size() == 1) {
    if (labels[0].empty()) return std::nullopt;
    return labels;
  }
  // Starting at 1 lets a leading dot through: ".a.b" gives "", "a", "b", while "a..b" is refused.
  for (size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) return std::nullopt;
  }
  return labels;
}

}  // namespace component::trie
