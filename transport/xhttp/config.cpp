/*
 * Parses the range-valued options and turns a Config into the headers, padding and URLs of the
 * requests a client sends. Option text goes through ParseRange together with its default, and
 * Wrapped puts the option's name in front of an error; a number is drawn from the resulting Range
 * later, by Range::Rand. The three Fill methods replace the request header first, then build the
 * padded Referer from the URL as it stands, and append the path parts last, so the session stays
 * out of the Referer.
 */
#include "transport/xhttp/config.h"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <random>

#include "common/net/conn.h"

namespace transport::xhttp {

using common::Result;

namespace {

// Returns a view into the caller's text. The casts are needed because std::isspace is undefined
// for negative values, which a plain char can hold.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<int> Atoi(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow is tested first so that it gets its own message: "3000000000" does not fit an int and
  // is out of range, while "12x", where parsing stops early, and an empty text are invalid syntax.
  if (ec == std::errc::result_out_of_range) {
    return common::Fail(common::Errorf("strconv.Atoi: parsing \"{}\": value out of range", s));
  }
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) {
    return common::Fail(common::Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", s));
  }
  return v;
}

// One engine per thread, seeded at its first use there, so draws need no lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

Result<Range> Wrapped(std::string_view text, std::string_view def, std::string_view what) {
  auto r = ParseRange(text, def);
  if (!r)
    return common::Fail(
        common::Error::Wrap(fmt::format("invalid {}: {}", what, r.error().Text()), r.error()));
  return r;
}

// Title case per dash-separated word, as header names are written.
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    up = c == '-';
  }
  return out;
}

}  // namespace

int Range::Rand() const {
  // The distribution below needs ordered bounds, so a range that is a single value or reversed
  // gives Min without a draw.
  if (Min >= Max) return Min;
  // The width is taken in 64 bits because Max - Min can overflow an int when Min is negative.
  return Min + static_cast<int>(std::uniform_int_distribution<int64_t>(0, int64_t{Max} - Min)(Rng()));
}

