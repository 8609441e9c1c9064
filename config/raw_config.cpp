/*
 * Turns a YAML document into a RawConfig laid over built-in defaults, and writes a RawConfig as
 * ordered JSON. Both directions share one Visit function per section, which pairs keys with
 * fields: a Decoding visitor looks each key up and calls the Read overload for the field's type,
 * while a Writing visitor calls the matching J. Sections and containers recurse through Read and
 * J, and the path grows on the way down so that errors can name the setting. A bad value throws
 * DecodeFailure, which DecodeRawConfig turns into an Error. Keys that no Visit lists are ignored.
 */
#include "config/raw_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "inner/geodata/geodata.h"

namespace config {

namespace {

using common::structure::Value;
using Kind = Value::Kind;
using OJson = nlohmann::ordered_json;

constexpr std::string_view kDefaultPrefix4 = "0.0.0.0/0";
constexpr std::string_view kDefaultPrefix6 = "::/0";
constexpr std::string_view kDefaultTunAddress6 = "fdfe:dcba:9876::1/126";

// Aborts the process on a malformed prefix, so it must be given constants only, not text from a
// document.
common::Prefix MustPrefix(std::string_view text) {
  auto p = common::Prefix::Parse(text);
  if (!p) std::abort();  // fixed texts
  return *p;
}

// A decoding failure; thrown inside this file only and turned into an Error at its edge.
struct DecodeFailure {
  std::string text;
};

// The YAML tag shown in error messages. Signed and unsigned integers share one tag, and a kind
// without a case of its own is shown as a string.
std::string Tag(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool:
      return "!!bool";
    case Kind::Int:
    case Kind::Uint:
      return "!!int";
    case Kind::Float:
      return "!!float";
    case Kind::List:
      return "!!seq";
    case Kind::Map:
      return "!!map";
    default:
      return "!!str";
  }
}

// Renders a scalar as text, which lets string settings accept unquoted numbers and booleans. The
// text is made from the parsed value, not the original spelling: a Float 1.50 comes out as 1.5.
std::string ScalarText(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case Kind::Int:
      return std::to_string(v.AsInt());
    case Kind::Uint:
      return std::to_string(v.AsUint());
    case Kind::Float:
      return fmt::format("{}", v.AsFloat());
    case Kind::String:
      return v.AsString();
    default:
      return {};
  }
}

// Null counts as neither scalar nor container, so TypeError shows no value for it.
bool IsScalar(const Value& v) { return v.kind() != Kind::List && v.kind() != Kind::Map && !v.IsNull(); }

// Since this does not return, callers can fall through to it or go on as if the check had passed.
// The text abc at path port, read into a 64-bit signed field, ends the message with: port: cannot
// unmarshal !!str `abc` into int.
[[noreturn]] void TypeError(const std::string& path, const Value& v, std::string_view into) {
  std::string shown = IsScalar(v) ? fmt::format(" `{}`", ScalarText(v)) : std::string();
  throw DecodeFailure{
      fmt::format("yaml: unmarshal errors:\n  {}: cannot unmarshal {}{} into {}", path, Tag(v), shown, into)};
}

[[noreturn]] void TextError(const std::string& path, const common::Error& e) {
  throw DecodeFailure{fmt::format("{}: {}", path, e.Text())};
}

