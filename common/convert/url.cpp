/*
 * Splits link text into URL parts, reads and writes form queries, and does the percent-coding both
 * rest on. Url::Parse cuts off the fragment, the scheme and the query before it looks at authority
 * and path, and keeps the written text beside decoded copies of the fragment and user-info.
 * Hostname(), Port() and String() later work from the written text. The query stays raw until
 * Query::Parse decodes it on request, where a bad pair is dropped instead of failing the link.
 */
#include "common/convert/url.h"

#include <algorithm>
#include <cctype>

namespace common::convert {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Characters a host may hold besides escapes.
bool HostChar(char c) {
  // Bytes from 0x80 up pass, so a host in raw UTF-8 is accepted. '%' is not in the list because
  // CheckHost consumes whole escapes before it asks here.
  if (static_cast<unsigned char>(c) >= 0x80 || Unreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// Unlike the host set, this one admits '%' and '@': Unescape checks the escapes later, and an '@'
// can remain inside because the authority is split at its last one.
bool UserInfoChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || Unreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '%':
    case '@':
      return true;
    default:
      return false;
  }
}

// Takes the port with its leading ':' or an empty text. A bare ':' passes, since all_of over no
// characters is true. Digits are checked, the number's range is not.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Colons inside brackets belong to the address, so the port is looked for after the ']'; otherwise
// the last ':' starts it. In '[::1]:443' the ']' is at 4 and ':443' is tested.
Result<void> CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    if (!ValidOptionalPort(host.substr(close + 1))) return Fail("invalid port after host");
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return Fail("invalid port after host");
  }
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      if (i + 2 >= host.size() || Hex(host[i + 1]) < 0 || Hex(host[i + 2]) < 0)
        return Fail("invalid URL escape");
      i += 2;
      continue;
    }
    if (!HostChar(host[i])) return Fail("invalid character in host name");
  }
  return {};
}

}  // namespace

// '%41' gives 4 * 16 + 1 = 65, 'A'. One bad escape rejects the whole text. Decoded bytes are not
// read again, so '%2541' yields '%41', not 'A'.
std::optional<std::string> Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Plain char may be signed, and a byte such as 0xE9 would then give a negative index. As
      // unsigned it gives digits 14 and 9, '%E9'.
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Goes on past a bad pair so that the good ones survive: 'a=1&b;c=2&d' keeps a = '1' and d = ''
// and reports false. Only the first '=' splits, so 'a=b=c' has the value 'b=c'.
Query Query::Parse(std::string_view raw, bool* ok) {
  Query q;
  bool good = true;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      good = false;
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = Unescape(k, true);
    auto value = Unescape(v, true);
    if (!key || !value) {
      good = false;
      continue;
    }
    q.pairs_.emplace_back(std::move(*key), std::move(*value));
  }
  if (ok) *ok = good;
  return q;
}

std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return v;
  return {};
}

std::vector<std::string> Query::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_)
    if (k == key) out.push_back(v);
  return out;
}

bool Query::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

void Query::Del(std::string_view key) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

// Sorts a copy, so pairs_ keeps its written order. The sort is stable, so repeats of a key do too:
// b=2, a=1, b=1 becomes 'a=1&b=2&b=1'.
std::string Query::Encode() const {
  auto sorted = pairs_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

Result<Url> Url::Parse(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  }
  Url u;
  // The fragment goes first because it may hold '?', '/' or ':' that must not be taken for
  // separators.
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.raw_fragment = std::string(text.substr(hash + 1));
    auto frag = Unescape(u.raw_fragment, false);
    if (!frag) return Fail("invalid URL escape in fragment");
    u.fragment = std::move(*frag);
    text = text.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "."; anything else before ":" means none.
  std::string_view rest = text;
  // The first character that fits none of the tests ends the search. 'host:443' therefore reads as
  // scheme 'host' with path '443', while '1a:x' has no scheme.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = std::string(text.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = text.substr(i + 1);
    }
    break;
  }
  // The query is cut before the authority is searched for '/', so in '//id@h:443?path=/ws' the
  // host ends at the '?'.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.raw_path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    std::string_view host = authority;
    // The last '@' ends the user-info and the first ':' ends the name: 'n:p:q@r@h' gives user 'n',
    // password 'p:q@r' and host 'h'.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      host = authority.substr(at + 1);
      if (!std::all_of(info.begin(), info.end(), UserInfoChar)) return Fail("invalid userinfo");
      u.has_user = true;
      u.raw_user = std::string(info);
      size_t colon = info.find(':');
      auto name = Unescape(info.substr(0, colon), false);
      if (!name) return Fail("invalid URL escape in userinfo");
      u.user = std::move(*name);
      if (colon != std::string_view::npos) {
        auto pass = Unescape(info.substr(colon + 1), false);
        if (!pass) return Fail("invalid URL escape in userinfo");
        u.has_password = true;
        u.password = std::move(*pass);
      }
    }
    if (auto r = CheckHost(host); !r) return Fail(r.error());
    u.host = std::string(host);
  } else {
    u.raw_path = std::string(rest);
  }
  return u;
}

// Removes the port if the last ':' lies outside brackets, then the brackets: '[::1]:443' has that
// ':' at 5, past the ']' at 4, and gives '::1'. Decoding comes last so that an escaped ':' is not
// taken for the start of a port.
std::string Url::Hostname() const {
  std::string_view h = host;
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon)) &&
                                   (h.front() != '[' || h.find(']') < colon)) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto d = Unescape(h, false);
  return d ? *d : std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return {};
  if (h.front() == '[' && h.find(']') > colon) return {};
  return std::string(h.substr(colon + 1));
}

std::string Url::EscapedUserInfo() const { return has_user ? raw_user : std::string(); }

// Joins the parts as written, so nothing is escaped again and a change to user, password or
// fragment alone does not show here.
std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!host.empty() || has_user) {
    out += "//";
    if (has_user) out += raw_user + "@";
    out += host;
  }
  out += raw_path;
  if (!raw_query.empty()) out += "?" + raw_query;
  if (has_fragment) out += "#" + raw_fragment;
  return out;
}

}  // namespace common::convert
