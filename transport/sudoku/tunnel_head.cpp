/*
 * Parses HTTP heads, request targets and poll download lines from whole buffers that the caller
 * supplies. ScanHead restarts from the first byte on each call: while it reports neither an error
 * nor a length, the caller appends more input and scans again. The target it stores is still raw
 * text, which ParseTarget splits and then percent-decodes. DecodePollLines instead keeps its
 * progress in the caller's string, erasing the lines it has consumed.
 */
#include "transport/sudoku/tunnel_head.h"

#include <fmt/format.h>

#include <cctype>

#include "common/convert/base64.h"

namespace transport::sudoku::tunnel {

namespace {

// The casts matter because std::isspace is undefined for a negative char, which a byte of 0x80 or
// more can be.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape fails the whole string instead of being kept as text. For example "a%2Fb+c"
// becomes "a/b c".
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the string: for "%4", i + 2 and the size are both 2, so this
      // fails before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string Head::Get(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Sets either an error or a length, not both. The head is filled in as lines are read, so it is
// usable only once length is non-zero.
HeadScan ScanHead(std::span<const uint8_t> bytes, size_t max_bytes, bool response) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  HeadScan out;
  size_t pos = 0;
  bool first = true;
  for (;;) {
    const size_t lf = s.find('\n', pos);
    if (lf == std::string_view::npos) {
      // Judges a line before its newline arrives. With 4096 bytes pending, even an immediate
      // newline would make 4097, one over the limit.
      if (s.size() - pos >= kMaxHeadLine)
        out.error = common::Error("http header line too long");
      else if (s.size() > max_bytes)
        out.error = common::Error("http header too large");
      return out;
    }
    if (lf + 1 - pos > kMaxHeadLine) {
      out.error = common::Error("http header line too long");
      return out;
    }
    // Counts up to the end of this line, so body bytes that arrived together with a short head do
    // not use up the cap.
    if (lf + 1 > max_bytes) {
      out.error = common::Error("http header too large");
      return out;
    }
    std::string_view line = s.substr(pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first && response) {
      first = false;
      const size_t a = line.find(' ');
      if (a == std::string_view::npos || !line.starts_with("HTTP/")) {
        out.error = common::Error("malformed HTTP response");
        return out;
      }
      // For "HTTP/1.1 404 Not Found", a is 8 and b is 12, and proto receives everything after b,
      // the reason "Not Found".
      const size_t b = line.find(' ', a + 1);
      out.head.method = std::string(line.substr(0, a));
      out.head.target =
          std::string(line.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
      out.head.proto = b == std::string_view::npos ? std::string() : std::string(line.substr(b + 1));
      continue;
    }
    if (first) {
      first = false;
      const size_t a = line.find(' ');
      const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      // Demands exactly two spaces with text around each. "GET / HTTP/1.1" gives a = 3 and b = 5,
      // while a doubled space after GET gives b = a + 1 and fails.
      if (a == std::string_view::npos || b == std::string_view::npos ||
          line.find(' ', b + 1) != std::string_view::npos || a == 0 || b == a + 1 || b + 1 == line.size()) {
        out.error = common::Error("invalid request line");
        return out;
      }
      out.head.method = std::string(line.substr(0, a));
      out.head.target = std::string(line.substr(a + 1, b - a - 1));
      out.head.proto = std::string(line.substr(b + 1));
      continue;
    }
    if (line.empty()) {
      out.length = pos;
      return out;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(Trim(line.substr(0, colon)));
    if (name.empty()) continue;
    out.head.headers.emplace(std::move(name), std::string(Trim(line.substr(colon + 1))));
  }
}

std::string Target::Query(std::string_view name) const {
  auto it = query.find(std::string(name));
  return it == query.end() ? std::string() : it->second;
}

std::optional<Target> ParseTarget(std::string_view target) {
  std::string_view t = target;
  if (const size_t scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with("/")) {
    const size_t slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (t.empty() || t.front() != '/') return std::nullopt;
  if (const size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  Target out;
  const size_t q = t.find('?');
  // Decoding comes after the split, so an escaped %3F stays in the path instead of starting a
  // query.
  auto path = Unescape(t.substr(0, q));
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  if (q == std::string_view::npos) return out;
  std::string_view rest = t.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view kv = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (kv.empty()) continue;
    const size_t eq = kv.find('=');
    auto k = Unescape(kv.substr(0, eq));
    auto v = Unescape(eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1));
    if (!k || !v) return std::nullopt;
    out.query.emplace(std::move(*k), std::move(*v));
  }
  return out;
}

// A space becomes %20 and a plus sign %2B, so Unescape gives back the original text.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

common::Result<void> DecodePollLines(std::string& pending, std::vector<std::vector<uint8_t>>& out) {
  size_t start = 0;
  // The views point into pending, so it must stay unchanged inside the loop; the consumed prefix
  // is erased once afterwards.
  for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string_view l(pending.data() + start, lf - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() > 65536) return std::unexpected(common::Error("token too long"));
    // Pull sends a bare newline when a poll times out, so an empty line carries no data.
    if (l.empty()) continue;
    auto data = common::convert::DecodeBase64As(l, common::convert::Base64Alphabet::Std);
    if (!data) return std::unexpected(common::Error("illegal base64 data"));
    out.emplace_back(data->begin(), data->end());
  }
  pending.erase(0, start);
  // The unfinished last line has not met the check in the loop, so its length is limited here.
  if (pending.size() > 65536) return std::unexpected(common::Error("token too long"));
  return {};
}

}  // namespace transport::sudoku::tunnel
