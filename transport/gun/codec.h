// The gun message form: each message of the HTTP/2 body holds one protocol-buffers field 1 of bytes,
// behind the 5-byte gRPC message prefix. No I/O.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace transport::gun {

// Front room a write needs: 6 bytes of prefix and key plus at most 10 of varint.
inline constexpr size_t kFrontHeadroom = 16;

extern const common::Error ErrInvalidLength;  // "invalid length"

// "/" + name + "/Tun", or the name itself when it starts with "/"; `fallback` stands in for an empty
// name.
std::string ServicePath(std::string_view name, std::string_view fallback = "GunService");

size_t VarintLen(uint64_t v);
// The message header for a payload of `len` bytes: 0, the 4-byte length, 0x0A, the varint.
size_t HeaderLen(uint64_t len);
size_t PutHeader(std::span<uint8_t> out, uint64_t len);

// A varint at the start of `data`: its value and size; none while incomplete; ErrInvalidLength when
// it runs past 10 bytes or 64 bits.
struct Varint {
  uint64_t value = 0;
  size_t size = 0;
};
common::Result<std::optional<Varint>> ParseVarint(std::span<const uint8_t> data);

// Incremental reader of a download: bytes in, payload bytes out, messages of any size.
class FrameReader {
 public:
  // Consumes `data` and appends the payload bytes it completes to `out`.
  common::Result<void> Feed(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // Whether the stream may end here (not inside a message header).
  bool AtBoundary() const { return head_.empty() && remain_ == 0; }
  // Payload bytes of the current message still to come once its header is complete: a reader may
  // take them straight from the stream and report them with Took.
  uint64_t PayloadLeft() const { return head_.empty() ? remain_ : 0; }
  void Took(uint64_t n) { remain_ -= std::min(n, remain_); }
  // How many bytes may be read next without reading past the message header: up to the first varint
  // byte (a header has at least 7), then a byte at a time; 0 inside a payload.
  size_t HeadNeed() const {
    if (remain_ > 0) return 0;
    return head_.size() < 7 ? 7 - head_.size() : 1;
  }

 private:
  std::vector<uint8_t> head_;  // prefix, key and varint of the next message
  uint64_t remain_ = 0;
};

}  // namespace transport::gun
