/*
 * Writes and scans fake HTTP request heads, and makes and checks timed tokens for HTTP paths. One
 * side sends the text of `RandomRequestHeader`; the other recognises its first four bytes and
 * calls `ScanHeader` on the growing buffer until it gives the head's length. The path helpers keep
 * a configured root in one form, "/name" or empty, so that it can be joined to and stripped from
 * paths. `TunnelAuth` signs mode, method, path and time with a key hash, and a check repeats that
 * signature. The only shared state is a random generator for each thread.
 */
#include "transport/sudoku/httpmask.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "common/convert/base64.h"
#include "common/netip.h"
#include "lib/crypto/sha256.h"

namespace transport::sudoku::httpmask {
namespace {

constexpr std::array<std::string_view, 8> kUserAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile "
    "Safari/537.36",
};
constexpr std::array<std::string_view, 4> kAccepts = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
constexpr std::array<std::string_view, 5> kLanguages = {
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7",
    "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7", "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
constexpr std::array<std::string_view, 3> kEncodings = {"gzip, deflate, br", "gzip, deflate",
                                                        "br, gzip, deflate"};
constexpr std::array<std::string_view, 3> kContentTypes = {"application/octet-stream",
                                                           "application/x-protobuf", "application/json"};
// The space after each name makes the match exact: "GETX /" does not pass as "GET ".
constexpr std::array<std::string_view, 7> kHeadMethods = {"POST ",   "GET ",     "HEAD ", "PUT ",
                                                          "DELETE ", "OPTIONS ", "PATCH "};

// The mask only has to look like browser traffic: a fast generator per thread, seeded from the clock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng(
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return rng;
}

// Uniform in [0, n).
uint64_t Draw(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(Rng()); }

// `N` must be at least 1, since `Draw` computes `n - 1` and would wrap around on 0.
template <size_t N>
std::string_view Pick(const std::array<std::string_view, N>& a) {
  return a[Draw(N)];
}

// The slash is not in the set, so a path root can be just one segment.
bool SegmentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The result points into the caller's text and must not outlive it. The cast is needed because
// `isspace` is undefined for negative values, which a plain `char` can hold.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

BrowserHeaders RandomBrowserHeaders() {
  BrowserHeaders h;
  h.user_agent = Pick(kUserAgents);
  h.accept = Pick(kAccepts);
  h.accept_language = Pick(kLanguages);
  h.accept_encoding = Pick(kEncodings);
  return h;
}

std::string RandomRequestHeader(std::string_view host, std::string_view path_root) {
  const std::string path = joinPathRoot(normalizePathRoot(path_root), Pick(kMaskPaths));
  const std::string_view content_type = Pick(kContentTypes);
  // The draw gives 0 to 9, and 2 to 9 mean POST: eight heads in ten.
  const bool post = Draw(10) > 1;
  std::string out;
  out.reserve(1024);
  auto common_headers = [&] {
    out += fmt::format("Host: {}\r\nUser-Agent: {}\r\n", host, Pick(kUserAgents));
    out += fmt::format("Accept: {}\r\n", Pick(kAccepts));
    out += fmt::format("Accept-Language: {}\r\n", Pick(kLanguages));
    out += fmt::format("Accept-Encoding: {}\r\n", Pick(kEncodings));
    out += "Connection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n";
  };
  if (post) {
    // Between 4096 and 10485760, that is 4 KiB to 10 MiB. The length is only announced; no body is
    // written here.
    const uint64_t length = 4096 + Draw(10481665);
    out += fmt::format("POST {} HTTP/1.1\r\n", path);
    common_headers();
    // Ends without a line break, because each optional header below brings its own in front and
    // the last append closes the head.
    out += fmt::format("Content-Type: {}\r\nContent-Length: {}", content_type, length);
    if (Draw(2) == 0) out += "\r\nX-Requested-With: XMLHttpRequest";
    if (Draw(3) == 0) out += fmt::format("\r\nReferer: https://{}/", trimPortForHost(host));
    out += "\r\n\r\n";
    return out;
  }
  // A WebSocket key is 16 random bytes in base64, which makes 24 characters.
  std::string key(16, '\0');
  for (char& c : key) c = static_cast<char>(Draw(256));
  out += fmt::format("GET {} HTTP/1.1\r\n", path);
  common_headers();
  out += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  out += common::convert::EncodeBase64(key, common::convert::Base64Alphabet::Std);
  out += fmt::format("\r\nOrigin: https://{}\r\n\r\n", trimPortForHost(host));
  return out;
}

bool LooksLikeHTTPRequestStart(std::span<const uint8_t> first4) {
  if (first4.size() != 4) return false;
  const std::string_view s(reinterpret_cast<const char*>(first4.data()), 4);
  // Longer methods are cut to four characters. This is only a first sieve: "POSTX" passes here,
  // and `ScanHeader` refuses it once the line is complete.
  for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"}) {
    if (s == m) return true;
  }
  return false;
}

