#include "component/http/url.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <vector>

namespace component::http {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

common::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return common::Fail("invalid URL escape");
    int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return common::Fail("invalid URL escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string EscapeUserinfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

uint16_t DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Removes "." and ".." segments of an absolute path.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 1;
  bool trailing = false;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    trailing = false;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto s : out) {
    r += '/';
    r += s;
  }
  if (trailing || r.empty()) r += '/';
  return r;
}

}  // namespace

common::Result<Url> Url::Parse(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return common::Fail("invalid control character or space in URL");
  }
  if (size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  size_t colon = text.find("://");
  if (colon == std::string_view::npos) return common::Fail("missing protocol scheme");
  Url u;
  u.scheme = Lower(text.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https") {
    return common::Unexpected(common::Errorf("unsupported protocol scheme \"{}\"", u.scheme));
  }
  std::string_view rest = text.substr(colon + 3);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.has_user = true;
    std::string_view user = info, pass;
    if (size_t c = info.find(':'); c != std::string_view::npos) {
      user = info.substr(0, c);
      pass = info.substr(c + 1);
      u.has_password = true;
    }
    auto du = Unescape(user);
    auto dp = Unescape(pass);
    if (!du || !dp) return common::Fail("invalid userinfo");
    u.user = std::move(*du);
    u.password = std::move(*dp);
  }

  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return common::Fail("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return common::Fail("invalid port after host");
      port = after.substr(1);
      u.explicit_port = true;
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    u.explicit_port = true;
  }
  if (host.empty()) return common::Fail("missing host in URL");
  for (char c : host) {
    if (c == '/' || c == '\\' || c == '@' || c == '[' || c == ']' || c == '%') {
      if (!(authority.starts_with('[') && c == '%')) return common::Fail("invalid character in host");
    }
  }
  u.host = Lower(host);
  u.port = DefaultPort(u.scheme);
  if (u.explicit_port && !port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) {
      return common::Unexpected(common::Errorf("invalid port \":{}\" after host", port));
    }
    u.port = static_cast<uint16_t>(v);
  }
  if (target.empty()) {
    u.target = "/";
  } else if (target[0] == '?') {
    u.target = "/" + std::string(target);
  } else {
    u.target = std::string(target);
  }
  return u;
}

common::Result<Url> Url::Resolve(std::string_view ref) const {
  // A reference with a scheme of its own is absolute.
  size_t colon = ref.find(':');
  if (colon != std::string_view::npos && colon > 0 && ref.find_first_of("/?#") > colon) {
    bool scheme_chars = true;
    for (char c : ref.substr(0, colon)) {
      scheme_chars =
          scheme_chars && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (scheme_chars) return Parse(ref);
  }
  for (unsigned char c : ref) {
    if (c <= 0x20 || c == 0x7f) return common::Fail("invalid control character or space in URL");
  }
  if (size_t hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (ref.starts_with("//")) return Parse(scheme + ":" + std::string(ref));
  Url u = *this;
  u.has_user = u.has_password = false;
  u.user.clear();
  u.password.clear();
  if (ref.empty()) return u;
  std::string base_path = target.substr(0, target.find('?'));
  std::string path, query;
  std::string_view r = ref;
  if (size_t q = r.find('?'); q != std::string_view::npos) {
    query = std::string(r.substr(q));
    r = r.substr(0, q);
  }
  if (r.empty()) {
    path = std::string(base_path);
  } else if (r[0] == '/') {
    path = std::string(r);
  } else {
    size_t slash = base_path.rfind('/');
    path = std::string(base_path.substr(0, slash + 1)) + std::string(r);
  }
  u.target = RemoveDotSegments(path) + query;
  return u;
}

std::string Url::HostPort() const {
  bool v6 = host.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::string Url::HostHeader() const {
  bool v6 = host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + host + "]" : host;
  if (port != DefaultPort(scheme)) h += fmt::format(":{}", port);
  return h;
}

std::string Url::Redacted() const {
  std::string out = scheme + "://";
  if (has_user) {
    out += EscapeUserinfo(user);
    if (has_password) out += ":***";
    out += '@';
  }
  out += HostHeader();
  if (explicit_port && port == DefaultPort(scheme)) out += fmt::format(":{}", port);
  out += target;
  return out;
}

}  // namespace component::http

namespace component::http {
std::string RedactUrlText(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  size_t at = text.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(text);
  size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "***" + std::string(text.substr(at));
}
}  // namespace component::http
