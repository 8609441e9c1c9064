// The byte-level parts of the HTTP-header carrier: the disguised request head it writes and the
// bounded reader of the response head it skips. No I/O.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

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

}  // namespace transport::vmess
