/*
 * Decodes base64 by collecting six-bit values in an accumulator and writing three bytes for each
 * four characters. Both public functions share Decode and differ in the lookup table and in
 * whether padding is required or forbidden. Two or three leftover characters are turned into one
 * or two bytes after the loop.
 */
#include "component/tls/base64.h"

#include <array>

namespace component::tls {

namespace {

using Table = std::array<int8_t, 256>;

constexpr Table MakeTable(bool url) {
  Table t{};
  // Every byte outside the alphabet maps to -1, so one sign check rejects it.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t[url ? '-' : '+'] = 62;
  t[url ? '_' : '/'] = 63;
  return t;
}

constexpr Table kStd = MakeTable(false);
constexpr Table kUrl = MakeTable(true);

common::Error Illegal(size_t pos) { return common::Errorf("illegal base64 data at input byte {}", pos); }

common::Result<std::vector<uint8_t>> Decode(std::string_view s, const Table& table, bool padded) {
  std::vector<uint8_t> out;
  // An upper bound on the output: whole groups of four plus one partial group.
  out.reserve(s.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int count = 0;  // sextets in acc
  size_t i = 0;
  auto skip_newlines = [&] {
    while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) ++i;
  };
  size_t last = 0;  // position of the last sextet read, for error offsets
  for (;;) {
    skip_newlines();
    if (i >= s.size()) break;
    char c = s[i];
    if (c == '=') {
      // Padding makes sense only after two or three characters of a group; in the unpadded form it
      // is illegal anywhere.
      if (!padded || count < 2) return common::Fail(Illegal(i));
      // "xx==" or "xxx=": the rest of the quantum must be padding, then only line breaks.
      size_t need = count == 2 ? 2 : 1;
      size_t pad_start = i;
      for (size_t k = 0; k < need; ++k) {
        skip_newlines();
        // Input that ends inside the padding is reported at the first "=", not at the end.
        if (i >= s.size()) return common::Fail(Illegal(pad_start));
        if (s[i] != '=') return common::Fail(Illegal(i));
        ++i;
      }
      skip_newlines();
      if (i < s.size()) return common::Fail(Illegal(i));
      break;
    }
    // The cast keeps bytes of 0x80 and above from becoming negative indexes where char is signed.
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return common::Fail(Illegal(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    last = i;
    ++i;
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      count = 0;
    }
  }
  // A single leftover character carries six bits, too few for a byte.
  if (count == 1) return common::Fail(Illegal(last));
  if (count != 0 && padded) {
    // Only reached by a break on "=": a short quantum without padding ends the loop on input end.
    bool saw_padding = i > 0 && s.find('=') != std::string_view::npos;
    if (!saw_padding) return common::Fail(Illegal(s.size()));
  }
  // "TQ==" leaves 19 and 16, so acc is 1232 and the shift by 4 gives 77, "M". The low four bits
  // are dropped without a check.
  if (count == 2) {
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace

common::Result<std::vector<uint8_t>> DecodeBase64Std(std::string_view text) {
  return Decode(text, kStd, true);
}

common::Result<std::vector<uint8_t>> DecodeBase64RawURL(std::string_view text) {
  return Decode(text, kUrl, false);
}

}  // namespace component::tls
