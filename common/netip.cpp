/*
 * Parses, classifies, steps through and prints IP addresses, address-port pairs and prefixes. Both
 * families share one 16-byte array: an IPv4 address sits in the last four bytes behind the ::ffff
 * prefix, and the bit length, 32 or 128, tells it from a mapped IPv6 address with the same bytes.
 * That is why loops over IPv4 start at byte 12 and why converting between the forms moves no data.
 * Parsers return an error that quotes the input, while operations without a valid answer return a
 * default, invalid value. The host and port helpers at the end work on text alone and take names
 * as well as addresses.
 */
#include "common/netip.h"

#include <algorithm>
#include <charconv>

#include "common/quote.h"

namespace common {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error ParseAddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = fmt::format("ParseAddr({}): {}", Quote(in), msg);
  if (!at.empty()) text += fmt::format(" (at {})", Quote(at));
  return Error(std::move(text));
}

// Parses the dotted quad in in[off, end) into `fields`; errors name the whole input.
std::optional<Error> ParseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* fields) {
  std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A lone "0" is fine; "01" fails at its second digit.
      if (digits == 1 && val == 0) return ParseAddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so `val` never exceeds 255 * 10 + 9 = 2559 and cannot overflow
      // on a long run of digits.
      if (val > 255) return ParseAddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches a dot at the start, at the end or right after another dot.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return ParseAddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return ParseAddrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return ParseAddrError(in, "unexpected character", s.substr(i));
    }
  }
  // The last field has no dot after it, so it is stored here and three dots are enough. Empty
  // input also ends up as too short.
  if (pos < 3) return ParseAddrError(in, "IPv4 address too short");
  fields[3] = static_cast<uint8_t>(val);
  return std::nullopt;
}

// Fills the address from the left, two bytes per field, and notes in `ellipsis` the byte offset
// where "::" stood. The bytes after that point are moved to the end once the number of missing
// fields is known.
Result<IP> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The first '%' splits off the zone, so the zone text may itself contain another one.
  if (size_t i = s.find('%'); i != std::string_view::npos) {
    zone = s.substr(i + 1);
    s = s.substr(0, i);
    if (zone.empty()) return Fail(ParseAddrError(in, "zone must be a non-empty string"));
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  // A leading "::" is handled apart because each pass of the loop below expects a field with at
  // least one digit.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IP::V6(ip, std::string(zone));
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + (c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + (c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + (c - 'A' + 10);
      } else {
        break;
      }
      // Rejects the fifth digit, which keeps `acc` within 16 bits.
      if (off > 3)
        return Fail(ParseAddrError(in, "each colon-separated field must have at most 4 hex digits", s));
    }
    if (off == 0)
      return Fail(ParseAddrError(in, "each colon-separated field must have at least one digit", s));

    // The digits just read as hex were really the first decimal octet. `s` has not been advanced
    // yet, so the IPv4 parser can start over from the beginning of the field.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return Fail(
            ParseAddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Fail(
            ParseAddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      size_t end = in.size() - (zone.empty() ? 0 : zone.size() + 1);
      if (auto err = ParseIPv4Fields(in, end - s.size(), end, &ip[i])) return Fail(*err);
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(ParseAddrError(in, "unexpected character, want colon", s));
    if (s.size() == 1) return Fail(ParseAddrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(ParseAddrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      // The text may end in "::", as in "1::", whereas a single colon at the end was refused
      // above.
      if (s.empty()) break;
    }
  }
  // Also catches a ninth field, since the loop stops once all 16 bytes are filled.
  if (!s.empty()) return Fail(ParseAddrError(in, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return Fail(ParseAddrError(in, "address string too short"));
    int n = 16 - i;
    // For "1::2", `ellipsis` is 2, `i` is 4 and `n` is 12: bytes 2 and 3 move to 14 and 15, then
    // bytes 2 to 13 are cleared. Going from the end down keeps an overlapping move from
    // overwriting bytes not yet copied.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // With eight fields written out, "::" has nothing left to stand for.
    return Fail(ParseAddrError(in, "the :: must expand to at least one field of zeros"));
  }
  return IP::V6(ip, std::string(zone));
}

std::string String4(const uint8_t* b) {
  char text[15];
  char* end = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *end++ = '.';
    end = std::to_chars(end, text + sizeof text, static_cast<unsigned>(b[i])).ptr;
  }
  return std::string(text, end);
}

std::string String6(const std::array<uint8_t, 16>& a) {
  auto group = [&](int i) { return static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]); };
  // Longest run of two or more zero groups, the first one on a tie.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (group(i) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && group(j) == 0) ++j;
    // The strict comparison keeps the first of two equally long runs.
    if (j - i >= 2 && j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment supplies the last step of the skip.
      i += best_len - 1;
      continue;
    }
    // The group after "::" needs no colon of its own. In 2001:db8::1 the run starts at 2 and is 5
    // long, so group 7 follows it directly. Without a run the sum is -1, which matches no group.
    if (i > 0 && i != best_start + best_len) out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", group(i));
  }
  return out;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }

