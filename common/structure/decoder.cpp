/*
 * Decodes Value trees into typed fields; bad input is reported as an error text, while a malformed
 * field tag throws. DecodeRecord is the centre: it flattens a record and its squashed parts into
 * one field list, pairs each field with a map entry and hands that entry to the field's own
 * `decode`, passing the Decoder along for its tag name and weak typing. The scalar routines turn
 * one Value into a bool, number, text or bytes and write their output only on success. Number
 * texts are checked for syntax and width here before a value is accepted.
 */
#include "common/structure/decoder.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <stdexcept>

namespace common::structure {

// Maps '_' to '-', so that skip_cert and skip-cert name the same field. Make copies the replacer
// into its decoder, which therefore does not depend on the lifetime of this static.
const KeyReplacer& DefaultKeyReplacer() {
  static const KeyReplacer replacer = [](std::string_view key) {
    std::string out(key);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
  };
  return replacer;
}

namespace {

// Never destroyed: decoding may run while the process exits.
const Decoder& Make(std::string tag, bool replace) {
  // Without `replace` the option holds an empty KeyReplacer; DecodeRecord tests for that and then
  // compares keys by case folding alone.
  return *new Decoder(Option{std::move(tag), true, replace ? DefaultKeyReplacer() : KeyReplacer()});
}

}  // namespace

// The first call builds the decoder and later ones return the same object. The accessors differ in
// tag name and in whether '_' and '-' are equal in keys, which holds for proxy and inbound only.
const Decoder& ProxyDecoder() {
  static const Decoder& d = Make("proxy", true);
  return d;
}
const Decoder& InboundDecoder() {
  static const Decoder& d = Make("inbound", true);
  return d;
}
const Decoder& GroupDecoder() {
  static const Decoder& d = Make("group", false);
  return d;
}
const Decoder& ProviderDecoder() {
  static const Decoder& d = Make("provider", false);
  return d;
}
const Decoder& ObfsDecoder() {
  static const Decoder& d = Make("obfs", false);
  return d;
}

namespace detail {

// Gives the text of the first tag with that name, or an empty view when there is none, so the
// field then goes by its own name. The view points into this FieldInfo's `tags`.
std::string_view FieldInfo::Tag(std::string_view tag_name) const {
  for (const auto& [name, text] : tags) {
    if (name == tag_name) return text;
  }
  return {};
}

// Splits a tag string such as proxy:"name,omitempty" group:"name" into name and text pairs, in
// order. A text ends at the next double quote. A malformed tag is a mistake in the field's
// declaration, not in the input, so it throws.
std::vector<std::pair<std::string, std::string>> ParseTags(std::string_view tags) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (true) {
    while (i < tags.size() && tags[i] == ' ') ++i;
    if (i >= tags.size()) break;
    std::size_t colon = tags.find(':', i);
    if (colon == std::string_view::npos || colon == i || colon + 1 >= tags.size() || tags[colon + 1] != '"') {
      throw std::logic_error("field is not valid: bad tag " + std::string(tags));
    }
    std::size_t end = tags.find('"', colon + 2);
    if (end == std::string_view::npos)
      throw std::logic_error("field is not valid: bad tag " + std::string(tags));
    out.emplace_back(std::string(tags.substr(i, colon - i)),
                     std::string(tags.substr(colon + 2, end - colon - 2)));
    i = end + 1;
  }
  return out;
}

bool WeaklyTyped(const Decoder& d) { return d.option().WeaklyTypedInput; }

std::string IndexPath(const std::string& path, std::size_t i) { return fmt::format("{}[{}]", path, i); }

std::string KeyPath(const std::string& path, const Value& key) {
  return fmt::format("{}[{}]", path, KeyString(key));
}

std::string JoinErrors(const std::vector<std::string>& errs) {
  return fmt::format("{}", fmt::join(errs, ","));
}

ErrText ParseError(const std::string& path, const std::string& type, const std::string& err) {
  return fmt::format("cannot parse '{}' as {}: {}", path, type, err);
}

ErrText NotSupported(std::string_view kind) { return fmt::format("type {} not support", kind); }

ErrText NotAMap(const std::string& path, const Value& in) {
  return fmt::format("'{}' expected a map, got '{}'", path, in.KindName());
}

ErrText Unconvertible(const std::string& path, const std::string& type, const Value& in) {
  return fmt::format("'{}' expected type '{}', got unconvertible type '{}'", path, type, in.TypeName());
}

namespace {

std::string NumError(std::string_view fn, std::string_view text, bool range) {
  return fmt::format("strconv.{}: parsing {}: {}", fn, Quote(text),
                     range ? "value out of range" : "invalid syntax");
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether "_" only separates digits (or follows a base prefix).
bool UnderscoreOK(std::string_view s) {
  // `saw` is the kind of the last character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for the rest. An underscore needs '0' before it and a digit after
  // it, so 1_000 and 0x_1f pass while _1, 1__0 and 1_ fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned number with its base taken from the prefix (0x, 0o, 0b, a leading 0 for octal).
// Returns the value, or an error: false for a syntax error, true for out of range.
std::expected<uint64_t, bool> ParseUnsigned(std::string_view s, int bits) {
  if (s.empty()) return std::unexpected(false);
  std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    // Three characters are required so that something follows the prefix. A bare 0x falls to the
    // octal branch, where x is no digit; a bare 0 leaves nothing to read there and gives 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int digit;
    char l = Lower(c);
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (l >= 'a' && l <= 'z') {
      digit = l - 'a' + 10;
    } else {
      return std::unexpected(false);
    }
    if (digit >= base) return std::unexpected(false);
    // Tests n * base + digit against max without computing it, as the product could wrap. At 8
    // bits, 256 stops on its last digit, where n is 25 and (255 - 6) / 10 is 24; for 255 the limit
    // is 25, so it passes.
    if (n > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return std::unexpected(true);
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  // Checked on s0, prefix included, because an underscore may follow the prefix directly.
  if (underscores && !UnderscoreOK(s0)) return std::unexpected(false);
  return n;
}

// Takes off one sign, reads the magnitude at 64 bits and applies the width afterwards, because the
// negative side reaches one further. At 8 bits the cutoff is 128: 128 is out of range, -128 is
// accepted.
std::expected<int64_t, std::string> ParseSignedText(std::string_view s, int bits) {
  if (s.empty()) return std::unexpected(NumError("ParseInt", s, false));
  std::string_view digits = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  auto u = ParseUnsigned(digits, 64);
  if (!u) return std::unexpected(NumError("ParseInt", s, u.error()));
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if ((!neg && *u >= cutoff) || (neg && *u > cutoff)) return std::unexpected(NumError("ParseInt", s, true));
  // Negating in unsigned arithmetic keeps the lowest value defined: a magnitude of 2^63 stays
  // 2^63, which converts to the int64_t minimum.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

std::expected<uint64_t, std::string> ParseUnsignedText(std::string_view s, int bits) {
  auto u = ParseUnsigned(s, bits);
  if (!u) return std::unexpected(NumError("ParseUint", s, u.error()));
  return *u;
}

// Needs at least one mantissa digit, so 1. and .5 pass while e5 fails. ParseFloatText relies on
// this check because it does not ask strtod where it stopped, and strtod accepts leading blanks
// and ignores trailing text.
bool IsDecimalFloat(std::string_view s) {
  std::size_t i = 0, mantissa = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa;
  }
  if (mantissa == 0) return false;
  if (i < s.size() && Lower(s[i]) == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// The p exponent is required: 0x1p-2 (0.25) passes, 0x1 does not.
bool IsHexFloat(std::string_view s) {
  if (s.size() < 3 || s[0] != '0' || Lower(s[1]) != 'x') return false;
  std::size_t i = 2, mantissa = 0;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f'); };
  while (i < s.size() && hex(s[i])) ++i, ++mantissa;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && hex(s[i])) ++i, ++mantissa;
  }
  if (mantissa == 0 || i >= s.size() || Lower(s[i]) != 'p') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t exp = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
  return exp > 0 && i == s.size();
}

std::expected<double, std::string> ParseFloatText(std::string_view s, int bits) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body) lower.push_back(Lower(c));
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Accepted only without a sign; +nan goes on to the syntax checks and is refused there.
  if (lower == "nan" && body.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();
  if (!IsDecimalFloat(body) && !IsHexFloat(body)) return std::unexpected(NumError("ParseFloat", s, false));
  std::string text(s);
  errno = 0;
  double v;
  if (bits == 32) {
    // Rounds once, straight to float; going through double first could round twice.
    float f = std::strtof(text.c_str(), nullptr);
    v = f;
  } else {
    v = std::strtod(text.c_str(), nullptr);
  }
  // ERANGE can also mean underflow, so the infinity test lets tiny values through while 1e400
  // fails.
  if (errno == ERANGE && std::isinf(v)) return std::unexpected(NumError("ParseFloat", s, true));
  return v;
}

// x86-64 conversions give this for values outside the signed range.
constexpr uint64_t kIndefinite = uint64_t{1} << 63;

// Truncates toward zero and yields 64 bits that the caller reads as signed or unsigned. Casting a
// double outside the target's range is undefined, so each range is tested first: -1.5 goes through
// int64_t and gives the bits of -1, while values from 2^63 to below 2^64 convert directly.
uint64_t FloatToBits(double f) {
  if (std::isnan(f)) return kIndefinite;
  if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
    return static_cast<uint64_t>(static_cast<int64_t>(f));
  }
  if (f >= 9223372036854775808.0 && f < 18446744073709551616.0) return static_cast<uint64_t>(f);
  return kIndefinite;
}

// Writes the shortest digits that read back as the same double, always with an exponent for finite
// values: 1.5 becomes 1.5E+00.
std::string FormatExponent(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  for (char& c : s) {
    if (c == 'e') c = 'E';
  }
  return s;
}

}  // namespace

// Under weak typing a non-zero integer is true. Text and floats are refused in either mode,
// through the final return, with `out` untouched.
ErrText DecodeBool(const Decoder& d, const std::string& path, const Value& in, const std::string& type,
                   bool& out) {
  switch (in.kind()) {
    case Value::Kind::Bool:
      out = in.AsBool();
      return std::nullopt;
    case Value::Kind::Int:
      if (!WeaklyTyped(d)) break;
      out = in.AsInt() != 0;
      return std::nullopt;
    case Value::Kind::Uint:
      if (!WeaklyTyped(d)) break;
      out = in.AsUint() != 0;
      return std::nullopt;
    default:
      break;
  }
  return Unconvertible(path, type, in);
}

namespace {

// Integers of either signedness: the input of the other signedness and floats are read as the same
// bits (weakly typed), text is parsed at the target's width.
template <typename I>
ErrText DecodeInteger(const Decoder& d, const std::string& path, const Value& in, int bits,
                      const std::string& type, I& out) {
  constexpr bool is_signed = std::is_signed_v<I>;
  bool weak = WeaklyTyped(d);
  switch (in.kind()) {
    case Value::Kind::Int:
      // Crossing signedness needs weak typing; -1 then lands in a uint64_t as
      // 18446744073709551615.
      if (!is_signed && !weak) break;
      out = static_cast<I>(in.AsInt());
      return std::nullopt;
    case Value::Kind::Uint:
      if (is_signed && !weak) break;
      out = static_cast<I>(in.AsUint());
      return std::nullopt;
    case Value::Kind::Float:
      if (!weak) break;
      out = static_cast<I>(FloatToBits(in.AsFloat()));
      return std::nullopt;
    case Value::Kind::String: {
      if (!weak) break;
      std::expected<I, std::string> v;
      if constexpr (is_signed) {
        v = ParseSignedText(in.AsString(), bits);
      } else {
        v = ParseUnsignedText(in.AsString(), bits);
      }
      if (!v) return fmt::format("cannot parse '{}' as int: {}", path, v.error());
      out = *v;
      return std::nullopt;
    }
    default:
      break;
  }
  return Unconvertible(path, type, in);
}

}  // namespace

ErrText DecodeSigned(const Decoder& d, const std::string& path, const Value& in, int bits,
                     const std::string& type, int64_t& out) {
  return DecodeInteger(d, path, in, bits, type, out);
}

ErrText DecodeUnsigned(const Decoder& d, const std::string& path, const Value& in, int bits,
                       const std::string& type, uint64_t& out) {
  return DecodeInteger(d, path, in, bits, type, out);
}

ErrText DecodeFloat(const Decoder& d, const std::string& path, const Value& in, int bits,
                    const std::string& type, double& out) {
  bool weak = WeaklyTyped(d);
  double v;
  switch (in.kind()) {
    case Value::Kind::Float:
      v = in.AsFloat();
      break;
    case Value::Kind::Uint:
      v = static_cast<double>(in.AsUint());
      break;
    case Value::Kind::Int:
      if (!weak) return Unconvertible(path, type, in);
      v = static_cast<double>(in.AsInt());
      break;
    case Value::Kind::String: {
      if (!weak) return Unconvertible(path, type, in);
      auto parsed = ParseFloatText(in.AsString(), bits);
      if (!parsed) return fmt::format("cannot parse '{}' as int: {}", path, parsed.error());
      v = *parsed;
      break;
    }
    default:
      return Unconvertible(path, type, in);
  }
  // Narrowing a double beyond float's range is undefined; it saturates to infinity here.
  if (bits == 32 && std::isfinite(v) && std::abs(v) > std::numeric_limits<float>::max()) {
    // The number 1e39 thus arrives as infinity, whereas the text 1e39 has already failed as out of
    // range in ParseFloatText.
    v = v > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  }
  out = v;
  return std::nullopt;
}

// Text passes in either mode, numbers only under weak typing, with floats in exponent form. Other
// kinds, bools included, give nullopt, which DecodeText turns into its type error.
std::optional<std::string> TextOf(const Decoder& d, const Value& in) {
  bool weak = WeaklyTyped(d);
  switch (in.kind()) {
    case Value::Kind::String:
      return in.AsString();
    case Value::Kind::Int:
      if (weak) return std::to_string(in.AsInt());
      break;
    case Value::Kind::Uint:
      if (weak) return std::to_string(in.AsUint());
      break;
    case Value::Kind::Float:
      if (weak) return FormatExponent(in.AsFloat());
      break;
    default:
      break;
  }
  return std::nullopt;
}

ErrText DecodeText(const Decoder& d, const std::string& path, const Value& in, const std::string& type,
                   std::string& out) {
  auto text = TextOf(d, in);
  if (!text) return Unconvertible(path, type, in);
  out = std::move(*text);
  return std::nullopt;
}

// Takes the standard alphabet with required padding and skips CR and LF. Each character adds six
// bits to `acc`, and four characters release three bytes: TWFu gives Man. `out` is replaced only
// once the whole text has passed.
ErrText DecodeBase64(const std::string& path, const std::string& text, std::vector<uint8_t>& out) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto fail = [&](std::size_t at) {
    return fmt::format("try decode '{}' by base64 error: illegal base64 data at input byte {}", path, at);
  };
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = sextet(c);
    if (v < 0) return fail(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      bytes.push_back(static_cast<uint8_t>(acc >> 16));
      bytes.push_back(static_cast<uint8_t>(acc >> 8));
      bytes.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  // One leftover character carries six bits, too few for a byte.
  if (have == 1) return fail(i);
  if (have > 0) {
    // A final group of two or three characters must be padded to four.
    std::size_t pads = 0;
    std::size_t j = i;
    for (; j < text.size(); ++j) {
      if (text[j] == '\r' || text[j] == '\n') continue;
      if (text[j] != '=') return fail(j);
      ++pads;
    }
    // TQ== has two characters and two pads and passes; TQ alone has no pads and fails at byte 2,
    // where the data ended.
    if (pads != static_cast<std::size_t>(4 - have)) return fail(i);
    if (have == 2) {
      // Twelve bits hold one byte above four spare bits: for TQ, acc is 19 * 64 + 16 = 1232, and
      // 1232 >> 4 is 77, the letter M.
      bytes.push_back(static_cast<uint8_t>(acc >> 4));
    } else {
      bytes.push_back(static_cast<uint8_t>(acc >> 10));
      bytes.push_back(static_cast<uint8_t>(acc >> 2));
    }
  } else if (i < text.size()) {
    return fail(i);  // padding where no group is open
  }
  out = std::move(bytes);
  return std::nullopt;
}

namespace {

// Simple case folding for the scripts configuration keys use; other code points compare as they are.
char32_t Fold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r == 0x212A) return 'k';   // Kelvin sign
  if (r == 0x017F) return 's';   // long s
  if (r == 0x212B) return 0xE5;  // Angstrom sign
  if (r == 0x178) return 0xFF;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  // Upper and lower case sit side by side in this block, with the capital on the even code point
  // except in the two `odd_lower` stretches: 0x100 folds to 0x101, and 0x139 to 0x13A. The four
  // excluded code points do not follow this pairing.
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149) {
    bool odd_lower = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (odd_lower) return (r % 2 == 1) ? r + 1 : r;
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;  // Greek capitals
  if (r == 0x3C2) return 0x3C3;                               // final sigma
  if (r >= 0x410 && r <= 0x42F) return r + 32;                // Cyrillic capitals
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

// Compares code points, not bytes, because folded partners can differ in length: in UTF-8 the
// Kelvin sign takes three bytes and k takes one. Both texts must run out together, so a mere
// prefix does not match.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = DecodeRune(a);
    auto [rb, nb] = DecodeRune(b);
    if (Fold(ra) != Fold(rb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

// Gives at least one part, an empty one for empty input, which is why DecodeRecord reads parts[0]
// and starts at begin() + 1 unchecked. The parts are views into the text behind `s`.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

struct FieldRef {
  const FieldInfo* info;
  void* addr;
};

}  // namespace

// Collects the fields, matches and decodes each, gives leftover entries to a `remain` field, then
// reports unset fields. Errors in fields are gathered instead of ending the work at the first, so
// one pass names them all; fields that decoded well keep their new values even when an error is
// returned.
ErrText DecodeRecord(const Decoder& d, const std::string& path, const Value& in, const RecordInfo& record,
                     void* addr) {
  if (in.kind() != Value::Kind::Map) return NotAMap(path, in);
  const Map& map = in.AsMap();

  // A map whose keys are all of one other kind cannot name fields; mixed keys are passed over.
  if (!map.empty() && std::all_of(map.begin(), map.end(), [&](const MapEntry& e) {
        return e.key.kind() != Value::Kind::String && e.key.kind() == map.front().key.kind();
      })) {
    return fmt::format("'{}' needs a map with string keys, has '{}' keys", path, map.front().key.KindName());
  }

  const std::string_view tag_name = d.option().TagName;
  const KeyReplacer& replacer = d.option().KeyReplacer;
  std::vector<std::string> errs;
  std::vector<FieldRef> fields;
  std::optional<FieldRef> remain;

  // Works breadth first: a squashed record joins the back of the queue, so the fields of outer
  // records come before those of inner ones.
  std::deque<std::pair<const RecordInfo*, void*>> queue{{&record, addr}};
  while (!queue.empty()) {
    // Copied out by value, as pop_front destroys the element.
    auto [info, record_addr] = queue.front();
    queue.pop_front();
    for (const FieldInfo& f : info->fields) {
      void* field_addr = f.member(record_addr);
      const RecordInfo* sub = nullptr;
      void* sub_addr = nullptr;
      if (f.record_info != nullptr) {
        sub_addr = f.record_in(field_addr);
        if (sub_addr != nullptr) sub = &f.record_info();
      }
      // An embedded record is squashed without a tag; one for which record_in gave no address is
      // an ordinary field unless tagged.
      bool squash = f.embedded && sub != nullptr;
      bool is_remain = false;
      auto parts = Split(f.Tag(tag_name), ',');
      for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "squash") {
          squash = true;
          break;
        }
        if (parts[i] == "remain") {
          is_remain = true;
          break;
        }
      }
      if (squash) {
        if (sub == nullptr) {
          std::string_view kind = f.kind_name;
          errs.push_back(fmt::format("{}: unsupported type for squash: {}", f.name, kind));
        } else {
          queue.emplace_back(sub, sub_addr);
        }
        continue;
      }
      if (is_remain) {
        // Kept out of `fields`, so it is neither matched by name nor reported as unset.
        remain = FieldRef{&f, field_addr};
      } else {
        fields.push_back({&f, field_addr});
      }
    }
  }

  // Marks the map entries that a field has used; the unmarked ones go to the `remain` field.
  std::vector<bool> taken(map.size(), false);
  std::vector<std::string> unset;
  for (const FieldRef& ref : fields) {
    auto parts = Split(ref.info->Tag(tag_name), ',');
    std::string key(parts[0]);
    if (key == "-") continue;
    bool optional = std::find(parts.begin() + 1, parts.end(), "omitempty") != parts.end();
    if (key.empty()) key = ref.info->name;

    // The whole map is searched for an exact match first, so with both Name and name present, a
    // field keyed name gets its own entry whatever their order.
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < map.size(); ++i) {
      if (map[i].key.kind() == Value::Kind::String && map[i].key.AsString() == key) {
        found = i;
        break;
      }
    }
    if (!found) {
      // With the default replacer, the key skip_cert becomes skip-cert and the entry Skip_Cert
      // becomes Skip-Cert, which match after folding. The changed key is also the one shown in the
      // field's path and in the unset list.
      if (replacer) key = replacer(key);
      for (std::size_t i = 0; i < map.size(); ++i) {
        if (map[i].key.kind() != Value::Kind::String) continue;
        const std::string& k = map[i].key.AsString();
        if (replacer ? EqualFold(replacer(k), key) : EqualFold(k, key)) {
          found = i;
          break;
        }
      }
    }
    if (!found) {
      if (!optional) unset.push_back(key);
      continue;
    }
    taken[*found] = true;
    std::string field_path = path.empty() ? key : path + "." + key;
    if (auto err = ref.info->decode(d, field_path, map[*found].value, ref.addr))
      errs.push_back(std::move(*err));
  }

  if (remain) {
    Map rest;
    for (std::size_t i = 0; i < map.size(); ++i) {
      // Entries with non-string keys end up here too, as no field can take them.
      if (!taken[i]) rest.push_back(map[i]);
    }
    // With nothing left over, the `remain` field keeps the value it had.
    if (!rest.empty()) {
      if (auto err = remain->info->decode(d, path, Value(std::move(rest)), remain->addr)) {
        errs.push_back(std::move(*err));
      }
    }
  }

  if (!unset.empty()) {
    // Sorted so that the message does not depend on the order in which the fields were collected.
    std::sort(unset.begin(), unset.end());
    errs.push_back(fmt::format("'{}' has unset fields: {}", path, fmt::join(unset, ", ")));
  }
  if (!errs.empty()) return JoinErrors(errs);
  return std::nullopt;
}

}  // namespace detail
}  // namespace common::structure
