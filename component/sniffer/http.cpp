/*
 * Finds the Host header in the first bytes of a stream without a full HTTP parse. SniffHTTP first
 * checks that the bytes open with a known method, then skips the request line and walks the
 * following lines until one named host settles the result. Running out of lines gives ErrNoClue,
 * and a host that is an address is refused.
 */
#include "component/sniffer/http.h"

#include <array>
#include <string_view>

#include "common/netip.h"
#include "component/sniffer/errors.h"

namespace component::sniffer {

namespace {

constexpr std::array<std::string_view, 9> kMethods = {"get",     "post",    "head",  "put",  "delete",
                                                      "options", "connect", "patch", "trace"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Compares without regard to case against the methods in turn. Data shorter than the method being
// tried is undecided, so "PUT" alone gives ErrNoClue at "post", and ErrNotHTTPMethod needs at
// least 7 bytes, the length of the longest method.
common::Result<void> beginWithHTTPMethod(std::string_view data) {
  for (std::string_view m : kMethods) {
    if (data.size() < m.size()) return common::Fail(ErrNoClue);
    bool match = true;
    for (size_t i = 0; i < m.size() && match; ++i) match = Lower(data[i]) == m[i];
    if (match) return {};
  }
  return common::Fail(ErrNotHTTPMethod);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsIP(std::string_view s) { return common::IP::Parse(s).has_value(); }

common::Result<std::string> parseHost(std::string host) {
  // An IPv6 literal without a port still has its brackets here, as in [::1], so the address check
  // looks at the part inside them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
      IsIP(std::string_view(host).substr(1, host.size() - 2))) {
    return common::Fail(ErrHostIsIP);
  }
  if (IsIP(host)) return common::Fail(ErrHostIsIP);
  return host;
}

// Matched against the end of the splitter's error text, which is how an absent port is told from a
// malformed value.
constexpr std::string_view kMissingPort = "missing port in address";

}  // namespace

common::Result<std::string> SniffHTTP(std::span<const uint8_t> bytes) {
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto r = beginWithHTTPMethod(data); !r) return common::Fail(r.error());

  size_t nl = data.find('\n');
  if (nl == std::string_view::npos) return common::Fail(ErrNoClue);  // only the request line
  std::string_view rest = data.substr(nl + 1);
  while (true) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.empty()) break;
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view key = line.substr(0, colon);
      if (key.size() == 4 && ToLower(key) == "host") {
        std::string value = ToLower(Trim(line.substr(colon + 1)));
        auto split = common::SplitHostPort(value);
        if (!split) {
          // A header without a port is normal: for "example.com" the split fails and the whole
          // value is the host.
          if (split.error().Text().ends_with(kMissingPort)) return parseHost(std::move(value));
          return common::Fail(split.error());
        }
        if (IsIP(split->first)) return common::Fail(ErrHostIsIP);
        return std::move(split->first);
      }
    }
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return common::Fail(ErrNoClue);
}

}  // namespace component::sniffer
