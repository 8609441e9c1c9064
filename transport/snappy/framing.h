// The Snappy framing format: a stream identifier chunk, then chunks of compressed or uncompressed
// data of at most 65536 bytes each, with the masked CRC-32C of the uncompressed bytes (the reader also
// takes the two chunk types without one). Pure byte
// work: the encoder appends chunks, the decoder takes input in any pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace transport::snappy {

inline constexpr size_t kMaxBlockSize = 65536;

extern const common::Error ErrCorrupt;      // "snappy: corrupt input"
extern const common::Error ErrUnsupported;  // "snappy: unsupported input"

void AppendStreamIdentifier(std::vector<uint8_t>& out);
// Appends `data` as chunks of at most kMaxBlockSize bytes, each compressed unless that does not help.
void AppendChunks(std::vector<uint8_t>& out, std::span<const uint8_t> data);

class Decoder {
 public:
  // Decodes what whole chunks `in` completes, appending the data to `out`; keeps a partial chunk for
  // the next call. Input stays bounded: one chunk of data at most, padding and skippable chunks are
  // skipped as they come.
  common::Result<void> Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  // True between chunks (a stream may end here).
  bool AtBoundary() const { return pending_.empty() && skip_ == 0; }

 private:
  common::Result<void> Chunk(uint8_t type, std::span<const uint8_t> body, std::vector<uint8_t>& out);

  std::vector<uint8_t> pending_;
  size_t skip_ = 0;  // bytes of a skipped chunk still to come
  bool seen_identifier_ = false;
};

}  // namespace transport::snappy
