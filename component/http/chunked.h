// The chunked transfer coding of an HTTP/1.1 request body, decoded incrementally: bytes in, body
// bytes out, with chunk extensions and trailer fields skipped. No I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace component::http {

extern const common::Error ErrBadChunk;  // "http: bad chunked request body"

class ChunkedDecoder {
 public:
  // Consumes what it can of `in` up to the body's end, appending body bytes to `out`; returns the
  // count consumed. A size or framing line longer than 4 KiB, or a broken one, is ErrBadChunk.
  common::Result<size_t> Feed(std::string_view in, std::string& out);
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  common::Result<void> Line(std::string_view line);

  State state_ = State::kSize;
  std::string line_;
  uint64_t remain_ = 0;
};

}  // namespace component::http
