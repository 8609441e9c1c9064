/*
 * Turns arbitrary bytes into printable double-quoted text. Quote walks its input one rune at a
 * time: DecodeRune gives the rune and the bytes it took, IsPrint decides whether those bytes may
 * be copied as they are, and the rest become escapes. Bytes that don't decode are escaped singly,
 * so each round consumes at least one byte and the loop ends for any input.
 */
#include "log/quote.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace logging {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points that the C library's Unicode tables count as printable but that are spaces or format
// characters, which a quoted text must show escaped.
bool IsSpaceOrFormat(char32_t r) {
  struct Span {
    char32_t lo, hi;
  };
  // Both ends are inclusive. {0xD800, 0xF8FF} joins the surrogates and the private-use area that
  // follows them.
  static constexpr Span kSpans[] = {
      {0x00A0, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  for (const Span& s : kSpans) {
    if (r >= s.lo && r <= s.hi) return true;
  }
  return false;
}

locale_t Utf8Locale() {
  // Made on the first call and kept for the life of the process. Passing it explicitly keeps
  // IsPrint independent of setlocale; if it can't be made it stays null and IsPrint refuses all
  // non-ASCII.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Writes exactly `digits` digits, highest first, so short values are zero-padded: 0x85 with 4
// digits gives 0085.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  constexpr std::pair<char32_t, size_t> kBad{0xFFFD, 1};
  if (s.empty()) return {0xFFFD, 0};
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards would pass 0x10FFFF, so they
  // are refused with the stray continuation bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (s.size() < n) return kBad;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kBad;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // `min` catches overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 a three-byte sequence
  // must reach.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  return {r, n};
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r > 0x10FFFF || IsSpaceOrFormat(r)) return false;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // The width tells an error from a real U+FFFD, which is valid UTF-8 of three bytes and is
    // handled below like any other rune.
    if (width == 1 && r == 0xFFFD) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, width);
    s.remove_prefix(width);
    // Must come before IsPrint, which accepts both characters and would let them through bare.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out += raw;
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace logging
