/*
 * Upper-cases, compares and trims UTF-8 text one code point at a time, with DecodeRune reading the
 * bytes. Case mapping handles ASCII by arithmetic and takes the rest from a C.UTF-8 locale object,
 * so results do not depend on the process locale. Trimming returns a view into the input, which
 * must outlive it.
 */
#include "rules/matcher/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "common/quote.h"
#include "component/trie/text.h"

namespace rules::matcher {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The C.UTF-8 locale carries the Unicode case mappings; the process locale is left alone.
locale_t Utf8Locale() {
  // Created once and kept for the process; where the system lacks this locale, newlocale returns 0
  // and the two case functions leave non-ASCII code points unchanged.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// Example: U+00E4 takes two bytes, 0xC0 | 3 = C3 and 0x80 | 0x24 = A4.
void Encode(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The code point ending at `end` and its width; an invalid tail reads as one U+FFFD byte.
std::pair<char32_t, size_t> LastRune(std::string_view s) {
  for (size_t w = 1; w <= 4 && w <= s.size(); ++w) {
    auto c = static_cast<unsigned char>(s[s.size() - w]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    auto [r, width] = common::DecodeRune(s.substr(s.size() - w));
    // A different width means these bytes are not one code point: in `a` followed by a stray A9, w
    // = 2 decodes just `a`, width 1, and the stray byte is then handled alone.
    if (width == w) return {r, w};
    break;
  }
  return {kReplacement, 1};
}

}  // namespace

std::string ToUpperText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (IsAscii(s)) {
    for (char c : s) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
    return out;
  }
  while (!s.empty()) {
    auto [r, width] = common::DecodeRune(s);
    Encode(UpperRune(r), out);
    s.remove_prefix(width);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, wa] = common::DecodeRune(a);
    auto [rb, wb] = common::DecodeRune(b);
    a.remove_prefix(wa);
    b.remove_prefix(wb);
    if (ra == rb) continue;
    // Neither direction is enough: Greek final sigma and sigma share only their upper case, the
    // Kelvin sign and `k` only their lower case.
    if (LowerRune(ra) == LowerRune(rb) || UpperRune(ra) == UpperRune(rb)) continue;
    return false;
  }
  // The loop also ends when one text is a prefix of the other, which is not equality.
  return a.empty() && b.empty();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, width] = common::DecodeRune(s);
    if (!component::trie::IsSpaceRune(r)) break;
    s.remove_prefix(width);
  }
  while (!s.empty()) {
    auto [r, width] = LastRune(s);
    if (!component::trie::IsSpaceRune(r)) break;
    s.remove_suffix(width);
  }
  return s;
}

}  // namespace rules::matcher
