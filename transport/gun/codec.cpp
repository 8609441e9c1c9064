/*
 * Builds and parses the length header in front of each gun payload. PutHeader writes what
 * HeaderLen measures, and FrameReader takes it apart again with ParseVarint. The reader keeps a
 * partial header in head_ and the open payload's length in remain_, so input may be cut anywhere.
 */
#include "transport/gun/codec.h"

#include <algorithm>

namespace transport::gun {

using common::Result;

const common::Error ErrInvalidLength("invalid length");

std::string ServicePath(std::string_view name, std::string_view fallback) {
  if (name.empty()) name = fallback;
  if (name.starts_with("/")) return std::string(name);
  return "/" + std::string(name) + "/Tun";
}

size_t VarintLen(uint64_t v) {
  size_t n = 1;
  // Seven bits go in each byte: 127 takes one byte, 128 takes two, and 0 still takes one.
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t HeaderLen(uint64_t len) { return 6 + VarintLen(len); }

size_t PutHeader(std::span<uint8_t> out, uint64_t len) {
  size_t vl = VarintLen(len);
  // The length covers the key byte, the varint and the payload: for 128 bytes it is 1 + 2 + 128 =
  // 131, or 0x83.
  uint64_t total = 1 + vl + len;
  out[0] = 0;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
  out[5] = 0x0A;
  size_t i = 6;
  for (uint64_t v = len; v >= 0x80; v >>= 7) out[i++] = static_cast<uint8_t>(v | 0x80);
  // The top group goes out without the continuation bit; for 128 it is 128 >> 7 = 1, after a first
  // byte of 0x80.
  out[i++] = static_cast<uint8_t>(len >> (7 * (vl - 1)));
  return i;
}

Result<std::optional<Varint>> ParseVarint(std::span<const uint8_t> data) {
  uint64_t v = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    // The tenth byte is shifted by 63, so just its lowest bit fits. A continuation bit also makes
    // it greater than 1 and is refused here.
    if (i == 9 && data[i] > 1) return common::Fail(ErrInvalidLength);
    v |= uint64_t{data[i] & 0x7fu} << (7 * i);
    if (!(data[i] & 0x80)) return std::optional<Varint>(Varint{v, i + 1});
    if (i == 9) return common::Fail(ErrInvalidLength);
  }
  return std::nullopt;
}

Result<void> FrameReader::Feed(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  while (!data.empty()) {
    if (remain_ > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(remain_, data.size()));
      out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      remain_ -= n;
      data = data.subspan(n);
      continue;
    }
    head_.push_back(data[0]);
    data = data.subspan(1);
    // Six bytes of prefix and key come before the varint, so there is nothing to parse until the
    // seventh.
    if (head_.size() <= 6) continue;
    auto v = ParseVarint(std::span<const uint8_t>(head_).subspan(6));
    if (!v) return common::Fail(v.error());
    if (!*v) continue;
    // A length of 0 leaves remain_ at 0, and the next byte starts a new header.
    remain_ = (*v)->value;
    head_.clear();
  }
  return {};
}

}  // namespace transport::gun
