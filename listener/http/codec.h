// HTTP/1.x message heads as the proxy server reads them: the request line or status line and the
// header fields, parsed from the bytes up to and including the empty line. Pure functions, no I/O.
// Sizes are bounded, since the bytes come from clients that have not authenticated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "lib/http/header.h"

namespace listener::http {

inline constexpr size_t kMaxHeadBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderFields = 128;
inline constexpr size_t kMaxLineBytes = 8 * 1024;

extern const common::Error ErrHeadTooLarge;  // "http: request header too large"
extern const common::Error ErrMalformed;     // "http: malformed message head"

struct RequestHead {
  std::string method;
  std::string target;  // as sent: absolute URI, origin form or authority
  int major = 1;
  int minor = 1;
  lib::http::Header header;
};

struct ResponseHead {
  int major = 1;
  int minor = 1;
  int status = 0;
  std::string reason;
  lib::http::Header header;
};

// The length of the head at the start of `data` (through "\r\n\r\n"), or none while it is incomplete.
// A bare "\n\n" ends a head too.
std::optional<size_t> FindHeadEnd(std::string_view data);

common::Result<RequestHead> ParseRequestHead(std::string_view head);
common::Result<ResponseHead> ParseResponseHead(std::string_view head);

// How a message's body is delimited.
struct Framing {
  enum Kind { kNone, kLength, kChunked, kUntilClose } kind = kNone;
  uint64_t length = 0;
};
// A request without Content-Length or Transfer-Encoding has no body. Conflicting lengths, a
// Transfer-Encoding that does not end in chunked, and both fields at once are errors.
common::Result<Framing> RequestFraming(const lib::http::Header& h);
common::Result<Framing> ResponseFraming(const ResponseHead& r, std::string_view request_method);

// The size of one chunk-size line ("1a;ext" without its line end).
common::Result<uint64_t> ParseChunkSize(std::string_view line);

std::string SerializeRequest(const RequestHead& r);
std::string SerializeResponse(const ResponseHead& r);
std::string_view StatusText(int status);

}  // namespace listener::http