IP IP::V4(std::array<uint8_t, 4> bytes) {
  IP ip;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.addr_.begin());
  std::copy(bytes.begin(), bytes.end(), ip.addr_.begin() + 12);
  ip.bits_ = 32;
  return ip;
}

// Mapped bytes stay IPv6 here; turning them into IPv4 takes a call to Unmap.
IP IP::V6(std::array<uint8_t, 16> bytes, std::string zone) {
  IP ip;
  ip.addr_ = bytes;
  ip.bits_ = 128;
  ip.zone_ = std::move(zone);
  return ip;
}

// Takes raw address bytes in network order, not text. A length other than 4 or 16 gives the
// invalid address.
IP IP::FromBytes(std::string_view bytes) {
  if (bytes.size() == 4) {
    return V4(static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(bytes[1]), static_cast<uint8_t>(bytes[2]),
              static_cast<uint8_t>(bytes[3]));
  }
  if (bytes.size() == 16) {
    std::array<uint8_t, 16> a;
    std::copy(bytes.begin(), bytes.end(), a.begin());
    return V6(a);
  }
  return IP();
}

Result<IP> IP::Parse(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '.': {
        std::array<uint8_t, 4> f;
        if (auto err = ParseIPv4Fields(text, 0, text.size(), f.data())) return Fail(*err);
        return V4(f);
      }
      case ':':
        return ParseIPv6(text);
      case '%':
        return Fail(ParseAddrError(text, "missing IPv6 address"));
      default:
        break;
    }
  }
  return Fail(ParseAddrError(text, "unable to parse IP"));
}

// False for a plain IPv4 address, though its bytes are the same.
bool IP::Is4In6() const {
  return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), addr_.begin());
}

IP IP::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  IP ip = *this;
  ip.zone_ = std::move(zone);
  return ip;
}

// Drops the zone along with the mapping, as an IPv4 address carries none.
IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(addr_[12], addr_[13], addr_[14], addr_[15]);
}

IP IP::To16() const {
  if (!Is4()) return *this;
  return V6(addr_);
}

// The view points into this object and must not outlive it.
std::string_view IP::Bytes() const {
  const char* p = reinterpret_cast<const char*>(addr_.data());
  if (Is4()) return {p + 12, 4};
  if (Is6()) return {p, 16};
  return {};
}

