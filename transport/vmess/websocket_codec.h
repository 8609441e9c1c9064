// The byte-level parts of the WebSocket carrier: frame headers, the early-data forms (in the path's
// "ed" parameter, in a request header, in base64 on the server), and the two handshake readers (the
// client's check of the upgrade response, the server's reading of the upgrade request). No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/http/header.h"

namespace transport::vmess {

// Front room a WebSocket write needs: 10 bytes of header and 4 of mask.
inline constexpr size_t kWebsocketHeadroom = 14;

inline constexpr uint8_t kOpContinuation = 0;
inline constexpr uint8_t kOpText = 1;
inline constexpr uint8_t kOpBinary = 2;
inline constexpr uint8_t kOpClose = 8;
inline constexpr uint8_t kOpPing = 9;
inline constexpr uint8_t kOpPong = 10;

// The Sec-WebSocket-Accept value for a key.
std::string SecAccept(std::string_view key);

// The header length of one frame carrying `length` payload bytes: 2, 4 or 10, plus 4 when masked.
size_t FrameHeaderLen(uint64_t length, bool masked);
// Writes a final frame header with `opcode` into `out` (at least FrameHeaderLen bytes); `mask` is
// written with the mask bit when present. Returns the header length.
size_t PutFrameHeader(std::span<uint8_t> out, uint8_t opcode, uint64_t length, std::optional<uint32_t> mask);

struct FrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  std::optional<uint32_t> mask;  // key as MaskWebSocket takes it
  uint64_t length = 0;
  size_t header_len = 0;
};
// The frame header at the start of `data`; none while it is incomplete. Reserved bits, a fragmented or
// over-long control frame and a length with its top bit set are errors.
common::Result<std::optional<FrameHeader>> ParseFrameHeader(std::span<const uint8_t> data);

// A request path split at "?" (a fragment dropped); a control byte or space fails with
// "parse url %s error: ...".
struct PathParts {
  std::string path;
  bool has_query = false;
  std::string query;
};
common::Result<PathParts> SplitPath(std::string_view path);

// The early-data settings a path carries in its "ed" query parameter: the path without it (the rest of
// the query re-encoded in key order) and the limit. None when "ed" is absent or not a decimal number.
struct PathEarlyData {
  std::string path;
  int max_early_data = 0;
};
std::optional<PathEarlyData> ParseEarlyDataPath(std::string_view path);

// The client's early-data text: URL-safe base64 without padding.
std::string EncodeEarlyData(std::span<const uint8_t> data);
// The server's reading of a Sec-WebSocket-Protocol value: either base64 alphabet, with or without
// padding. None when it does not decode.
std::optional<std::vector<uint8_t>> DecodeEarlyData(std::string_view value);

// The client's check of the response head (through its empty line). `key` is the Sec-WebSocket-Key
// sent, empty in HTTP-upgrade mode; `check_accept` checks Sec-Websocket-Accept against it.
common::Result<void> CheckUpgradeResponse(std::string_view head, std::string_view key, bool check_accept);

// The server's reading of an upgrade request's header.
struct UpgradeRequest {
  bool http_upgrade = false;  // bare HTTP upgrade: no key, no framing
  std::string accept;         // Sec-Websocket-Accept to answer, WebSocket mode only
  std::vector<uint8_t> early_data;
};
UpgradeRequest ReadUpgradeRequest(const component::http::Header& header);
// The 101 response head for it.
std::string UpgradeResponse(const UpgradeRequest& req);

// `out` = `in` XOR the mask `key` (as MaskWebSocket takes it) from payload byte 0; `in` may be `out`.
// Sixteen bytes at a time, so masking costs about what a copy does.
void MaskCopy(uint32_t key, const uint8_t* in, uint8_t* out, size_t n);

}  // namespace transport::vmess