// Extends a setting's path: dns and listen give dns.listen, while at the top level, where the path
// is empty, the key stands alone.
std::string Sub(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Every reader and writer is declared first, so that the templates below find each other.
template <typename S>
inline constexpr bool kSection = false;
// Marks a type as a section and declares its Visit. The mark selects the constrained Read and J
// overloads that walk the fields, so a new section type needs an entry in this list as well as a
// Visit definition.
#define KORVEX_SECTION(S)                   \
  template <>                               \
  inline constexpr bool kSection<S> = true; \
  template <typename V>                     \
  void Visit(V& v, S& s);
KORVEX_SECTION(RawCors)
KORVEX_SECTION(RawNTP)
KORVEX_SECTION(RawIPTables)
KORVEX_SECTION(RawExperimental)
KORVEX_SECTION(RawProfile)
KORVEX_SECTION(RawGeoXUrl)
KORVEX_SECTION(RawTLS)
KORVEX_SECTION(RawZarthForAndroid)
KORVEX_SECTION(RawFallbackFilter)
KORVEX_SECTION(RawDNS)
KORVEX_SECTION(RawTun)
KORVEX_SECTION(RawTuicServer)
KORVEX_SECTION(RawSniffingConfig)
KORVEX_SECTION(RawSniffer)
KORVEX_SECTION(RawConfig)
#undef KORVEX_SECTION

void Read(const Value& v, const std::string& path, bool& out);
// These declarations must stay ahead of the templates. For types such as bool or std::string,
// argument-dependent lookup does not search this namespace, so a template body finds only the
// overloads declared before it.
template <typename I>
requires std::is_integral_v<I>
void Read(const Value& v, const std::string& path, I& out);
void Read(const Value& v, const std::string& path, std::string& out);
void Read(const Value& v, const std::string& path, Value& out);
void Read(const Value& v, const std::string& path, common::Prefix& out);
void Read(const Value& v, const std::string& path, common::IP& out);
void Read(const Value& v, const std::string& path, tunnel::TunnelMode& out);
void Read(const Value& v, const std::string& path, component::process::FindProcessMode& out);
template <typename E>
requires(std::is_same_v<E, constant::DNSMode> || std::is_same_v<E, constant::FilterMode> ||
         std::is_same_v<E, constant::TUNStack> ||
         std::is_same_v<E, logging::LogLevel>) void Read(const Value& v, const std::string& path, E& out);
void Read(const Value& v, const std::string& path, listener::config::Tunnel& out);
template <typename T>
void Read(const Value& v, const std::string& path, std::optional<T>& out);
template <typename T>
void Read(const Value& v, const std::string& path, std::vector<T>& out);
void Read(const Value& v, const std::string& path, NamedValues& out);
template <typename T>
void Read(const Value& v, const std::string& path, std::vector<std::pair<std::string, T>>& out);
void Read(const Value& v, const std::string& path, common::orderedmap::ValueMapPtr& out);
template <typename S>
requires kSection<S>
void Read(const Value& v, const std::string& path, S& out);

OJson J(bool b);
template <typename I>
requires std::is_integral_v<I> OJson J(I i);
OJson J(const std::string& s);
OJson J(const common::Prefix& p);
OJson J(const common::IP& ip);
OJson J(tunnel::TunnelMode m);
OJson J(component::process::FindProcessMode m);
OJson J(constant::DNSMode m);
OJson J(constant::FilterMode m);
OJson J(constant::TUNStack m);
OJson J(logging::LogLevel l);
OJson J(const Value& v);
OJson J(const listener::config::Tunnel& t);
OJson J(const common::orderedmap::ValueMapPtr& m);
template <typename T>
OJson J(const std::optional<T>& o);
template <typename T>
OJson J(const std::vector<T>& l);
template <typename T>
OJson J(const std::vector<std::pair<std::string, T>>& m);
template <typename S>
requires kSection<S> OJson J(const S& s);

// Reading. Null leaves scalars and sections as they are and empties lists and mappings.

void Read(const Value& v, const std::string& path, bool& out) {
  if (v.IsNull()) return;
  if (v.kind() == Kind::Bool) {
    out = v.AsBool();
    return;
  }
  if (v.kind() == Kind::String) {
    // The older boolean words, as YAML 1.1 wrote them.
    static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    const std::string& s = v.AsString();
    // Only the listed spellings match. A String value such as yEs, or true held as a String, is in
    // neither list and ends in TypeError.
    if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
      out = true;
      return;
    }
    if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
      out = false;
      return;
    }
  }
  TypeError(path, v, "bool");
}

// Accepts an integer, or a Float without a fraction, if it fits the field's type; otherwise
// nothing is stored and TypeError is raised. bool is integral too, but its non-template overload
// is preferred.
template <typename I>
requires std::is_integral_v<I>
void Read(const Value& v, const std::string& path, I& out) {
  // The type name for error messages, chosen by signedness and width; anything narrower than four
  // bytes is called int16 or uint16.
  constexpr std::string_view name = std::is_signed_v<I> ? (sizeof(I) == 8   ? "int"
                                                           : sizeof(I) == 4 ? "int32"
                                                                            : "int16")
                                                        : (sizeof(I) == 8   ? "uint64"
                                                           : sizeof(I) == 4 ? "uint32"
                                                                            : "uint16");
  if (v.IsNull()) return;
  using L = std::numeric_limits<I>;
  switch (v.kind()) {
    case Kind::Int: {
      int64_t i = v.AsInt();
      if constexpr (std::is_signed_v<I>) {
        if (i >= static_cast<int64_t>(L::min()) && i <= static_cast<int64_t>(L::max())) {
          out = static_cast<I>(i);
          return;
        }
      } else {
        // The sign is tested first, because converting -1 to uint64_t would give a huge positive
        // number. For a uint16_t field, 65535 is stored and 65536 is refused.
        if (i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(L::max())) {
          out = static_cast<I>(i);
          return;
        }
      }
      break;
    }
    case Kind::Uint:
      // A Uint value can fill unsigned fields only; a signed field refuses it whatever its size.
      if (!std::is_signed_v<I> && v.AsUint() <= static_cast<uint64_t>(L::max())) {
        out = static_cast<I>(v.AsUint());
        return;
      }
      break;
    case Kind::Float: {
      double d = v.AsFloat();
      // 1000.0 is accepted and 1.5 is not. The upper bound is strict because the maximum of a
      // 64-bit type rounds up when made a double: for int64_t it becomes 2^63, which no longer
      // fits, and casting it would be undefined.
      if (std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(L::min()) &&
          d < static_cast<double>(L::max())) {
        out = static_cast<I>(d);
        return;
      }
      break;
    }
    default:
      break;
  }
  TypeError(path, v, name);
}