bool IP::IsLoopback() const {
  IP ip = Unmap();
  if (ip.Is4()) return ip.addr_[12] == 127;
  if (ip.Is6()) return ip.addr_ == std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

bool IP::IsUnspecified() const {
  if (!IsValid() || !zone_.empty()) return false;
  if (Is4()) return addr_[12] == 0 && addr_[13] == 0 && addr_[14] == 0 && addr_[15] == 0;
  return addr_ == std::array<uint8_t, 16>{};
}

bool IP::IsPrivate() const {
  IP ip = Unmap();
  const auto& a = ip.addr_;
  if (ip.Is4()) {
    // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match: 31 is
    // 0x1f, which masks to 0x10.
    return a[12] == 10 || (a[12] == 172 && (a[13] & 0xf0) == 16) || (a[12] == 192 && a[13] == 168);
  }
  if (ip.Is6()) return (a[0] & 0xfe) == 0xfc;
  return false;
}

bool IP::IsLinkLocalUnicast() const {
  IP ip = Unmap();
  const auto& a = ip.addr_;
  if (ip.Is4()) return a[12] == 169 && a[13] == 254;
  // Two bits of the second byte count, which covers fe80 to febf.
  if (ip.Is6()) return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  return false;
}

bool IP::IsMulticast() const {
  IP ip = Unmap();
  const auto& a = ip.addr_;
  if (ip.Is4()) return (a[12] & 0xf0) == 0xe0;
  if (ip.Is6()) return a[0] == 0xff;
  return false;
}

bool IP::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  IP ip = Unmap();
  if (ip.Is4()) {
    std::string_view b = ip.Bytes();
    // The length is given because the literal consists of NUL bytes and would otherwise be taken
    // as empty.
    if (b == std::string_view("\0\0\0\0", 4) || b == "\xff\xff\xff\xff") return false;
  }
  return !ip.IsUnspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

IP IP::Next() const {
  if (!IsValid()) return IP();
  IP ip = *this;
  int first = Is4() ? 12 : 0;
  for (int i = 15; i >= first; --i) {
    if (++ip.addr_[i] != 0) return ip;
  }
  return IP();
}

IP IP::Prev() const {
  if (!IsValid()) return IP();
  IP ip = *this;
  int first = Is4() ? 12 : 0;
  for (int i = 15; i >= first; --i) {
    if (ip.addr_[i]-- != 0) return ip;
  }
  return IP();
}

std::string IP::String() const {
  if (Is4()) return String4(&addr_[12]);
  if (!Is6()) return "invalid IP";
  // Mapped addresses keep the dotted form at the end, which the IPv6 parser reads back.
  std::string out = Is4In6() ? "::ffff:" + String4(&addr_[12]) : String6(addr_);
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  // The last colon is the separator, since an IPv6 host has colons of its own.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("invalid ip:port {}, not an ip:port", Quote(text)));
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (port.empty()) return Fail(fmt::format("invalid ip:port {}, no port", Quote(text)));
  bool bracketed = false;
  if (!host.empty() && host[0] == '[') {
    if (host.size() < 2 || host.back() != ']') {
      return Fail(fmt::format("invalid ip:port {}, missing ]", Quote(text)));
    }
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  auto p = ParseUint(port, 16);
  if (!p) return Fail(fmt::format("invalid port {} parsing {}", Quote(port), Quote(text)));
  auto ip = IP::Parse(host);
  if (!ip) return Fail(ip.error());
  if (bracketed && ip->Is4()) {
    return Fail(
        fmt::format("invalid ip:port {}, square brackets can only be used with IPv6 addresses", Quote(text)));
  }
  // "::1:80" would split into ::1 and port 80, yet the same text is also a complete address; the
  // brackets settle which is meant.
  if (!bracketed && ip->Is6()) {
    return Fail(
        fmt::format("invalid ip:port {}, IPv6 addresses must be surrounded by square brackets", Quote(text)));
  }
  return AddrPort(std::move(*ip), static_cast<uint16_t>(*p));
}

std::string AddrPort::String() const {
  if (ip_.Is4()) return fmt::format("{}:{}", ip_.String(), port_);
  if (ip_.Is6()) return fmt::format("[{}]:{}", ip_.String(), port_);
  return "invalid AddrPort";
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto fail = [&](std::string_view msg) {
    return Fail(fmt::format("netip.ParsePrefix({}): {}", Quote(text), msg));
  };
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = IP::Parse(text.substr(0, slash));
  if (!ip) return fail(ip.error().Text());
  if (!ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits_text = text.substr(slash + 1);
  // Plain decimal: no sign, no leading zeros.
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0') ||
      bits_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(fmt::format("bad bits after slash: {}", Quote(bits_text)));
  }
  int bits = 0;
  // At most three digits get this far, so the conversion can neither fail nor overflow.
  std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (bits > ip->BitLen()) return fail("prefix length out of range");
  return Prefix(std::move(*ip), bits);
}

// Families are not mixed: an IPv4 prefix does not contain the mapped IPv6 form of an address
// inside it, and an address with a zone is in no prefix.
bool Prefix::Contains(const IP& ip) const {
  if (!IsValid() || !ip.Zone().empty() || ip.BitLen() != ip_.BitLen()) return false;
  const auto& a = ip_.Raw16();
  const auto& b = ip.Raw16();
  int first = ip_.Is4() ? 12 : 0;
  int bits = bits_;
  for (int i = first; i < 16 && bits > 0; ++i, bits -= 8) {
    // For /12 the first byte is compared whole and the second under 0xff << 4, cut to 0xf0. With
    // /0 the loop never runs, so each address of the family without a zone matches.
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  std::array<uint8_t, 16> a = ip_.Raw16();
  int first = ip_.Is4() ? 12 : 0;
  int bits = bits_;
  for (int i = first; i < 16; ++i, bits -= 8) {
    if (bits >= 8) continue;
    a[i] &= bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
  }
  IP ip = ip_.Is4() ? IP::V4(a[12], a[13], a[14], a[15]) : IP::V6(a);
  return Prefix(std::move(ip), bits_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", ip_.String(), bits_);
}

// Splits without judging the parts: the host may be a name or empty, and the port may be empty or
// not a number. ":80" gives "" and "80".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto addr_error = [&](std::string_view why) -> Unexpected {
    if (hostport.empty()) return Fail(std::string(why));
    return Fail(fmt::format("address {}: {}", hostport, why));
  };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addr_error(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_error("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_error(kMissingPort);
    // The closing bracket must be followed directly by the last colon. "[::1]:80:90" therefore has
    // too many colons, while "[::1]x:80" lacks a port.
    if (end + 1 != i) return addr_error(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addr_error(kTooManyColons);
  }
  // `j` and `k` start the searches past the brackets already accepted, so only stray ones are
  // reported.
  if (hostport.find('[', j) != std::string_view::npos) return addr_error("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addr_error("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

// Brackets are added whenever the host contains a colon, so an IPv6 host must come without them;
// SplitHostPort then undoes the join.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  // The 3 covers two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace common
