/*
 * Reads protobuf wire data from front to back, handing out keys, varints and payloads and skipping
 * values the caller does not want. The reader's state is the input span and a position that never
 * passes its end, which is what lets the code subtract the position from the size without
 * wrapping. Callers read a key and then either its value or Skip it; in another order, value bytes
 * would be taken for a key. Payloads are views into the input, not copies.
 */
#include "component/geodata/loader/wire.h"

#include <fmt/format.h>

#include <vector>

namespace component::geodata::loader {
namespace {

// Groups are a deprecated encoding no list uses; they are skipped, but never nested without bound.
constexpr size_t kMaxGroupDepth = 100;
constexpr size_t kMaxVarintBytes = 10;

}  // namespace

std::optional<uint64_t> ParseVarint(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxVarintBytes) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    const bool last = i + 1 == bytes.size();
    // The continuation bit must be set on each byte but the last, which refuses both a varint that
    // ends early and one that does not end.
    if (((b & 0x80) == 0) != last) return std::nullopt;
    // The tenth byte holds the 64th bit only.
    if (i == kMaxVarintBytes - 1 && b > 1) return std::nullopt;
    // The low seven bits come first: AC 02 gives 44 + (2 << 7) = 300.
    v |= uint64_t{b & 0x7Fu} << (7 * i);
  }
  return v;
}

bool ValidUTF8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    // The smallest code point that needs `n` bytes. A lower result is an overlong form: C0 80
    // decodes to 0, below 0x80.
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads n - 1 bytes past the lead byte.
    if (s.size() - i < n) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // ED A0 80, for instance, has the right bit pattern but decodes to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

common::Error WireReader::fail(std::string_view what) const {
  return common::Errorf("proto: {} at offset {}", what, pos_);
}

common::Result<uint64_t> WireReader::Varint() {
  uint64_t v = 0;
  for (size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (pos_ + i >= in_.size()) return common::Fail(fail("truncated varint"));
    const uint8_t b = in_[pos_ + i];
    if (i == kMaxVarintBytes - 1 && b > 1) return common::Fail(fail("varint overflows 64 bits"));
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // The position moves only once the varint is complete, so the errors above name the offset
      // of its first byte.
      pos_ += i + 1;
      return v;
    }
  }
  return common::Fail(fail("varint overflows 64 bits"));
}

common::Result<FieldKey> WireReader::Key() {
  auto v = Varint();
  if (!v) return common::Unexpected(v.error());
  // The low three bits are the wire type and the rest is the number: 0x12 is field 2 with type 2.
  const uint64_t number = *v >> 3;
  const auto type = static_cast<uint8_t>(*v & 7);
  // The upper bound is 2^29 - 1, so the number fits the cast to 32 bits below. The position is
  // already past the key, and the error's offset names the byte after it.
  if (number == 0 || number > 0x1FFFFFFF) return common::Fail(fail("invalid field number"));
  if (type > 5) return common::Fail(fail(fmt::format("invalid wire type {}", type)));
  return FieldKey{static_cast<uint32_t>(number), static_cast<WireType>(type)};
}

common::Result<std::span<const uint8_t>> WireReader::Bytes() {
  auto len = Varint();
  if (!len) return common::Unexpected(len.error());
  // Compared with what is left instead of added to the position, because a length near 2^64 would
  // wrap the sum.
  if (*len > in_.size() - pos_) {
    return common::Fail(
        fail(fmt::format("field length {} exceeds the {} bytes left", *len, in_.size() - pos_)));
  }
  auto out = in_.subspan(pos_, static_cast<size_t>(*len));
  pos_ += out.size();
  return out;
}

common::Result<void> WireReader::skipScalar(WireType type) {
  size_t width = 0;
  switch (type) {
    case WireType::Varint: {
      auto v = Varint();
      if (!v) return common::Unexpected(v.error());
      return {};
    }
    case WireType::Bytes: {
      auto b = Bytes();
      if (!b) return common::Unexpected(b.error());
      return {};
    }
    case WireType::Fixed64:
      width = 8;
      break;
    case WireType::Fixed32:
      width = 4;
      break;
    // Skip deals with both group markers itself and passes on only the other types.
    case WireType::StartGroup:
    case WireType::EndGroup:
      return common::Fail(fail("unexpected group"));
  }
  if (in_.size() - pos_ < width) return common::Fail(fail("truncated fixed-width field"));
  pos_ += width;
  return {};
}

common::Result<void> WireReader::Skip(FieldKey key) {
  if (key.type == WireType::EndGroup) return common::Fail(fail("unmatched end of group"));
  if (key.type != WireType::StartGroup) return skipScalar(key.type);
  // Iterative, so that nesting costs no stack; the open groups' numbers must close in order.
  std::vector<uint32_t> open{key.number};
  while (!open.empty()) {
    // Input that ends with a group still open fails here as a truncated varint.
    auto k = Key();
    if (!k) return common::Unexpected(k.error());
    if (k->type == WireType::StartGroup) {
      // A hundred open groups are accepted and the next one fails, which also bounds the size of
      // `open`.
      if (open.size() == kMaxGroupDepth) return common::Fail(fail("groups nested too deep"));
      open.push_back(k->number);
    } else if (k->type == WireType::EndGroup) {
      if (k->number != open.back()) return common::Fail(fail("mismatched end of group"));
      open.pop_back();
    } else if (auto r = skipScalar(k->type); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace component::geodata::loader