void Read(const Value& v, const std::string& path, std::string& out) {
  if (v.IsNull()) return;
  if (!IsScalar(v)) TypeError(path, v, "string");
  out = ScalarText(v);
}

void Read(const Value& v, const std::string& path, Value& out) {
  (void)path;
  // Takes the value undecoded, whatever its kind, and unlike the scalar readers also stores a
  // null.
  out = v;
}

// Shared path for types written as text: the scalar is rendered by ScalarText and given to parse,
// which returns a Result. The field is assigned only after parsing succeeds, and a parse error is
// reported with the setting's path.
template <typename T>
void ReadByText(const Value& v, const std::string& path, T& out, auto parse) {
  if (v.IsNull()) return;
  if (!IsScalar(v)) TypeError(path, v, "string");
  auto r = parse(ScalarText(v));
  if (!r) TextError(path, r.error());
  out = std::move(*r);
}

void Read(const Value& v, const std::string& path, common::Prefix& out) {
  ReadByText(v, path, out, [](const std::string& s) { return common::Prefix::Parse(s); });
}
void Read(const Value& v, const std::string& path, common::IP& out) {
  ReadByText(v, path, out, [](const std::string& s) { return common::IP::Parse(s); });
}
void Read(const Value& v, const std::string& path, tunnel::TunnelMode& out) {
  ReadByText(v, path, out, [](const std::string& s) { return tunnel::ParseTunnelMode(s); });
}
void Read(const Value& v, const std::string& path, component::process::FindProcessMode& out) {
  ReadByText(v, path, out, [](const std::string& s) { return component::process::ParseFindProcessMode(s); });
}
// Covers the enums whose UnmarshalText fills an argument; the lambda wraps that into the Result
// that ReadByText expects. Modes with a parse function of their own have separate overloads above.
template <typename E>
requires(std::is_same_v<E, constant::DNSMode> || std::is_same_v<E, constant::FilterMode> ||
         std::is_same_v<E, constant::TUNStack> ||
         std::is_same_v<E, logging::LogLevel>) void Read(const Value& v, const std::string& path, E& out) {
  ReadByText(v, path, out, [](const std::string& s) -> common::Result<E> {
    E e{};
    if (auto r = UnmarshalText(e, s); !r) return common::Unexpected(r.error());
    return e;
  });
}
void Read(const Value& v, const std::string& path, listener::config::Tunnel& out) {
  if (v.IsNull()) return;
  // The whole value is handed over, not its text, so ParseTunnel decides which shapes a tunnel may
  // take.
  auto t = listener::config::ParseTunnel(v);
  if (!t) TextError(path, t.error());
  out = std::move(*t);
}

// The visitor that fills fields from a mapping. A key missing from the mapping leaves its field
// untouched, which is how defaults survive. The two unnamed parameters, JSON key and omit flag,
// matter only to Writing but must be accepted because Visit passes them to both. It holds a
// reference, so the mapping must outlive it.
struct Decoding {
  const Value& map;
  std::string path;
  template <typename T>
  void operator()(std::string_view key, T& field, std::string_view = {}, bool = false) {
    if (const Value* v = map.Find(key)) Read(*v, Sub(path, key), field);
  }
};

template <typename S>
void ReadSection(const Value& v, const std::string& path, S& out);

// The document's list replaces the current one and is not appended to it: a single entry under
// default-nameserver displaces all four defaults. Each element starts from its type's default, so
// a null entry in a list of strings becomes an empty string.
template <typename T>
void Read(const Value& v, const std::string& path, std::vector<T>& out) {
  if (v.IsNull()) {
    out.clear();
    return;
  }
  if (v.kind() != Kind::List) TypeError(path, v, "[]");
  std::vector<T> result(v.AsList().size());
  for (std::size_t i = 0; i < result.size(); ++i) {
    const Value& e = v.AsList()[i];
    std::string p = fmt::format("{}[{}]", path, i);
    if constexpr (std::is_same_v<T, Value>) {
      // Option mappings: each entry must be a mapping.
      if (e.kind() != Kind::Map) TypeError(p, e, "map[string]interface {}");
    }
    Read(e, p, result[i]);
  }
  out = std::move(result);
}