// A length above 0 is the offset just past the blank line: "GET / HTTP/1.1\r\n\r\n" gives 18. Zero
// without an error asks for more bytes, and the next call must pass the whole buffer again from
// its start.
HeaderScan ScanHeader(std::span<const uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t pos = 0;
  bool first = true;
  for (;;) {
    const size_t lf = s.find('\n', pos);
    // The size of the current line with its line feed, or of the unfinished tail when none has
    // come yet.
    const size_t avail = (lf == std::string_view::npos ? s.size() : lf + 1) - pos;
    // A complete line may be exactly `kMaxLineBytes` long. An unfinished one of that size is
    // refused already, as its line feed would take it over the limit.
    if (avail > kMaxLineBytes || (lf == std::string_view::npos && avail >= kMaxLineBytes)) {
      return {0, common::Error("http header line too long")};
    }
    if (lf == std::string_view::npos) {
      // The limit also holds for an unfinished head, so a peer that never sends the blank line
      // cannot make the buffer grow without end.
      if (pos + avail > kMaxHeaderBytes) return {0, common::Error("http header too large")};
      return {};
    }
    const std::string_view line = s.substr(pos, lf + 1 - pos);
    pos = lf + 1;
    if (pos > kMaxHeaderBytes) return {0, common::Error("http header too large")};
    if (first) {
      first = false;
      const bool known = std::any_of(kHeadMethods.begin(), kHeadMethods.end(),
                                     [&](std::string_view m) { return line.starts_with(m); });
      if (!known) return {0, common::Errorf("invalid method or garbage: {}", Trim(line))};
      continue;
    }
    // A bare line feed counts as a blank line too. The first line never gets here, so an empty one
    // fails as an unknown method.
    if (line == "\r\n" || line == "\n") return {pos, std::nullopt};
  }
}

// "example.com:443" becomes "example.com". Text that does not split, or has an empty host, comes
// back unchanged.
std::string trimPortForHost(std::string_view host) {
  auto split = common::SplitHostPort(host);
  if (split && !split->first.empty()) return split->first;
  return std::string(host);
}

// "edge", "/edge/" and " edge " all become "/edge". "a/b" or any other character outside the set
// gives an empty root, which the other helpers take as no root at all.
std::string normalizePathRoot(std::string_view text) {
  std::string_view s = Trim(text);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), SegmentChar)) return {};
  return "/" + std::string(s);
}

std::string joinPathRoot(std::string_view root, std::string_view path) {
  if (root.empty()) return std::string(path);
  if (path.empty()) return std::string(root);
  if (path.front() != '/') return fmt::format("{}/{}", root, path);
  return fmt::format("{}{}", root, path);
}

// The slash after the root is required: with "/edge", "/edge/x" gives "/x", while "/edgey/x" and
// "/edge" itself give nothing.
std::optional<std::string> stripPathRoot(std::string_view root, std::string_view path) {
  if (root.empty()) return std::string(path);
  if (path.size() <= root.size() || !path.starts_with(root) || path[root.size()] != '/') return std::nullopt;
  return std::string(path.substr(root.size()));
}

