/*
 * Decodes a traffic pattern in two steps: strict base64 to bytes, then a walk over the protobuf
 * fields that records their numbers and wire types and skips their values. ValidateTrafficPattern
 * then accepts just the record with no fields, which is also what an empty text decodes to. Both
 * decoders stop at the first error and return no partial result.
 */
#include "transport/mieru/pattern.h"

#include <array>
#include <span>

namespace transport::mieru {

using common::Fail;
using common::Result;

namespace {

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  // Minus one marks bytes outside the alphabet. The padding sign is among them, so it is refused
  // wherever the decoder does not expect it.
  for (auto& v : t) v = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();

common::Error IllegalAt(size_t i) { return common::Errorf("illegal base64 data at input byte {}", i); }

// A varint of at most 10 bytes.
bool ReadVarint(std::span<const uint8_t>& b, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (b.empty()) return false;
    const uint8_t c = b.front();
    b = b.subspan(1);
    // Seven bits per byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300. A tenth byte is
    // shifted by 63, so just its lowest bit counts.
    v |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
    if (!(c & 0x80)) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<uint8_t>> DecodeStdBase64(std::string_view text) {
  // Names the start of the incomplete group: a text of 6 characters fails at byte 4.
  if (text.size() % 4 != 0) return Fail(IllegalAt(text.size() - text.size() % 4));
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    size_t pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding is allowed only as the third or fourth character of the final group.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return Fail(IllegalAt(i + j));  // data after padding
      v[j] = kTable[static_cast<uint8_t>(c)];
      if (v[j] < 0) return Fail(IllegalAt(i + j));
    }
    if (pad == 1 && text[i + 2] == '=') return Fail(IllegalAt(i + 2));
    // "TWE=" has the values 19, 22, 4 and 0, so n is 0x4D6100 and yields 4D 61. "TWF=" gives
    // 0x4D6140, whose low byte is not zero, and fails at index 2.
    const uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    // Unused bits must be zero, so that each record has one encoding.
    if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff))) return Fail(IllegalAt(i + 3 - pad));
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

Result<TrafficPattern> DecodeTrafficPattern(std::string_view text) {
  auto bytes = DecodeStdBase64(text);
  if (!bytes) return Fail(bytes.error());
  TrafficPattern p;
  std::span<const uint8_t> b(*bytes);
  const common::Error malformed("malformed traffic pattern record");
  while (!b.empty()) {
    uint64_t tag = 0;
    if (!ReadVarint(b, tag)) return Fail(malformed);
    const uint64_t number = tag >> 3;
    const auto wire = static_cast<uint8_t>(tag & 7);
    // Field numbers run from 1 to 2^29 - 1, so the cast to 32 bits below loses nothing.
    if (number == 0 || number > 0x1fffffff) return Fail(malformed);
    uint64_t v = 0;
    switch (wire) {
      case 0:
        if (!ReadVarint(b, v)) return Fail(malformed);
        break;
      case 1:
        if (b.size() < 8) return Fail(malformed);
        b = b.subspan(8);
        break;
      case 2:
        // The length is compared as 64 bits before the cast, so a huge one cannot wrap and pass.
        if (!ReadVarint(b, v) || v > b.size()) return Fail(malformed);
        b = b.subspan(static_cast<size_t>(v));
        break;
      case 5:
        if (b.size() < 4) return Fail(malformed);
        b = b.subspan(4);
        break;
      default:
        return Fail(malformed);
    }
    p.fields.push_back({static_cast<uint32_t>(number), wire});
  }
  return p;
}

Result<void> ValidateTrafficPattern(const TrafficPattern& p) {
  if (!p.fields.empty()) return Fail("mieru: traffic pattern settings are not supported");
  return {};
}

}  // namespace transport::mieru