// Null resets the optional, except that an optional bool keeps its present value. An empty list is
// different from null: it leaves the optional set and holding no elements.
template <typename T>
void Read(const Value& v, const std::string& path, std::optional<T>& out) {
  if (v.IsNull()) {
    if constexpr (std::is_same_v<T, bool>) {
      return;
    } else {
      out.reset();
      return;
    }
  }
  // An optional that is already set is decoded in place, so for a section its present fields act
  // as the defaults.
  if (!out) out.emplace();
  Read(v, path, *out);
}

// Keeps entries in document order with their values undecoded; only the keys are turned into text.
void Read(const Value& v, const std::string& path, NamedValues& out) {
  if (v.IsNull()) {
    out.clear();
    return;
  }
  if (v.kind() != Kind::Map) TypeError(path, v, "map[string]interface {}");
  NamedValues result;
  for (const auto& e : v.AsMap()) result.emplace_back(common::structure::KeyString(e.key), e.value);
  out = std::move(result);
}

// Reads a mapping into name and value pairs, in document order. Overload resolution prefers this
// to the plain vector reader because a vector of pairs is the more specialised match.
template <typename T>
void Read(const Value& v, const std::string& path, std::vector<std::pair<std::string, T>>& out) {
  if (v.IsNull()) {
    out.clear();
    return;
  }
  if (v.kind() != Kind::Map) TypeError(path, v, "map");
  std::vector<std::pair<std::string, T>> result;
  for (const auto& e : v.AsMap()) {
    std::string key = common::structure::KeyString(e.key);
    // Created afresh for each entry, so an entry that leaves a field out gets the type's default,
    // not the previous entry's value.
    T value{};
    Read(e.value, Sub(path, key), value);
    result.emplace_back(std::move(key), std::move(value));
  }
  out = std::move(result);
}

void Read(const Value& v, const std::string& path, common::orderedmap::ValueMapPtr& out) {
  if (v.IsNull()) {
    out.reset();
    return;
  }
  auto m = std::make_shared<common::orderedmap::ValueMap>();
  // Decoded into a new map, and the field is switched over only on success, so other holders of
  // the old pointer see no change.
  if (auto r = common::orderedmap::UnmarshalYAML(*m, v); !r) TextError(path, r.error());
  out = std::move(m);
}

// Field lists, in record order: (YAML key, field, JSON key when it differs, left out of JSON when empty).

