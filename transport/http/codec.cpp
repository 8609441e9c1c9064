/*
 * Turns HTTP/1.x message heads into structs and back, decides how a body is delimited, and builds
 * and reads the client's CONNECT exchange. A caller finds the end of the head with FindHeadEnd,
 * cuts the bytes there and passes them to a head parser, which takes the first line and leaves the
 * rest to ParseFields. The parsed header then goes to RequestFraming or ResponseFraming, and
 * ParseChunkSize reads the size lines of a chunked body. The parsers copy text into their results,
 * so a parsed head does not depend on the input buffer. The functions share no state beyond the
 * constant errors.
 */
#include "transport/http/codec.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <utility>
#include <vector>

#include "common/quote.h"

namespace transport::http {

const common::Error ErrHeadTooLarge = common::Error::Sentinel("http: request header too large");
const common::Error ErrMalformed = common::Error::Sentinel("http: malformed message head");
const common::Error ErrHTTPNeedAuth = common::Error::Sentinel("HTTP need auth");
const common::Error ErrConnectNotAllowed = common::Error::Sentinel("CONNECT method not allowed by proxy");

namespace {

// Accepts the characters allowed in methods and field names. The literal's terminating NUL is not
// part of kSpecial, so a NUL byte is refused along with spaces, colons and control characters.
bool IsToken(char c) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecial.find(c) != std::string_view::npos;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits off the next line (without its "\r\n" or "\n").
std::optional<std::string_view> NextLine(std::string_view& rest) {
  // Without a newline, rest stays as it was. Only one CR is dropped, so "a\r\r\n" yields "a\r",
  // and ParseFields then refuses the CR left in the value.
  size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool ParseVersion(std::string_view v, int& major, int& minor) {
  // The length check comes first because the fixed indexes below rely on it. Both version numbers
  // are single digits, and "HTTP/2.0" fails on its major number even though the outputs have been
  // written by then.
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return major == 1;
}

common::Result<void> ParseFields(std::string_view rest, component::http::Header& h) {
  size_t count = 0;
  while (true) {
    auto line = NextLine(rest);
    // Success comes only through the empty line below, so a head that runs out of lines before it
    // is malformed.
    if (!line) return common::Fail(ErrMalformed);
    if (line->empty()) return {};
    if (line->size() > kMaxLineBytes) return common::Fail(ErrHeadTooLarge);
    // The count rises before the test: field 128 still passes and field 129 fails.
    if (++count > kMaxHeaderFields) return common::Fail(ErrHeadTooLarge);
    if (line->front() == ' ' || line->front() == '\t') return common::Fail(ErrMalformed);  // folding
    // The first colon splits the line, so "Host: a:443" keeps "a:443" as its value. A space before
    // the colon becomes part of the name and fails the token check.
    size_t colon = line->find(':');
    if (colon == std::string_view::npos || colon == 0) return common::Fail(ErrMalformed);
    std::string_view name = line->substr(0, colon);
    for (char c : name) {
      if (!IsToken(c)) return common::Fail(ErrMalformed);
    }
    std::string_view value = TrimOWS(line->substr(colon + 1));
    // NextLine has already split at LF, so CR and NUL are the remaining bytes that could end or
    // cut the line when the field is written out again.
    for (char c : value) {
      if (c == '\r' || c == '\0') return common::Fail(ErrMalformed);
    }
    h.Add(std::string(name), std::string(value));
  }
}

std::optional<uint64_t> ParseDecimal(std::string_view s) {
  // Nineteen digits always fit in 64 bits, whose maximum has twenty. The end pointer check below
  // refuses trailing text such as "5x", and from_chars takes no plus sign or leading space.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// True when chunked appears at any position in the comma lists, compared without case; ChunkedLast
// is the stricter test that requests get.
bool HasChunked(const component::http::Header& h) {
  for (auto v : h.Values("Transfer-Encoding")) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      auto part =
          TrimOWS(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (component::http::EqualFold(part, "chunked")) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// The codings of every Transfer-Encoding field end in one "chunked", the only one.
bool ChunkedLast(const component::http::Header& h) {
  // The variable last is overwritten by each non-empty coding across all fields, so it ends up
  // describing the final one. "gzip" followed by "CHUNKED" gives count 2, chunked 1 and true;
  // "chunked, chunked" gives chunked 2 and false. Empty list elements are skipped.
  size_t count = 0, chunked = 0;
  bool last = false;
  for (auto v : h.Values("Transfer-Encoding")) {
    size_t start = 0;
    while (true) {
      size_t comma = v.find(',', start);
      auto part =
          TrimOWS(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!part.empty()) {
        ++count;
        last = component::http::EqualFold(part, "chunked");
        chunked += last;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return count > 0 && last && chunked == 1;
}

// Has three outcomes: an error, an empty optional when the field is absent, or the length.
// Repeated fields must agree, so 5 and 5 give 5 while 5 and 6 fail.
common::Result<std::optional<uint64_t>> ContentLength(const component::http::Header& h) {
  std::optional<uint64_t> len;
  for (auto v : h.Values("Content-Length")) {
    auto n = ParseDecimal(TrimOWS(v));
    if (!n || (len && *len != *n)) return common::Fail(ErrMalformed);
    len = n;
  }
  return len;
}

// Also writes the empty line that closes the head, so no field can be added to out afterwards.
void AppendFields(std::string& out, const component::http::Header& h) {
  for (const auto& [k, v] : h.Fields()) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
}

constexpr std::string_view kUserAgent = "korvex";

std::string Base64(std::string_view in) {
  // Base64 takes four characters for each started group of three bytes, and EVP_EncodeBlock adds a
  // NUL, hence the extra byte. Five input bytes reserve 9, n is 8, and the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Replacing keeps the field's position, while a new name goes to the end. Names are compared
// exactly, including case.
void SetField(std::vector<std::pair<std::string, std::string>>& fields, std::string name, std::string value) {
  for (auto& f : fields) {
    if (f.first == name) {
      f.second = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::move(name), std::move(value));
}

}  // namespace

std::optional<size_t> FindHeadEnd(std::string_view data) {
  // Each newline is tested for an empty line right after it. In "GET / HTTP/1.1\r\n\r\n" the first
  // LF is at index 15 and the CR LF behind it gives 18. If the data stops after that CR, the
  // result is none until more bytes arrive.
  for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

common::Result<RequestHead> ParseRequestHead(std::string_view head) {
  if (head.size() > kMaxHeadBytes) return common::Fail(ErrHeadTooLarge);
  std::string_view rest = head;
  auto line = NextLine(rest);
  if (!line || line->size() > kMaxLineBytes) return common::Fail(line ? ErrHeadTooLarge : ErrMalformed);
  RequestHead r;
  // The request line must hold exactly two spaces. A missing first space carries npos over to sp2,
  // and a third space, as in "GET  / HTTP/1.1", is refused rather than guessed at.
  size_t sp1 = line->find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line->find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line->find(' ', sp2 + 1) != std::string_view::npos)
    return common::Fail(ErrMalformed);
  r.method = std::string(line->substr(0, sp1));
  r.target = std::string(line->substr(sp1 + 1, sp2 - sp1 - 1));
  if (r.method.empty() || r.target.empty()) return common::Fail(ErrMalformed);
  for (char c : r.method) {
    if (!IsToken(c)) return common::Fail(ErrMalformed);
  }
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and fail the
  // comparison with space. Here they pass, and only controls, space and DEL are refused.
  for (unsigned char c : r.target) {
    if (c <= ' ' || c == 0x7f) return common::Fail(ErrMalformed);
  }
  if (!ParseVersion(line->substr(sp2 + 1), r.major, r.minor)) return common::Fail(ErrMalformed);
  auto fields = ParseFields(rest, r.header);
  if (!fields) return common::Fail(fields.error());
  return r;
}

common::Result<ResponseHead> ParseResponseHead(std::string_view head) {
  if (head.size() > kMaxHeadBytes) return common::Fail(ErrHeadTooLarge);
  std::string_view rest = head;
  auto line = NextLine(rest);
  // Twelve is the length of "HTTP/1.1 200", the shortest status line, and keeps the fixed offsets
  // below in range.
  if (!line || line->size() < 12) return common::Fail(ErrMalformed);
  ResponseHead r;
  if (!ParseVersion(line->substr(0, 8), r.major, r.minor) || (*line)[8] != ' ')
    return common::Fail(ErrMalformed);
  auto code = ParseDecimal(line->substr(9, 3));
  if (!code || *code < 100 || *code > 999) return common::Fail(ErrMalformed);
  r.status = static_cast<int>(*code);
  // The reason may be missing altogether, or empty after its space.
  if (line->size() > 12) {
    if ((*line)[12] != ' ') return common::Fail(ErrMalformed);
    r.reason = std::string(line->substr(13));
  }
  auto fields = ParseFields(rest, r.header);
  if (!fields) return common::Fail(fields.error());
  return r;
}

common::Result<Framing> RequestFraming(const component::http::Header& h) {
  // The lengths are checked even when Transfer-Encoding is present, so a malformed Content-Length
  // always fails the request.
  auto len = ContentLength(h);
  if (!len) return common::Fail(len.error());
  if (h.Has("Transfer-Encoding")) {
    // Only chunked, applied last and once, frames a request; a length beside it makes it ambiguous.
    if (*len || !ChunkedLast(h)) return common::Fail(ErrMalformed);
    return Framing{Framing::kChunked, 0};
  }
  if (*len && **len > 0) return Framing{Framing::kLength, **len};
  return Framing{};
}

common::Result<Framing> ResponseFraming(const ResponseHead& r, std::string_view request_method) {
  // These replies have no body whatever their fields say; a reply to HEAD may carry the length
  // that GET would have had. The test must therefore precede the header checks.
  if (request_method == "HEAD" || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304)
    return Framing{};
  if (HasChunked(r.header)) return Framing{Framing::kChunked, 0};
  auto len = ContentLength(r.header);
  if (!len) return common::Fail(len.error());
  // A stated length of zero means no body, which differs from a missing length, where the body
  // runs until the connection closes.
  if (*len) return Framing{**len ? Framing::kLength : Framing::kNone, **len};
  return Framing{Framing::kUntilClose, 0};
}

common::Result<uint64_t> ParseChunkSize(std::string_view line) {
  line = TrimOWS(line.substr(0, line.find(';')));
  // Fifteen hex digits stay below 2^60, so the value cannot overflow. "1a;ext=1" is cut to "1a"
  // and gives 1 * 16 + 10 = 26; "-1" and "0x1a" fail because from_chars takes neither a sign for
  // unsigned values nor a prefix.
  if (line.empty() || line.size() > 15) return common::Fail(ErrMalformed);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v, 16);
  if (ec != std::errc() || p != line.data() + line.size()) return common::Fail(ErrMalformed);
  return v;
}

std::string SerializeRequest(const RequestHead& r) {
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", r.method, r.target, r.major, r.minor);
  AppendFields(out, r.header);
  return out;
}

std::string SerializeResponse(const ResponseHead& r) {
  // The space after the status stays even when the reason is empty, a form ParseResponseHead
  // accepts.
  std::string out = fmt::format("HTTP/{}.{} {:03d} {}\r\n", r.major, r.minor, r.status, r.reason);
  AppendFields(out, r.header);
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 407:
      return "Proxy Authentication Required";
    case 502:
      return "Bad Gateway";
    default:
      return "";
  }
}

// The explicit length 3 keeps the NUL in the search set; built from the plain literal, the view
// would stop before it.
bool BreaksHeaderLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

common::Result<std::string> SerializeConnectRequest(const ConnectRequest& r) {
  if (BreaksHeaderLine(r.target))
    return common::Fail(common::Errorf("invalid destination {}", common::Quote(r.target)));
  // Order decides who wins: defaults first, then the caller's headers, then the credentials, which
  // replace a Proxy-Authorization given in headers.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"Host", r.target}, {"User-Agent", std::string(kUserAgent)}, {"Proxy-Connection", "Keep-Alive"}};
  for (const auto& [name, value] : r.headers) SetField(fields, name, value);
  if (!r.username.empty() && !r.password.empty())
    SetField(fields, "Proxy-Authorization", "Basic " + Base64(r.username + ":" + r.password));

  std::string out = "CONNECT " + r.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

std::optional<size_t> FindConnectReplyEnd(std::string_view data, size_t from) {
  // The result counts from the start of data, not from the search offset. A caller that resumes
  // must step back up to three bytes, since the terminator can be split between two reads.
  if (size_t pos = data.find("\r\n\r\n", from); pos != data.npos) return pos + 4;
  return std::nullopt;
}

common::Result<void> ParseConnectReply(std::string_view head) {
  // Without a CR LF the whole input counts as the status line.
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.x NNN reason"
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    return common::Fail(common::Errorf("malformed HTTP response {}", common::Quote(line)));
  }
  int code = 0;
  const std::string_view code_text = line.substr(9, 3);
  auto [end, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  if (ec != std::errc() || end != code_text.data() + 3 || (line.size() > 12 && line[12] != ' ')) {
    return common::Fail(common::Errorf("malformed HTTP status code {}", common::Quote(code_text)));
  }
  if (code == 200) return {};
  if (code == 407) return common::Fail(ErrHTTPNeedAuth);
  if (code == 405) return common::Fail(ErrConnectNotAllowed);
  // The text from offset 9 on holds the code and the reason, so the proxy's own words reach the
  // caller.
  if (code >= 500) return common::Fail(std::string(line.substr(9)));
  return common::Fail(common::Errorf("can not connect remote err code: {}", code));
}

}  // namespace transport::http
