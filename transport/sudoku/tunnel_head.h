// The pure byte-level pieces of the sudoku HTTP tunnel: the head reader, request targets and their
// queries, and the poll download's line decoder. No I/O; fuzzed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace transport::sudoku::tunnel {

inline constexpr size_t kMaxHeadBytes = 32768;
inline constexpr size_t kMaxHeadLine = 4096;

// A request head (or, read by the client, a response head: method = protocol, target = status).
struct Head {
  std::string method, target, proto;
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values, first occurrence
  std::string Get(std::string_view name) const;
};
struct HeadScan {
  size_t length = 0;  // bytes of the head, blank line included; 0 while more bytes are needed
  std::optional<common::Error> error;
  Head head;
};
// `max_bytes` caps the head; a line is at most 4 KiB. A response's status line keeps the reason whole.
HeadScan ScanHead(std::span<const uint8_t> bytes, size_t max_bytes = kMaxHeadBytes, bool response = false);

// A request target: its path and the first value of each query parameter, percent-decoded.
struct Target {
  std::string path;
  std::map<std::string, std::string> query;
  std::string Query(std::string_view name) const;
};
std::optional<Target> ParseTarget(std::string_view target);
std::string QueryEscape(std::string_view s);

// Takes the complete lines of a poll download out of `pending` (a partial last line stays), each
// non-empty one decoded from base64 into a chunk of `out`. A line is at most 64 KiB.
common::Result<void> DecodePollLines(std::string& pending, std::vector<std::vector<uint8_t>>& out);

}  // namespace transport::sudoku::tunnel