template <typename V>
void Visit(V& v, RawCors& s) {
  v("allow-origins", s.AllowOrigins);
  v("allow-private-network", s.AllowPrivateNetwork);
}
template <typename V>
void Visit(V& v, RawNTP& s) {
  v("enable", s.Enable);
  v("server", s.Server);
  v("port", s.Port);
  v("interval", s.Interval);
  v("dialer-proxy", s.DialerProxy);
  v("write-to-system", s.WriteToSystem);
}
template <typename V>
void Visit(V& v, RawIPTables& s) {
  v("enable", s.Enable);
  v("inbound-interface", s.InboundInterface);
  v("bypass", s.Bypass);
  v("dns-redirect", s.DnsRedirect);
}
template <typename V>
void Visit(V& v, RawExperimental& s) {
  // The third argument renames the key for JSON only: disable-quic-gso is read from YAML, while
  // the JSON form shows DisableQUICGSO.
  v("fingerprints", s.Fingerprints, "Fingerprints");
  v("disable-quic-gso", s.DisableQUICGSO, "DisableQUICGSO");
  v("disable-quic-ecn", s.DisableQUICECN, "DisableQUICECN");
  v("dialer-ip4p-convert", s.IP4PEnable, "IP4PEnable");
}
template <typename V>
void Visit(V& v, RawProfile& s) {
  v("store-selected", s.StoreSelected);
  v("store-fake-ip", s.StoreFakeIP);
}
template <typename V>
void Visit(V& v, RawGeoXUrl& s) {
  v("geoip", s.GeoIp);
  v("mmdb", s.Mmdb);
  v("asn", s.ASN);
  v("geosite", s.GeoSite);
}
template <typename V>
void Visit(V& v, RawTLS& s) {
  v("certificate", s.Certificate);
  v("private-key", s.PrivateKey);
  v("client-auth-type", s.ClientAuthType);
  v("client-auth-cert", s.ClientAuthCert);
  v("ech-key", s.EchKey);
  v("custom-certifactes", s.CustomTrustCert);
}
template <typename V>
void Visit(V& v, RawZarthForAndroid& s) {
  v("append-system-dns", s.AppendSystemDNS);
  v("ui-subtitle-pattern", s.UiSubtitlePattern);
}
template <typename V>
void Visit(V& v, RawFallbackFilter& s) {
  v("geoip", s.GeoIP);
  v("geoip-code", s.GeoIPCode);
  v("ipcidr", s.IPCIDR);
  v("domain", s.Domain);
  v("geosite", s.GeoSite);
}
template <typename V>
void Visit(V& v, RawDNS& s) {
  v("enable", s.Enable);
  v("prefer-h3", s.PreferH3);
  v("ipv6", s.IPv6);
  v("ipv6-timeout", s.IPv6Timeout);
  v("use-hosts", s.UseHosts);
  v("use-system-hosts", s.UseSystemHosts);
  v("respect-rules", s.RespectRules);
  v("nameserver", s.NameServer);
  v("fallback", s.Fallback);
  v("fallback-filter", s.FallbackFilter);
  v("listen", s.Listen);
  v("enhanced-mode", s.EnhancedMode);
  v("fake-ip-range", s.FakeIPRange);
  v("fake-ip-range6", s.FakeIPRange6);
  v("fake-ip-filter", s.FakeIPFilter);
  v("fake-ip-filter-mode", s.FakeIPFilterMode);
  v("fake-ip-ttl", s.FakeIPTTL);
  v("default-nameserver", s.DefaultNameserver);
  v("cache-algorithm", s.CacheAlgorithm);
  v("cache-max-size", s.CacheMaxSize);
  v("nameserver-policy", s.NameServerPolicy);
  v("proxy-server-nameserver", s.ProxyServerNameserver);
  v("proxy-server-nameserver-policy", s.ProxyServerNameserverPolicy);
  v("direct-nameserver", s.DirectNameServer);
  v("direct-nameserver-follow-policy", s.DirectNameServerFollowPolicy);
}
template <typename V>
void Visit(V& v, RawTun& s) {
  // Passed as the fourth argument, this drops a setting from the JSON when Empty holds for it; the
  // empty braces before it keep the YAML key as the JSON key. Reading is not affected.
  constexpr bool omit = true;
  v("enable", s.Enable);
  v("device", s.Device);
  v("stack", s.Stack);
  v("dns-hijack", s.DNSHijack);
  v("auto-route", s.AutoRoute);
  v("auto-detect-interface", s.AutoDetectInterface, "AutoDetectInterface");
  v("mtu", s.MTU, {}, omit);
  v("gso", s.GSO, {}, omit);
  v("gso-max-size", s.GSOMaxSize, {}, omit);
  v("inet6-address", s.Inet6Address, {}, omit);
  v("iproute2-table-index", s.IPRoute2TableIndex, {}, omit);
  v("iproute2-rule-index", s.IPRoute2RuleIndex, {}, omit);
  v("auto-redirect", s.AutoRedirect, {}, omit);
  v("auto-redirect-input-mark", s.AutoRedirectInputMark, {}, omit);
  v("auto-redirect-output-mark", s.AutoRedirectOutputMark, {}, omit);
  v("auto-redirect-iproute2-fallback-rule-index", s.AutoRedirectIPRoute2FallbackRuleIndex, {}, omit);
  v("loopback-address", s.LoopbackAddress, {}, omit);
  v("strict-route", s.StrictRoute, {}, omit);
  v("route-address", s.RouteAddress, {}, omit);
  v("route-address-set", s.RouteAddressSet, {}, omit);
  v("route-exclude-address", s.RouteExcludeAddress, {}, omit);
  v("route-exclude-address-set", s.RouteExcludeAddressSet, {}, omit);
  v("include-interface", s.IncludeInterface, {}, omit);
  v("exclude-interface", s.ExcludeInterface, {}, omit);
  v("include-uid", s.IncludeUID, {}, omit);
  v("include-uid-range", s.IncludeUIDRange, {}, omit);
  v("exclude-uid", s.ExcludeUID, {}, omit);
  v("exclude-uid-range", s.ExcludeUIDRange, {}, omit);
  v("exclude-src-port", s.ExcludeSrcPort, {}, omit);
  v("exclude-src-port-range", s.ExcludeSrcPortRange, {}, omit);
  v("exclude-dst-port", s.ExcludeDstPort, {}, omit);
  v("exclude-dst-port-range", s.ExcludeDstPortRange, {}, omit);
  v("include-android-user", s.IncludeAndroidUser, {}, omit);
  v("include-package", s.IncludePackage, {}, omit);
  v("exclude-package", s.ExcludePackage, {}, omit);
  v("include-mac-address", s.IncludeMACAddress, {}, omit);
  v("exclude-mac-address", s.ExcludeMACAddress, {}, omit);
  v("endpoint-independent-nat", s.EndpointIndependentNat, {}, omit);
  v("udp-timeout", s.UDPTimeout, {}, omit);
  v("disable-icmp-forwarding", s.DisableICMPForwarding, {}, omit);
  // Written without omit, so the JSON shows it even when it is 0.
  v("file-descriptor", s.FileDescriptor);
  v("inet4-route-address", s.Inet4RouteAddress, {}, omit);
  v("inet6-route-address", s.Inet6RouteAddress, {}, omit);
  v("inet4-route-exclude-address", s.Inet4RouteExcludeAddress, {}, omit);
  v("inet6-route-exclude-address", s.Inet6RouteExcludeAddress, {}, omit);
  v("recvmsgx", s.RecvMsgX, {}, omit);
  v("sendmsgx", s.SendMsgX, {}, omit);
}
template <typename V>
void Visit(V& v, RawTuicServer& s) {
  constexpr bool omit = true;
  v("enable", s.Enable);
  v("listen", s.Listen);
  v("token", s.Token);
  v("users", s.Users, {}, omit);
  v("certificate", s.Certificate);
  v("private-key", s.PrivateKey);
  v("congestion-controller", s.CongestionController, {}, omit);
  v("max-idle-time", s.MaxIdleTime, {}, omit);
  v("authentication-timeout", s.AuthenticationTimeout, {}, omit);
  v("alpn", s.ALPN, {}, omit);
  v("max-udp-relay-packet-size", s.MaxUdpRelayPacketSize, {}, omit);
  v("cwnd", s.CWND, {}, omit);
}
template <typename V>
void Visit(V& v, RawSniffingConfig& s) {
  // Left unset, this override is null in JSON, and parseSniffer then uses the section-wide
  // override-destination.
  v("ports", s.Ports);
  v("override-destination", s.OverrideDest);
}
template <typename V>
void Visit(V& v, RawSniffer& s) {
  v("enable", s.Enable);
  v("override-destination", s.OverrideDest);
  v("sniffing", s.Sniffing);
  v("force-domain", s.ForceDomain);
  v("skip-src-address", s.SkipSrcAddress);
  v("skip-dst-address", s.SkipDstAddress);
  v("skip-domain", s.SkipDomain);
  v("port-whitelist", s.Ports);
  v("force-dns-mapping", s.ForceDnsMapping);
  v("parse-pure-ip", s.ParsePureIp);
  v("sniff", s.Sniff);
}
template <typename V>
void Visit(V& v, RawConfig& s) {
  // The order of these calls sets the order of the JSON keys. It also decides which of several bad
  // settings is reported, since the first failure ends the decoding: a bad port is reported before
  // a bad dns entry wherever they stand in the document.
  v("port", s.Port);
  v("socks-port", s.SocksPort);
  v("redir-port", s.RedirPort);
  v("tproxy-port", s.TProxyPort);
  v("mixed-port", s.MixedPort);
  v("ss-config", s.ShadowSocksConfig);
  v("vmess-config", s.VmessConfig);
  v("inbound-tfo", s.InboundTfo);
  v("inbound-mptcp", s.InboundMPTCP);
  v("authentication", s.Authentication);
  v("skip-auth-prefixes", s.SkipAuthPrefixes);
  v("lan-allowed-ips", s.LanAllowedIPs);
  v("lan-disallowed-ips", s.LanDisAllowedIPs);
  v("allow-lan", s.AllowLan);
  v("bind-address", s.BindAddress);
  v("mode", s.Mode);
  v("unified-delay", s.UnifiedDelay);
  v("log-level", s.LogLevel);
  v("ipv6", s.IPv6);
  v("external-controller", s.ExternalController);
  v("external-controller-pipe", s.ExternalControllerPipe);
  v("external-controller-unix", s.ExternalControllerUnix);
  v("external-controller-tls", s.ExternalControllerTLS);
  v("external-controller-cors", s.ExternalControllerCors);
  v("external-ui", s.ExternalUI);
  v("external-ui-url", s.ExternalUIURL);
  v("external-ui-name", s.ExternalUIName);
  v("external-doh-server", s.ExternalDohServer);
  v("secret", s.Secret);
  v("interface-name", s.Interface);
  v("routing-mark", s.RoutingMark);
  v("tunnels", s.Tunnels);
  v("geo-auto-update", s.GeoAutoUpdate);
  v("geo-update-interval", s.GeoUpdateInterval);
  v("geodata-mode", s.GeodataMode);
  v("geodata-loader", s.GeodataLoader);
  v("geosite-matcher", s.GeositeMatcher);
  v("tcp-concurrent", s.TCPConcurrent);
  v("find-process-mode", s.FindProcessMode);
  v("global-client-fingerprint", s.GlobalClientFingerprint);
  v("global-ua", s.GlobalUA);
  v("etag-support", s.ETagSupport);
  v("keep-alive-idle", s.KeepAliveIdle);
  v("keep-alive-interval", s.KeepAliveInterval);
  v("disable-keep-alive", s.DisableKeepAlive);
  v("proxy-providers", s.ProxyProvider);
  v("rule-providers", s.RuleProvider);
  v("proxies", s.Proxy);
  v("proxy-groups", s.ProxyGroup);
  // Read from rules but written as rule in JSON.
  v("rules", s.Rule, "rule");
  v("sub-rules", s.SubRules);
  v("listeners", s.Listeners);
  v("hosts", s.Hosts);
  v("dns", s.DNS);
  v("ntp", s.NTP);
  v("tun", s.Tun);
  v("tuic-server", s.TuicServer);
  v("iptables", s.IPTables);
  v("experimental", s.Experimental);
  v("profile", s.Profile);
  v("geox-url", s.GeoXUrl);
  v("sniffer", s.Sniffer);
  v("tls", s.TLS);
  v("zarth-for-android", s.ZarthForAndroid);
}

