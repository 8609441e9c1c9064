// HTTP/1.x message heads: the request line or status line and the header fields as the proxy server
// reads them, parsed from the bytes up to and including the empty line; and the CONNECT request and
// reply of the proxy client. Pure functions, no I/O. Sizes are bounded, since the bytes come from
// peers that have not authenticated.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "component/http/header.h"

namespace transport::http {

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
  component::http::Header header;
};

struct ResponseHead {
  int major = 1;
  int minor = 1;
  int status = 0;
  std::string reason;
  component::http::Header header;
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
common::Result<Framing> RequestFraming(const component::http::Header& h);
common::Result<Framing> ResponseFraming(const ResponseHead& r, std::string_view request_method);

// The size of one chunk-size line ("1a;ext" without its line end).
common::Result<uint64_t> ParseChunkSize(std::string_view line);

std::string SerializeRequest(const RequestHead& r);
std::string SerializeResponse(const ResponseHead& r);
std::string_view StatusText(int status);

// The client's CONNECT tunnel.

extern const common::Error ErrHTTPNeedAuth;       // "HTTP need auth"
extern const common::Error ErrConnectNotAllowed;  // "CONNECT method not allowed by proxy"

// A proxy that sends more than this before the end of its reply head is not speaking HTTP.
inline constexpr size_t kMaxConnectReplyBytes = 64 * 1024;

struct ConnectRequest {
  std::string target;  // "host:port"
  // Each replaces the default field of the same name (Host, User-Agent, Proxy-Connection), else
  // follows them.
  std::map<std::string, std::string> headers;
  // Basic credentials, sent when both are set.
  std::string username;
  std::string password;
};

// True when `s` holds CR, LF or NUL, which would end or cut a header line.
bool BreaksHeaderLine(std::string_view s);

// Fails on a target that would break the request line ("invalid destination \"<target>\"").
common::Result<std::string> SerializeConnectRequest(const ConnectRequest& r);

// The length of the reply head at the start of `data` (through "\r\n\r\n"), or none while it is
// incomplete; the search starts at `from`.
std::optional<size_t> FindConnectReplyEnd(std::string_view data, size_t from = 0);

// Succeeds on status 200, the open tunnel. 407 fails with ErrHTTPNeedAuth, 405 with
// ErrConnectNotAllowed, 5xx with the status code and reason ("503 Try Later"), other codes with "can
// not connect remote err code: <code>", a head that is not HTTP with "malformed HTTP response ..." or
// "malformed HTTP status code ...".
common::Result<void> ParseConnectReply(std::string_view head);

}  // namespace transport::http
