/*
 * Turns request text into routing decisions, sharing no state between calls. RouteRequest drops
 * the query, splits what follows the base path into parts, and picks a kind from method, part
 * count and mode. It hands the sequence part back raw, so a caller must still run ParseSeq on it.
 * HostMatches stands apart from routing and reduces both hosts to the same form before comparing
 * them.
 */
#include "transport/xhttp/server_codec.h"

#include <charconv>
#include <vector>

namespace transport::xhttp {

namespace {

std::string HostOnly(std::string_view h) {
  std::string s;
  for (char c : h) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close != std::string::npos && (close + 1 == s.size() || s[close + 1] == ':'))
      return s.substr(1, close - 1);
    return s;
  }
  // A single colon marks a port; with more, the text is a bare IPv6 address and stays whole.
  // "[::1]:443" and "::1" thus both become "::1".
  size_t colon = s.rfind(':');
  if (colon != std::string::npos && s.find(':') == colon) return s.substr(0, colon);
  return s;
}

}  // namespace

bool HostMatches(std::string_view configured, std::string_view request_host) {
  return HostOnly(configured) == HostOnly(request_host);
}

common::Result<uint64_t> ParseSeq(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first non-digit, so "1x" parses as 1 and only the end check rejects
  // it.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
    return common::Fail("invalid xhttp seq");
  }
  return v;
}

RequestRoute RouteRequest(std::string_view method, std::string_view path, std::string_view base,
                          std::string_view mode, bool has_fallback) {
  RequestRoute out;
  size_t q = path.find('?');
  if (q != std::string_view::npos) path = path.substr(0, q);
  if (!path.starts_with(base)) {
    out.kind = has_fallback ? RequestKind::kFallback : RequestKind::kNotFound;
    return out;
  }
  std::vector<std::string_view> parts;
  std::string_view rest = path.substr(base.size());
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view p = rest.substr(0, slash);
    // Empty parts vanish, so "/x//sid//3/" under "/x/" gives "sid" and "3".
    if (!p.empty()) parts.push_back(p);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (mode.empty()) mode = "auto";
  const bool is_auto = mode == "auto";
  if (method == "POST" && parts.empty() && (is_auto || mode == "stream-up" || mode == "stream-one")) {
    out.kind = RequestKind::kStreamOne;
  } else if (method == "GET" && parts.size() == 1 &&
             (is_auto || mode == "packet-up" || mode == "stream-up")) {
    out.kind = RequestKind::kDownload;
  } else if (method == "POST" && parts.size() == 1 && (is_auto || mode == "stream-up")) {
    out.kind = RequestKind::kStreamUp;
  } else if (method == "POST" && parts.size() == 2 && (is_auto || mode == "packet-up")) {
    out.kind = RequestKind::kPacketUp;
    out.seq = std::string(parts[1]);
  } else {
    // A path under the base that fits no kind stays kNotFound, even with a fallback.
    return out;
  }
  if (!parts.empty()) out.session = std::string(parts[0]);
  return out;
}

}  // namespace transport::xhttp