// Decodes a nested mapping over the fields already in out, so a dns section that sets only listen
// keeps the other DNS defaults. The path goes along, so a bad value inside is reported as, for
// example, dns.fake-ip-ttl.
template <typename S>
void ReadSection(const Value& v, const std::string& path, S& out) {
  if (v.IsNull()) return;
  if (v.kind() != Kind::Map) TypeError(path, v, "section");
  Decoding d{v, path};
  Visit(d, out);
}

template <typename S>
requires kSection<S>
void Read(const Value& v, const std::string& path, S& out) { ReadSection(v, path, out); }

// JSON writing.

OJson J(bool b) { return b; }
template <typename I>
requires std::is_integral_v<I> OJson J(I i) { return i; }
OJson J(const std::string& s) { return s; }
OJson J(const common::Prefix& p) { return p.String(); }
OJson J(const common::IP& ip) { return ip.String(); }
OJson J(tunnel::TunnelMode m) { return std::string(tunnel::String(m)); }
OJson J(component::process::FindProcessMode m) { return std::string(component::process::String(m)); }
OJson J(constant::DNSMode m) { return std::string(constant::String(m)); }
OJson J(constant::FilterMode m) { return std::string(constant::String(m)); }
OJson J(constant::TUNStack m) { return std::string(constant::String(m)); }
OJson J(logging::LogLevel l) { return std::string(logging::String(l)); }
OJson J(const Value& v) { return OJson(common::structure::ToJson(v)); }
OJson J(const listener::config::Tunnel& t) {
  OJson o = OJson::object();
  o["Network"] = t.Network;
  o["Address"] = t.Address;
  o["Target"] = t.Target;
  o["Proxy"] = t.Proxy;
  return o;
}
// Goes through text: the map is marshalled and parsed again as ordered JSON, which keeps the keys
// in the order they had in that text.
OJson J(const common::orderedmap::ValueMapPtr& m) { return OJson::parse(common::orderedmap::MarshalJSON(m)); }

