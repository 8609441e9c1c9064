/*
 * Lower-cases, reverses and inspects UTF-8 text by code point. The three text transforms handle
 * pure ASCII byte by byte and send other input through Decode and Encode, so an invalid byte comes
 * out as the three bytes of U+FFFD.
 */
#include "component/trie/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <vector>

#include "common/quote.h"

namespace component::trie {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `s[i]`; advances `i` by its length (1 for an invalid byte).
char32_t Decode(std::string_view s, size_t& i) {
  // The loops over Decode end only because the width is at least 1 while text remains, so callers
  // keep `i` below the size.
  auto [r, width] = common::DecodeRune(s.substr(i));
  i += width;
  return r;
}

// Example: U+00E4 takes the two-byte form, 0xC0 | 3 = C3 and 0x80 | 0x24 = A4.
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

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // The C.UTF-8 locale carries the Unicode case mappings; the process locale is left alone.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without that locale only ASCII letters are folded. The handle is created once and kept for the
  // life of the process.
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

bool IsAscii(std::string_view s) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the test without the
  // cast.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> runes;
  // Each code point takes at least one byte, so the byte count is enough room.
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) runes.push_back(Decode(s, i));
  return runes;
}

}  // namespace

std::string ToLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (IsAscii(s)) {
    for (char c : s) out += AsciiLower(c);
    return out;
  }
  for (size_t i = 0; i < s.size();) Encode(LowerRune(Decode(s, i)), out);
  return out;
}

std::string ReverseText(std::string_view s) {
  if (IsAscii(s)) return std::string(s.rbegin(), s.rend());
  std::vector<char32_t> runes = Runes(s);
  std::string out;
  out.reserve(s.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) Encode(*it, out);
  return out;
}

std::string ReverseLowerText(std::string_view s) {
  std::string out;
  if (IsAscii(s)) {
    out.resize(s.size());
    for (size_t i = 0, n = s.size(); i < n; ++i) out[i] = AsciiLower(s[n - 1 - i]);
    return out;
  }
  out.reserve(s.size());
  std::vector<char32_t> runes = Runes(s);
  // Reversing code points, not bytes, keeps multi-byte sequences valid: "\xc3\x84.T" becomes
  // "t.\xc3\xa4".
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) Encode(LowerRune(*it), out);
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t FirstRune(std::string_view s) {
  size_t i = 0;
  return Decode(s, i);
}

char32_t LastRune(std::string_view s) {
  // A code point is at most 4 bytes; take the last one that decodes to the end of the text.
  for (size_t back = std::min<size_t>(4, s.size()); back >= 2; --back) {
    size_t i = s.size() - back;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A continuation byte cannot start a code point.
    if ((c & 0xC0) == 0x80) continue;
    size_t j = i;
    char32_t r = Decode(s, j);
    // The decoded length must reach the end exactly. For "a\xc3\xa4" the try at "a" stops after
    // one byte and is passed over; the try two bytes from the end succeeds.
    if (j == s.size() && r != kReplacement) return r;
  }
  // What remains is an ASCII byte or an invalid one. Empty text would wrap the index around.
  size_t i = s.size() - 1;
  return Decode(s, i);
}

}  // namespace component::trie
