/*
 * Builds the request head and measures the response head, working on strings alone so that both
 * can be tested without a connection. BuildHTTPRequest picks among the configured values at
 * random, fills in defaults and refuses anything that would break a header line.
 * ParseHTTPResponseHead is called again with a growing prefix and answers with a length, "not yet"
 * or an error.
 */
#include "transport/vmess/http_head.h"

#include <random>

#include "component/http/header.h"
#include "transport/http/codec.h"

namespace transport::vmess {

using common::Result;

namespace {

// `v` must not be empty, as size() - 1 would wrap; callers check first. The generator is per
// thread, so it needs no lock, and the result refers into `v`.
template <typename T>
const T& Pick(const std::vector<T>& v) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
}

// Title case per dash-separated word, as header names are written.
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    // Handles ASCII letters and leaves other bytes alone: "x-CUSTOM" becomes "X-Custom".
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    up = c == '-';
  }
  return out;
}

}  // namespace

Result<std::string> BuildHTTPRequest(const HTTPConfig& cfg, size_t body_len) {
  std::string path = cfg.Path.empty() ? "/" : Pick(cfg.Path);
  std::string host = cfg.Host;
  // An entry spelled exactly "Host" overrides cfg.Host, unless it has no values.
  if (auto it = cfg.Headers.find("Host"); it != cfg.Headers.end() && !it->second.empty())
    host = Pick(it->second);
  std::string method = cfg.Method.empty() ? "GET" : cfg.Method;
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  // A colon is taken as the sign of an IPv6 literal, so "::1" becomes "[::1]:80" and "h" becomes
  // "h:80". The host must therefore come without a port.
  std::string host_port = host.find(':') != std::string::npos ? "[" + host + "]:80" : host + ":80";
  component::http::Header header;
  for (const auto& [name, values] : cfg.Headers) {
    // Host is written right after the request line below, so repeating it here would send it
    // twice.
    if (name == "Host" || values.empty()) continue;
    header.Set(Canonical(name), Pick(values));
  }
  if (!header.Has("User-Agent")) header.Set("User-Agent", "Go-http-client/1.1");
  // Set after the configured headers, so the real body length is the one that counts.
  header.Set("Content-Length", std::to_string(body_len));
  auto bad = [](std::string_view s) { return transport::http::BreaksHeaderLine(s); };
  // A space would add an extra part to the request line, and a line break would start a new
  // header.
  if (bad(method) || method.find(' ') != std::string::npos || bad(path) ||
      path.find(' ') != std::string::npos || bad(host_port)) {
    return common::Fail("http: invalid method, path or host");
  }
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: " + host_port + "\r\n";
  for (const auto& [name, value] : header.Fields()) {
    if (bad(name) || bad(value)) return common::Fail(common::Errorf("http: invalid header field {}", name));
    out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  return out;
}

Result<std::optional<size_t>> ParseHTTPResponseHead(std::string_view data) {
  // The search stops at the cap, so a longer head is refused even when it has arrived in full.
  auto end = transport::http::FindHeadEnd(data.substr(0, std::min(data.size(), kMaxHTTPResponseHeader)));
  if (!end) {
    if (data.size() >= kMaxHTTPResponseHeader) return common::Fail("http: response header too large");
    return std::nullopt;
  }
  // The parsed head serves only as a check that this is HTTP; the caller gets just its length.
  auto head = transport::http::ParseResponseHead(data.substr(0, *end));
  if (!head) return common::Fail(head.error());
  return std::optional<size_t>(*end);
}

}  // namespace transport::vmess