template <typename T>
OJson J(const std::optional<T>& o) {
  // An unset optional is written as null, so the JSON tells an absent list from an empty one,
  // which is written as [].
  if (!o) return nullptr;
  return J(*o);
}
template <typename T>
OJson J(const std::vector<T>& l) {
  OJson a = OJson::array();
  for (const auto& e : l) a.push_back(J(e));
  return a;
}
// Mappings are written with their keys in ascending order.
template <typename T>
OJson J(const std::vector<std::pair<std::string, T>>& m) {
  // Sorts pointers, which spares copying the values and leaves the configuration's own order
  // alone: b then a is written as a, b. The sort is stable, so among equal keys the later entry is
  // assigned last and its value stays.
  std::vector<const std::pair<std::string, T>*> sorted;
  for (const auto& e : m) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  OJson o = OJson::object();
  for (auto* e : sorted) o[e->first] = J(e->second);
  return o;
}

// Decides what omit leaves out: false, zero, an empty string, a map without entries, and an
// optional container that is unset or empty. Any other type counts as not empty, so omit has no
// effect on it.
template <typename T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, common::orderedmap::ValueMapPtr>) {
    return common::orderedmap::Len(v) == 0;
  } else if constexpr (requires {
                         v.has_value();
                         v->empty();
                       }) {
    return !v || v->empty();
  } else {
    return false;
  }
}