Result<Range> ParseRange(std::string_view text, std::string_view def) {
  std::string_view s = Trim(text);
  if (s.empty()) s = Trim(def);
  std::vector<std::string_view> parts;
  // Splits at every dash: "100-1000" gives two parts, "1-2-3" gives three and reaches the error at
  // the end, and "-5" gives an empty first part that Atoi refuses.
  for (size_t start = 0;;) {
    size_t dash = s.find('-', start);
    parts.push_back(s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() == 1) {
    auto v = Atoi(Trim(parts[0]));
    if (!v) return common::Fail(v.error());
    if (*v < 0) return common::Fail(common::Errorf("invalid range: {}", text));
    return Range{*v, *v};
  }
  if (parts.size() == 2) {
    auto a = Atoi(Trim(parts[0]));
    if (!a) return common::Fail(a.error());
    auto b = Atoi(Trim(parts[1]));
    if (!b) return common::Fail(b.error());
    // Equal ends are accepted; a reversed pair such as "20-10" falls through to the error below.
    if (*a >= 0 && *b >= *a) return Range{*a, *b};
  }
  return common::Fail(common::Errorf("invalid range: {}", text));
}

size_t DrawChunkSize(const Range& r) {
  int n = r.Rand();
  // With "0-500" a draw of 0 becomes 500. If the maximum is 0 as well, the lower bound of 1 in the
  // return still gives a chunk of one byte.
  if (n <= 0) n = r.Max;
  return static_cast<size_t>(std::max(n, 1));
}

// An empty option resolves to the range 0 to 0, the "no limit" value. The first option that does
// not parse ends the call with an error naming it.
Result<ReuseConfig::Manager> ReuseConfig::ResolveManagerConfig(const ReuseConfig* c) {
  if (!c) return Manager{};
  auto a = Wrapped(c->MaxConcurrency, "0", "max-concurrency");
  if (!a) return common::Fail(a.error());
  auto b = Wrapped(c->MaxConnections, "0", "max-connections");
  if (!b) return common::Fail(b.error());
  return Manager{*a, *b};
}

Result<ReuseConfig::Entry> ReuseConfig::ResolveEntryConfig(const ReuseConfig* c) {
  if (!c) return Entry{};
  auto a = Wrapped(c->CMaxReuseTimes, "0", "c-max-reuse-times");
  if (!a) return common::Fail(a.error());
  auto b = Wrapped(c->HMaxRequestTimes, "0", "h-max-request-times");
  if (!b) return common::Fail(b.error());
  auto d = Wrapped(c->HMaxReusableSecs, "0", "h-max-reusable-secs");
  if (!d) return common::Fail(d.error());
  return Entry{*a, *b, *d};
}

// With the default, returns between 100 and 1000 letters, both included. A draw of 0 gives an
// empty string, which Pad and the server's KeepAlive take as "no padding".
Result<std::string> Config::RandomPadding() const {
  auto r = Wrapped(XPaddingBytes, "100-1000", "x-padding-bytes");
  if (!r) return common::Fail(r.error());
  return std::string(static_cast<size_t>(r->Rand()), 'X');
}

Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return Wrapped(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs");
}

Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  auto r = Wrapped(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes");
  if (!r) return common::Fail(r.error());
  // ParseRange keeps Max at or above Min, so a zero Max means that no chunk could hold a byte.
  // "0-500" passes here, and DrawChunkSize handles its zero draws.
  if (r->Max == 0) return common::Fail("invalid sc-max-each-post-bytes: must be greater than zero");
  return r;
}

// "up" becomes "/up/", while an empty path and "/" both become "/", since one character serves as
// front and back. The first line makes the string non-empty, which front() and back() require.
std::string Config::NormalizedPath() const {
  std::string p = Path.empty() ? "/" : Path;
  if (p.front() != '/') p.insert(0, "/");
  if (p.back() != '/') p += '/';
  return p;
}

std::string Config::BaseURL() const { return "https://" + Host + NormalizedPath(); }

component::http::Header Config::RequestHeader() const {
  component::http::Header h;
  // Configured headers go in first, and the loop below adds a browser-like default just where the
  // name is still absent, so the configuration wins. Canonical spells the names the way the
  // defaults are spelled.
  for (const auto& [name, value] : Headers) h.Set(Canonical(name), value);
  for (auto [name, value] : {std::pair<const char*, const char*>{"User-Agent", "Mozilla/5.0"},
                             {"Accept", "*/*"},
                             {"Accept-Language", "en-US,en;q=0.9"},
                             {"Cache-Control", "no-cache"},
                             {"Pragma", "no-cache"}}) {
    if (!h.Has(name)) h.Set(name, value);
  }
  return h;
}

namespace {

// Carries the padding as a query parameter of the Referer, never in the request URL itself. It
// must run after the header has been replaced, which would drop the Referer, and before AppendPart
// changes the URL.
Result<void> Pad(const Config& c, component::http::Request& req) {
  auto pad = c.RandomPadding();
  if (!pad) return common::Fail(pad.error());
  if (!pad->empty()) {
    req.header.Set("Referer",
                   req.url + (req.url.find('?') == std::string::npos ? "?" : "&") + "x_padding=" + *pad);
  }
  return {};
}

void AppendPart(std::string& url, std::string_view part) {
  if (part.empty()) return;
  size_t q = url.find('?');
  std::string tail = q == std::string::npos ? "" : url.substr(q);
  if (q != std::string::npos) url.resize(q);
  if (!url.ends_with("/")) url += '/';
  url += part;
  url += tail;
}

}  // namespace

Result<void> Config::FillStreamRequest(component::http::Request& req, std::string_view session,
                                       bool has_body) const {
  req.header = RequestHeader();
  if (auto p = Pad(*this, req); !p) return p;
  AppendPart(req.url, session);
  if (has_body && !NoGRPCHeader) req.header.Set("Content-Type", "application/grpc");
  return {};
}

Result<void> Config::FillPacketRequest(component::http::Request& req, std::string_view session, uint64_t seq,
                                       std::string body) const {
  req.header = RequestHeader();
  // The length has to be read before the next line moves the body away.
  req.header.Set("Content-Length", std::to_string(body.size()));
  req.body = std::move(body);
  if (auto p = Pad(*this, req); !p) return p;
  AppendPart(req.url, session);
  // The sequence number follows the session as a path part of its own, as in "/up/SESSION/7".
  AppendPart(req.url, std::to_string(seq));
  return {};
}

Result<void> Config::FillDownloadRequest(component::http::Request& req, std::string_view session) const {
  req.header = RequestHeader();
  if (auto p = Pad(*this, req); !p) return p;
  AppendPart(req.url, session);
  return {};
}

std::string newSessionID() {
  std::array<uint8_t, 16> b{};
  RAND_bytes(b.data(), b.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High four bits first, so 0x0a gives "0a"; leading zeros are kept, which fixes the length at
  // 32.
  for (uint8_t x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

}  // namespace transport::xhttp
