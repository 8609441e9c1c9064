/*
 * Turns AmneziaWG settings from text into values, and those values into packet bytes and framing.
 * Set stores one key at a time, in any order, and looks at that key alone; Validate then checks
 * how the keys fit together, so it belongs after the last Set. MakeFraming turns paddings and
 * headers into a Framing, which Validate also builds to compare the headers in effect. A special
 * packet is parsed once into tags, and BuildSpecialPacket expands them with new random bytes and
 * the given time on each call.
 */
#include "transport/wireguard/amnezia.h"

#include <fmt/format.h>

#include <charconv>

namespace transport::wireguard {

namespace {

constexpr int kMaxJunk = 128;
constexpr int kMaxJunkSize = 1280;
// An exclusive limit, unlike kMaxJunkSize: a padding of 1279 passes and 1280 fails, while a jmax
// of 1280 passes.
constexpr int kMaxPadding = 1280;
constexpr size_t kMaxSpecialSize = 1280;

// Accepts the text only when all of it is one number that fits T. Empty text, "12x", "+5", " 5"
// and an overflowing value give nullopt; a minus sign is read only for signed types.
template <typename T>
std::optional<T> Number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Removes spaces only; a tab stays and makes the later parsing fail.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Gives -1 for a character that is not a hex digit, so callers must test the result before
// shifting it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

common::Error AmneziaUnsupported(std::string_view name) {
  return common::Errorf("amnezia-wg parameter {} is not supported yet", name);
}

bool IsUnsupportedAmneziaKey(std::string_view name) {
  return name == "j1" || name == "j2" || name == "j3" || name == "itime";
}

// Reads tags from left to right, with nothing but spaces allowed between them. "<b 0x0aff><r
// 8><t>" gives three tags that stand for 2 + 8 + 4 = 14 bytes.
common::Result<SpecialPacket> ParseSpecialPacket(std::string_view text) {
  SpecialPacket out;
  size_t total = 0;
  std::string_view rest = Trim(text);
  while (!rest.empty()) {
    if (rest.front() != '<')
      return common::Fail(common::Errorf("special packet: expected '<' in {:?}", text));
    const size_t end = rest.find('>');
    if (end == std::string_view::npos)
      return common::Fail(common::Errorf("special packet: unclosed tag in {:?}", text));
    // Drops both brackets: in "<r 8>" the '>' is at 4, so three characters from 1 on give "r 8".
    std::string_view tag = Trim(rest.substr(1, end - 1));
    rest = Trim(rest.substr(end + 1));
    const size_t sp = tag.find(' ');
    // Without a space sp is npos, and substr then takes the whole tag as the name.
    const std::string_view name = tag.substr(0, sp);
    const std::string_view arg = sp == std::string_view::npos ? std::string_view() : Trim(tag.substr(sp + 1));
    SpecialTag t{};
    if (name == "b") {
      std::string_view hex = arg;
      if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
      // Two digits make one byte, and the loop below reads hex[i + 1], so an odd count has to be
      // refused first.
      if (hex.empty() || hex.size() % 2 != 0)
        return common::Fail(common::Errorf("special packet: <b> needs an even number of hex digits"));
      t.kind = SpecialTag::Kind::Bytes;
      for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return common::Fail(common::Errorf("special packet: bad hex in <b {}>", arg));
        t.bytes.push_back(uint8_t(hi << 4 | lo));
      }
      total += t.bytes.size();
    } else if (name == "r" || name == "rd" || name == "rc") {
      auto n = Number<size_t>(arg);
      if (!n || *n == 0) return common::Fail(common::Errorf("special packet: bad length in <{}>", tag));
      t.kind = name == "r"    ? SpecialTag::Kind::Random
               : name == "rd" ? SpecialTag::Kind::RandomDigits
                              : SpecialTag::Kind::RandomLetters;
      t.count = *n;
      total += *n;
    } else if (name == "t" && arg.empty()) {
      t.kind = SpecialTag::Kind::Timestamp;
      total += 4;
    } else {
      // "<t 5>" ends up here as well, because the timestamp tag takes no argument.
      return common::Fail(common::Errorf("special packet: unknown tag <{}>", tag));
    }
    if (total > kMaxSpecialSize)
      return common::Fail(common::Errorf("special packet longer than {} bytes", kMaxSpecialSize));
    out.push_back(std::move(t));
  }
  // Reached with text that is empty or holds only spaces.
  if (out.empty()) return common::Fail(common::Error("special packet: no tags"));
  return out;
}

std::vector<uint8_t> BuildSpecialPacket(const SpecialPacket& p,
                                        const std::function<void(std::span<uint8_t>)>& random,
                                        uint32_t unix_seconds) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<uint8_t> out;
  for (const auto& t : p) {
    // Where this tag's bytes begin. The random kinds grow the buffer and then fill only the part
    // from here on, leaving earlier tags untouched.
    const size_t at = out.size();
    switch (t.kind) {
      case SpecialTag::Kind::Bytes:
        out.insert(out.end(), t.bytes.begin(), t.bytes.end());
        break;
      case SpecialTag::Kind::Random:
        out.resize(at + t.count);
        random(std::span(out).subspan(at));
        break;
      case SpecialTag::Kind::RandomDigits:
      case SpecialTag::Kind::RandomLetters:
        out.resize(at + t.count);
        random(std::span(out).subspan(at));
        for (size_t i = at; i < out.size(); ++i) {
          // Maps each random byte to a character: 137 gives 137 % 10 = 7 and so '7', or 137 % 52 =
          // 33 and so 'H'. The 52 must stay equal to the number of letters in kLetters.
          out[i] = t.kind == SpecialTag::Kind::RandomDigits ? uint8_t('0' + out[i] % 10)
                                                            : uint8_t(kLetters[out[i] % 52]);
        }
        break;
      case SpecialTag::Kind::Timestamp:
        // Most significant byte first: 0x01020304 is written as 1, 2, 3, 4.
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(unix_seconds >> (24 - 8 * i)));
        break;
    }
  }
  return out;
}

