// Body framing of the messages the proxy forwards: the fields a forwarded head keeps, and a checker of
// chunked bodies as they stream through. Pure code, no I/O. The proxy relays a body exactly as far as
// its own framing says, and the forwarded head frames it the same way, so that the next hop never
// reads part of a body as a new message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "component/http/header.h"
#include "transport/http/codec.h"

namespace listener::http {

// Removes the proxy and hop-by-hop fields and those that "Connection" names, then sets the framing
// fields from `f`: a field named in "Connection" never removes "Host" or the body's framing.
void PrepareForward(component::http::Header& h, const transport::http::Framing& f);

// Checks a chunked body, trailer section included, fed in pieces of any size. In strict mode (bodies
// from clients) every line and every chunk's data ends in CRLF and a chunk line holds no control
// character; otherwise a bare LF ends them too.
class ChunkedScanner {
 public:
  explicit ChunkedScanner(bool strict) : strict_(strict) {}

  // Consumes bytes of `data` up to the body's end at most; the consumed bytes belong to the body.
  // ErrMalformed once the body is not a chunked body (or a line or the trailers are too long).
  common::Result<size_t> Feed(std::string_view data);
  bool Done() const { return state_ == kDone; }

 private:
  enum State { kSizeLine, kData, kDataCR, kDataLF, kTrailerLine, kDone };
  common::Result<void> EndLine();

  bool strict_;
  State state_ = kSizeLine;
  std::string line_;  // the line being read, without its end
  uint64_t left_ = 0;
  size_t trailers_ = 0;
};

}  // namespace listener::http