// The visitor that writes fields into a JSON object. Its call takes the same arguments as
// Decoding's, which lets one Visit serve both directions.
struct Writing {
  OJson& out;
  template <typename T>
  void operator()(std::string_view key, const T& field, std::string_view json_key = {}, bool omit = false) {
    if (omit && Empty(field)) return;
    out[std::string(json_key.empty() ? key : json_key)] = J(field);
  }
};

template <typename S>
requires kSection<S> OJson J(const S& s) {
  OJson o = OJson::object();
  Writing w{o};
  // Visit takes a mutable section because Decoding fills it. The cast leaves s unchanged, since
  // Writing receives each field by const reference.
  Visit(w, const_cast<S&>(s));
  return o;
}

std::string DefaultUA() { return fmt::format("zarth.quorv/{}", kVersion); }

}  // namespace

// The settings in force before a document is read. The type's own member initialisers come first;
// the lists, addresses and texts below are laid over them, and DecodeRawConfig then replaces
// whatever the document names.
RawConfig DefaultRawConfig() {
  RawConfig c;
  // Together the two prefixes cover every IPv4 and IPv6 address, so by default the allow list
  // leaves nobody out.
  c.LanAllowedIPs = std::vector<common::Prefix>{MustPrefix(kDefaultPrefix4), MustPrefix(kDefaultPrefix6)};
  c.ExternalUIURL = "https://github.com/korvex/dashboard/archive/refs/heads/gh-pages.zip";
  // Taken from the process-wide switch at the time of the call, so this default can differ between
  // two calls.
  c.GeodataMode = inner::geodata::GeodataMode();
  c.GlobalUA = DefaultUA();
  c.DNS.NameServer = std::vector<std::string>{"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  c.DNS.FakeIPFilter =
      std::vector<std::string>{"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  c.DNS.DefaultNameserver = std::vector<std::string>{"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};
  c.Tun.DNSHijack = std::vector<std::string>{"0.0.0.0:53"};
  // Only the IPv6 address has a default here; parseTun derives the IPv4 one from the fake-IP
  // range.
  c.Tun.Inet6Address = std::vector<common::Prefix>{MustPrefix(kDefaultTunAddress6)};
  c.GeoXUrl.GeoIp = "https://github.com/Loyalsoldier/geoip/releases/latest/download/geoip.dat";
  c.GeoXUrl.Mmdb = "https://github.com/Loyalsoldier/geoip/releases/latest/download/Country.mmdb";
  c.GeoXUrl.ASN = "https://github.com/Loyalsoldier/geoip/releases/latest/download/GeoLite2-ASN.mmdb";
  c.GeoXUrl.GeoSite =
      "https://github.com/Loyalsoldier/domain-list-custom/releases/latest/download/geosite.dat";
  return c;
}

// Lays a parsed document over the defaults. A null document yields the defaults unchanged, and any
// other document must be a mapping at the top level.
common::Result<RawConfig> DecodeRawConfig(const Value& doc) {
  RawConfig c = DefaultRawConfig();
  if (doc.IsNull()) return c;
  if (doc.kind() != Kind::Map) {
    return common::Fail(fmt::format("yaml: unmarshal errors:\n  cannot unmarshal {} into config", Tag(doc)));
  }
  try {
    // The empty path makes top-level settings appear in errors under their bare key.
    Decoding d{doc, std::string()};
    Visit(d, c);
  } catch (const DecodeFailure& f) {
    // The partly filled configuration is dropped; the caller gets either a complete one or the
    // first error.
    return common::Fail(f.text);
  }
  return c;
}

namespace {
// YAML text is Unicode: a document whose bytes are not UTF-8 is refused before it is read.
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 6, so two bytes. A
    // continuation byte such as 0x80 in this place, or 0xF8 and above, gives 0 and is refused, as
    // is a sequence cut off by the end of the text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the lead byte's payload bits; each continuation byte then adds six more. For C3 A9
    // this starts at 3 and becomes 3 * 64 + 0x29 = 0xE9.
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The smallest code point that needs each length, indexed by n. It refuses overlong forms: C0
    // AF decodes to 0x2F in two bytes, below 0x80. Surrogates and values past 0x10FFFF are not
    // valid characters either.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}
}  // namespace

// Runs the stages in order, stopping at the first that fails: the UTF-8 check, the YAML parse,
// then decoding over the defaults.
common::Result<RawConfig> UnmarshalRawConfig(std::string_view yaml) {
  if (!ValidUtf8(yaml)) return common::Fail("yaml: invalid UTF-8 octet sequence");
  auto doc = common::structure::ParseYaml(yaml);
  if (!doc) return common::Unexpected(doc.error());
  return DecodeRawConfig(*doc);
}

nlohmann::ordered_json ToJson(const RawConfig& cfg) { return J(cfg); }

}  // namespace config