common::Result<HeaderRange> ParseHeaderRange(std::string_view text) {
  text = Trim(text);
  const size_t dash = text.find('-');
  auto lo = Number<uint32_t>(Trim(text.substr(0, dash)));
  // A single value becomes a range with equal ends, so "5" gives 5 to 5. "5-" fails because the
  // empty part is not a number, and "10-5" fails on the order.
  auto hi = dash == std::string_view::npos ? lo : Number<uint32_t>(Trim(text.substr(dash + 1)));
  if (!lo || !hi || *lo > *hi) return common::Fail(common::Errorf("invalid header value {:?}", text));
  return HeaderRange{*lo, *hi};
}

// True means stored, false means the key is not known here, and an error means a known key with an
// unusable value. On an error the field keeps its earlier value.
common::Result<bool> AmneziaSettings::Set(std::string_view key, std::string_view value) {
  // Checked first so that these names give an error instead of the false returned for an unknown
  // key.
  if (IsUnsupportedAmneziaKey(key)) return common::Fail(AmneziaUnsupported(key));
  struct IntKey {
    std::string_view name;
    int AmneziaSettings::*field;
  };
  // Pairs each key with a pointer to its member, so one loop parses and stores them; a further
  // integer key needs only a row here.
  static constexpr IntKey kInts[] = {{"jc", &AmneziaSettings::jc},     {"jmin", &AmneziaSettings::jmin},
                                     {"jmax", &AmneziaSettings::jmax}, {"s1", &AmneziaSettings::s1},
                                     {"s2", &AmneziaSettings::s2},     {"s3", &AmneziaSettings::s3},
                                     {"s4", &AmneziaSettings::s4}};
  for (const auto& k : kInts) {
    if (key != k.name) continue;
    auto n = Number<int>(value);
    // Number<int> accepts "-5", so the sign is tested here. Validate and MakeFraming later cast
    // the paddings to size_t and rely on this.
    if (!n || *n < 0) return common::Fail(common::Errorf("invalid {} value {:?}", key, value));
    this->*k.field = *n;
    return true;
  }
  if (key.size() == 2 && (key[0] == 'h' || key[0] == 'i')) {
    // Keys count from 1 and the arrays from 0, so "h1" gives 0. "h0" gives -1 and "h5" gives 4;
    // both fail the range test and end in the final false.
    const int idx = key[1] - '1';
    if (key[0] == 'h' && idx >= 0 && idx < 4) {
      auto r = ParseHeaderRange(value);
      if (!r) return common::Fail(common::Wrapf(r.error(), "invalid {} value: {}", key, r.error().Text()));
      h[idx] = *r;
      return true;
    }
    if (key[0] == 'i' && idx >= 0 && idx < 5) {
      auto p = ParseSpecialPacket(value);
      if (!p) return common::Fail(common::Wrapf(p.error(), "invalid {} value: {}", key, p.error().Text()));
      i[idx] = std::move(*p);
      return true;
    }
  }
  return false;
}

common::Result<void> AmneziaSettings::Validate() const {
  if (jc > kMaxJunk) return common::Fail(common::Errorf("jc must be at most {}", kMaxJunk));
  // With no junk packets the two sizes have no effect, so they are not checked against each other
  // or the limit.
  if (jc > 0) {
    if (jmin > jmax) return common::Fail(common::Error("jmin must not exceed jmax"));
    if (jmax > kMaxJunkSize) return common::Fail(common::Errorf("jmax must be at most {}", kMaxJunkSize));
  }
  for (int s : {s1, s2, s3, s4}) {
    if (s >= kMaxPadding) return common::Fail(common::Errorf("padding must be below {}", kMaxPadding));
  }
  // The receiver tells the handshake kinds apart by length.
  const size_t lengths[3] = {kInitiationSize + size_t(s1), kResponseSize + size_t(s2),
                             kCookieReplySize + size_t(s3)};
  if (lengths[0] == lengths[1] || lengths[0] == lengths[2] || lengths[1] == lengths[2])
    return common::Fail(common::Error("s1, s2 and s3 give two message kinds the same length"));
  // The built framing is compared, not h itself, so that a set header is also checked against the
  // standard types of the unset ones: h1 = 2 collides with the response type when h2 is absent.
  const Framing f = MakeFraming();
  for (size_t a = 0; a < 4; ++a) {
    for (size_t b = a + 1; b < 4; ++b) {
      if (f.header[a].Overlaps(f.header[b]))
        return common::Fail(common::Errorf("h{} and h{} overlap", a + 1, b + 1));
    }
  }
  return {};
}

// Checks nothing itself and expects paddings that are not negative. Only "0" and "0-0" count as a
// zero header; "0-5" is used as a range.
Framing AmneziaSettings::MakeFraming() const {
  Framing f;
  f.padding = {size_t(s1), size_t(s2), size_t(s3), size_t(s4)};
  for (size_t t = 0; t < 4; ++t) {
    // An absent or zero header keeps WireGuard's own type.
    if (h[t] && !(h[t]->min == 0 && h[t]->max == 0)) f.header[t] = *h[t];
  }
  return f;
}

}  // namespace transport::wireguard
