// The HTTP-header carrier: the first write goes out disguised as an HTTP/1.1 request, and the first
// response header block on the way back is skipped; everything else is the raw stream.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/conn.h"

namespace transport::vmess {

struct HTTPConfig {
  std::string Method;             // empty: GET
  std::string Host;               // used when Headers has no "Host" entry
  std::vector<std::string> Path;  // one is picked per connection; empty: "/"
  // One value of each entry is picked per connection; an entry without values is skipped.
  std::map<std::string, std::vector<std::string>> Headers;
};

// The response header block the carrier reads is at most this long.
inline constexpr size_t kMaxHTTPResponseHeader = 64 * 1024;

// The request head that carries `body` (exposed for tests). Fails on a name or value that would break
// the head.
common::Result<std::string> BuildHTTPRequest(const HTTPConfig& config, size_t body_len);

// The length of the response head at the start of `data` (status line, fields, empty line); none
// while incomplete; an error past kMaxHTTPResponseHeader or on a head that is not HTTP.
common::Result<std::optional<size_t>> ParseHTTPResponseHead(std::string_view data);

// The carrier over `conn` (its addresses and deadlines are the carrier's).
common::net::ConnPtr NewHTTPConn(common::net::ConnPtr conn, HTTPConfig config);

}  // namespace transport::vmess