// A blank key gives no object, so no token is ever signed with an empty secret. The fixed prefix
// keeps this hash apart from other uses of the same key.
std::optional<TunnelAuth> TunnelAuth::New(std::string_view key, int64_t skew_seconds) {
  const std::string_view k = Trim(key);
  if (k.empty()) return std::nullopt;
  TunnelAuth a;
  const std::string text = "sudoku-httpmask-auth-v1:" + std::string(k);
  a.key_ = lib::crypto::Sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  // Zero or a negative skew means 60 seconds.
  a.skew_ = skew_seconds > 0 ? skew_seconds : 60;
  return a;
}

// The zero bytes mark where each field ends, so moving characters from one field to the next
// changes the signature. Method case and outer spaces are evened out first, and an empty method
// counts as GET, so both sides sign the same text.
std::array<uint8_t, 16> TunnelAuth::sign(std::string_view mode, std::string_view method,
                                         std::string_view path, int64_t seconds) const {
  std::string m = Upper(Trim(method));
  if (m.empty()) m = "GET";
  const std::string_view p = Trim(path);
  const uint8_t zero = 0;
  std::array<uint8_t, 8> ts;
  // Big-endian, as in the token: 258 ends in the bytes 1 and 2.
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<uint8_t>(static_cast<uint64_t>(seconds) >> (56 - 8 * i));
  auto bytes = [](std::string_view v) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  };
  const auto mac = lib::crypto::HmacSha256(
      key_, {bytes(mode), {&zero, 1}, bytes(m), {&zero, 1}, bytes(p), {&zero, 1}, ts});
  std::array<uint8_t, 16> out;
  // Half of the 32-byte MAC is kept, which shortens the token.
  std::copy_n(mac.begin(), 16, out.begin());
  return out;
}

// The token is 8 bytes of time and 16 of signature; these 24 bytes make 32 base64 characters
// without padding.
std::string TunnelAuth::token(std::string_view mode, std::string_view method, std::string_view path,
                              int64_t now_seconds) const {
  std::string raw(24, '\0');
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<char>(static_cast<uint64_t>(now_seconds) >> (56 - 8 * i));
  const auto sig = sign(mode, method, path, now_seconds);
  std::copy(sig.begin(), sig.end(), raw.begin() + 8);
  return common::convert::EncodeBase64(raw, common::convert::Base64Alphabet::RawURL);
}

bool TunnelAuth::verifyValue(std::string_view value, std::string_view mode, std::string_view method,
                             std::string_view path, int64_t now_seconds) const {
  std::string_view v = Trim(value);
  if (v.empty()) return false;
  // The "Bearer " prefix is optional and may be in any case.
  if (v.size() > 7 && Upper(v.substr(0, 7)) == "BEARER ") v = Trim(v.substr(7));
  if (v.empty()) return false;
  auto raw = common::convert::DecodeBase64As(v, common::convert::Base64Alphabet::RawURL);
  // The exact size is checked first, because the loop and the comparison below read fixed offsets.
  if (!raw || raw->size() != 24) return false;
  uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = (ts << 8) | static_cast<uint8_t>((*raw)[i]);
  const auto seconds = static_cast<int64_t>(ts);
  // Compared as unsigned so that a hostile timestamp cannot overflow the difference.
  const uint64_t diff = seconds > now_seconds
                            ? static_cast<uint64_t>(seconds) - static_cast<uint64_t>(now_seconds)
                            : static_cast<uint64_t>(now_seconds) - static_cast<uint64_t>(seconds);
  // The window is open both ways and includes its ends: with a skew of 60 and a clock at 1000,
  // times from 940 to 1060 pass.
  if (diff > static_cast<uint64_t>(skew_)) return false;
  // Signed again with the token's own time, not the current one. A changed timestamp therefore
  // breaks the signature.
  const auto want = sign(mode, method, path, seconds);
  // Compares in constant time, so the duration does not tell how many bytes matched.
  return CRYPTO_memcmp(want.data(), raw->data() + 8, 16) == 0;
}

}  // namespace transport::sudoku::httpmask
