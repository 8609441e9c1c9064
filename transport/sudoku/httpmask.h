// The HTTP mask of a sudoku stream: the fake browser request head that the legacy mode writes before
// the byte codec and that the server skips again, the path root of masked paths, and the request
// token of the HTTP tunnel. Pure over bytes, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace transport::sudoku::httpmask {

// The paths a masked request may use below its root.
inline constexpr std::array<std::string_view, 10> kMaskPaths = {
    "/api/v1/upload", "/data/sync",    "/uploads/raw", "/api/report", "/feed/update",
    "/v2/events",     "/v1/telemetry", "/session",     "/stream",     "/ws"};

// The longest request head the server skips; past it the peer is treated as no client.
inline constexpr size_t kMaxHeaderBytes = 32768;
// The longest line of a head (the server reads it through a buffer of this size).
inline constexpr size_t kMaxLineBytes = 4096;

// Header values of a browser, drawn from the mask's tables.
struct BrowserHeaders {
  std::string_view user_agent, accept, accept_language, accept_encoding;
};
BrowserHeaders RandomBrowserHeaders();

// One random browser-like request head, blank line included, for `host` (port kept in Host).
std::string RandomRequestHeader(std::string_view host, std::string_view path_root);

// True for exactly 4 bytes that start one of the methods the mask may use.
bool LooksLikeHTTPRequestStart(std::span<const uint8_t> first4);

// Where the request head at the start of `bytes` ends.
struct HeaderScan {
  // Bytes of the head, blank line included; 0 while more bytes are needed.
  size_t length = 0;
  std::optional<common::Error> error;  // the head is not one the mask writes
};
HeaderScan ScanHeader(std::span<const uint8_t> bytes);

// The host of "host:port", or the text unchanged when it does not split.
std::string trimPortForHost(std::string_view host);

// "/segment", or empty when the text is not one segment of letters, digits, "-" and "_".
std::string normalizePathRoot(std::string_view text);
std::string joinPathRoot(std::string_view root, std::string_view path);
// The path below the root, or nothing when it is not below it.
std::optional<std::string> stripPathRoot(std::string_view root, std::string_view path);

// The request token of the tunnel, keyed by the key text; read-only once made.
class TunnelAuth {
 public:
  // Nothing (no token check) for a key that is empty after trimming. A skew of 0 means 60 s.
  static std::optional<TunnelAuth> New(std::string_view key, int64_t skew_seconds = 0);

  std::array<uint8_t, 16> sign(std::string_view mode, std::string_view method, std::string_view path,
                               int64_t seconds) const;
  // 32 characters: the seconds and the signature in base64url without padding.
  std::string token(std::string_view mode, std::string_view method, std::string_view path,
                    int64_t now_seconds) const;
  // True for a token (optionally behind "Bearer ") of this mode, method and path within the skew.
  bool verifyValue(std::string_view value, std::string_view mode, std::string_view method,
                   std::string_view path, int64_t now_seconds) const;

 private:
  std::array<uint8_t, 32> key_{};
  int64_t skew_ = 60;
};

}  // namespace transport::sudoku::httpmask
