/*
 * Decodes and encodes base64 in four variants: two symbol sets, each with or without padding.
 * DecodeBase64As is the strict core for one variant; the three lenient decoders call it in turn
 * and differ in what they strip first, whether an empty result counts and how they report failure.
 * Decoding goes through lookup tables built once from the same alphabet strings the encoder
 * indexes, so the two directions cannot drift apart.
 */
#include "common/convert/base64.h"

#include <array>
#include <cstdint>

namespace common::convert {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kIllegal[] = "illegal base64 data";

using Table = std::array<int8_t, 256>;

Table MakeTable(std::string_view alphabet) {
  Table t;
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

const Table& TableOf(bool url) {
  static const Table std_table = MakeTable(kStd);
  static const Table url_table = MakeTable(kURL);
  return url ? url_table : std_table;
}

}  // namespace

// Shifts six bits per symbol into acc and emits three bytes after four symbols: "aGVs" is 26, 6,
// 21, 44, giving 0x68656C, "hel".
std::optional<std::string> DecodeBase64As(std::string_view text, Base64Alphabet alphabet) {
  const bool url = alphabet == Base64Alphabet::URL || alphabet == Base64Alphabet::RawURL;
  const bool padded = alphabet == Base64Alphabet::Std || alphabet == Base64Alphabet::URL;
  const Table& table = TableOf(url);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in the current quantum
  int pads = 0;  // '=' seen
  size_t symbols = 0;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      // Padding only completes a quantum of two or three symbols, and nothing but padding follows.
      if (!padded || have < 2) return std::nullopt;
      ++pads;
      // Two symbols take at most two '=', three take one. "aGVsbG8==" fails here with 3 + 2 = 5.
      if (have + pads > 4) return std::nullopt;
      continue;
    }
    if (pads > 0) return std::nullopt;
    // The cast keeps bytes from 0x80 up from becoming negative indexes.
    int8_t v = table[static_cast<uint8_t>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    ++symbols;
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  // A lone symbol carries six bits, too few for a byte.
  if (have == 1) return std::nullopt;
  if (padded) {
    if (have == 0 && pads != 0) return std::nullopt;
    if (have != 0 && have + pads != 4) return std::nullopt;
  }
  // Leftover low bits are dropped unchecked: "YQ" is 24, 16, so 1552 >> 4 = 97, 'a', and "YR"
  // gives 'a' too.
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else if (have == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  (void)symbols;
  return out;
}

std::string EncodeBase64(std::string_view data, Base64Alphabet alphabet) {
  const bool url = alphabet == Base64Alphabet::URL || alphabet == Base64Alphabet::RawURL;
  const bool padded = alphabet == Base64Alphabet::Std || alphabet == Base64Alphabet::URL;
  std::string_view a = url ? kURL : kStd;
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v =
        (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  size_t rest = data.size() - i;
  // The missing bytes count as zero bits: "a" gives 24 and 16, "YQ", then "==".
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    if (padded) out += '=';
  }
  return out;
}

namespace {

// Order affects only how soon a match is found. The symbols for 62 and 63 are the only difference
// between the sets, so a text accepted by two variants gives the same bytes.
constexpr Base64Alphabet kOrder[] = {Base64Alphabet::Std, Base64Alphabet::URL, Base64Alphabet::RawStd,
                                     Base64Alphabet::RawURL};

std::string WithoutBreaks(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') s += c;
  return s;
}

}  // namespace

// Failure returns the original text, breaks included, so callers cannot tell it from success. A
// plain word that happens to be valid base64, such as "pass", is decoded.
std::string DecodeBase64(std::string_view text) {
  std::string cleaned = WithoutBreaks(text);
  for (auto a : kOrder) {
    auto r = DecodeBase64As(cleaned, a);
    if (r && !r->empty()) return std::move(*r);
  }
  return std::string(text);
}

Result<std::string> tryDecodeBase64(std::string_view text) {
  std::string cleaned = WithoutBreaks(text);
  for (auto a : kOrder) {
    auto r = DecodeBase64As(cleaned, a);
    if (r) return std::move(*r);
  }
  return Fail(kIllegal);
}

Result<std::string> TryDecodeBase64(std::string_view text) {
  const bool whole = text.size() % 4 == 0;
  if (whole) {
    if (auto r = DecodeBase64As(text, Base64Alphabet::Std)) return std::move(*r);
  }
  for (auto a : {Base64Alphabet::RawStd, Base64Alphabet::URL, Base64Alphabet::RawURL}) {
    if (auto r = DecodeBase64As(text, a)) return std::move(*r);
  }
  // Rescues partly padded text: "YQ=" is refused by the variants above but becomes "YQ==" here.
  // The remainder is 1 to 3, so one to three '=' are added.
  if (!whole) {
    std::string padded(text);
    padded.append(4 - padded.size() % 4, '=');
    if (auto r = DecodeBase64As(padded, Base64Alphabet::Std)) return std::move(*r);
  }
  return Fail(kIllegal);
}

std::string urlSafe(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

}  // namespace common::convert
