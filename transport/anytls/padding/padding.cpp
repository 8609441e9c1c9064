/*
 * Parses padding schemes and turns them into the record sizes of a numbered packet.
 * PaddingFactory::New checks only that there are pairs and that "stop" is an integer; the size
 * lists stay text until GenerateRecordPayloadSizes reads the one it needs, so a malformed range is
 * dropped at use and does not reject the scheme. UpdatePaddingScheme swaps the holder's pointer
 * only after a successful parse, and a reader that loaded the old scheme keeps it whole.
 */
#include "transport/anytls/padding/padding.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>

#include "lib/crypto/digest.h"

namespace transport::anytls::padding {

namespace {

std::string_view View(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// An optional sign, then one or more decimal digits, within 64 bits.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // For an unsigned type from_chars accepts no sign, so "+-5" fails. The end pointer must reach
  // the end of the text, which rejects "12x".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // A negative number may have a magnitude of 2^63, one more than a positive one, so that
    // INT64_MIN parses.
    if (v > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Uniform in [0, n), n > 0, by rejection so that no value is favoured.
uint64_t Uniform(uint64_t n) {
  // The limit is a multiple of n, so each remainder below it is equally frequent. For n = 300 the
  // limit is UINT64_MAX - 15, and the 16 values from there up are drawn again.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    std::array<uint8_t, 8> b{};
    if (!lib::crypto::RandomBytes(b)) std::abort();  // the system's random source is gone
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    if (v < limit) return v % n;
  }
}

}  // namespace

const std::string_view kDefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

StringMap StringMapFromBytes(std::span<const uint8_t> text) {
  StringMap m;
  std::string_view rest = View(text);
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    size_t eq = line.find('=');
    // A line feed at the end of the text leaves an empty last line, which has no "=" and so adds
    // no pair.
    if (eq != std::string_view::npos) m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return m;
}

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::shared_ptr<const PaddingFactory> PaddingFactory::New(std::string_view raw) {
  return New(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

std::shared_ptr<const PaddingFactory> PaddingFactory::New(std::span<const uint8_t> raw) {
  std::shared_ptr<PaddingFactory> f(new PaddingFactory());
  f->scheme_ = StringMapFromBytes(raw);
  if (f->scheme_.empty()) return nullptr;
  auto it = f->scheme_.find("stop");
  // A missing "stop" becomes empty text, which ParseInt refuses, so it is rejected like a
  // malformed one.
  std::optional<int64_t> stop = ParseInt(it == f->scheme_.end() ? std::string_view() : it->second);
  if (!stop) return nullptr;
  f->stop_ = static_cast<uint32_t>(*stop);
  // The text is kept and hashed byte for byte. ToBytes would sort the keys and could give a
  // different MD5 for the same pairs.
  f->raw_.assign(View(raw));
  auto digest = lib::crypto::Md5(raw);
  f->md5_ = fmt::format("{:02x}", fmt::join(digest, ""));
  return f;
}

// With the built-in scheme, packet 2 gives nine entries, five sizes with a check marker between
// each two, and packet 3 gives 9 and then a size from 500 to 999.
std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t pkt) const {
  std::vector<int64_t> sizes;
  auto it = scheme_.find(std::to_string(pkt));
  if (it == scheme_.end()) return sizes;
  std::string_view rest = it->second;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (item == "c") {
      sizes.push_back(kCheckMark);
    } else if (size_t dash = item.find('-');
               dash != std::string_view::npos && item.find('-', dash + 1) == std::string_view::npos) {
      auto a = ParseInt(item.substr(0, dash));
      auto b = ParseInt(item.substr(dash + 1));
      if (a && b) {
        int64_t lo = std::min(*a, *b), hi = std::max(*a, *b);
        if (lo > 0 && hi <= kMaxRecordSize) {
          // The upper bound is exclusive, so "500-1000" never yields 1000. Equal bounds are
          // handled apart because Uniform(0) would divide by zero.
          sizes.push_back(lo == hi ? lo : lo + static_cast<int64_t>(Uniform(static_cast<uint64_t>(hi - lo))));
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return sizes;
}

bool UpdatePaddingScheme(std::span<const uint8_t> text, Holder& holder) {
  auto f = PaddingFactory::New(text);
  if (!f) return false;
  holder.Store(std::move(f));
  return true;
}

bool UpdatePaddingScheme(std::string_view text, Holder& holder) {
  return UpdatePaddingScheme(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), holder);
}

}  // namespace transport::anytls::padding
