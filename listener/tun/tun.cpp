/*
 * Builds a running TUN listener from its configuration and takes it down again. New turns the
 * configuration into the device options, first checking the text fields with the parsers above it,
 * then starts the parts in dependency order: interface monitors, device with its routes, packet
 * stack, rule-set callback. Close undoes this with the callback and stack ahead of the routes and
 * device they use. Two pieces of state reach beyond one listener: the process-wide dialer
 * interface finder, claimed by compare-and-swap, and the resolver's list of DNS addresses. A
 * RouteSets object lets rule-set updates replan the routes while the listener runs, under a mutex
 * shared with Close.
 */
#include "listener/tun/tun.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/quote.h"
#include "common/utils/callback.h"
#include "component/dialer/settings.h"
#include "component/iface/iface.h"
#include "component/resolver/relay.h"
#include "component/resolver/resolver.h"
#include "listener/inbound_handler/handler.h"
#include "listener/tun/device.h"
#include "listener/tun/finder.h"
#include "listener/tun/handler.h"
#include "listener/tun/monitor.h"
#include "listener/tun/netlink.h"
#include "listener/tun/options.h"
#include "listener/tun/route.h"
#include "listener/tun/route_set.h"
#include "listener/tun/stack.h"
#include "log/log.h"

namespace listener::tun {

using common::net::Task;

namespace {

// New puts these in wherever the configured value is zero, so a zero in the configuration can't be
// told from a value left out.
constexpr uint32_t kDefaultMTU = 9000;
constexpr uint32_t kDefaultGSOMaxSize = 65536;
constexpr int kDefaultTableIndex = 2022;
constexpr int kDefaultRuleIndex = 9000;
constexpr int kDefaultFallbackRuleIndex = 32768;
constexpr uint32_t kDefaultInputMark = 8227;
constexpr uint32_t kDefaultOutputMark = 8228;
// Upper bound on the attempts to open the device and apply its routes; New leaves the loop sooner
// when an attempt fails quickly.
constexpr int kDeviceTries = 3;

// Keeps err as the wrapped cause while its text goes after the prefix, so nested calls read from
// the outside in: "parse include_uid_range: parse range start: ...".
common::Error Cause(const std::string& what, const common::Error& err) {
  return common::Error::Wrap(what + ": " + err.Text(), err);
}

// An unsigned number of at most 32 bits, in decimal or with a 0x, 0o, 0b or 0 prefix.
common::Result<uint32_t> ParseNumber(const std::string& text) {
  // Both errors quote the whole input, prefix included, because s is shortened below while text
  // stays as given.
  auto syntax = [&] {
    return common::Fail(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", common::Quote(text)));
  };
  std::string_view s = text;
  int base = 10;
  // A lone "0" is too short for a prefix and stays decimal. "0x1F" becomes base 16 over "1F",
  // giving 31, and "010" becomes base 8 over "10", giving 8.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Catches both an empty text and a bare prefix such as "0x", which has nothing left once the
  // prefix is removed.
  if (s.empty()) return syntax();
  uint64_t v = 0;
  for (char c : s) {
    if (c == '_') continue;
    // Letters count from 10 whatever the base, and other characters become 99, so the one
    // comparison with base rejects every bad digit: '8' in octal, 'g' in hex, or a sign.
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : std::isalpha(static_cast<unsigned char>(c))
                ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                : 99;
    if (d >= base) return syntax();
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after each digit, not at the end: v is below 2^32 before every multiplication by at
    // most 16, so the 64-bit value can't wrap however long the text is.
    if (v > UINT32_MAX) {
      return common::Fail(
          fmt::format("strconv.ParseUint: parsing {}: value out of range", common::Quote(text)));
    }
  }
  return static_cast<uint32_t>(v);
}

// Works byte by byte; the cast to unsigned char is needed because std::tolower is undefined for
// negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Separates the prefixes with single spaces inside brackets; an empty list gives "[]".
std::string JoinPrefixes(const std::vector<common::Prefix>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i].String();
  return out + "]";
}

// Only these exact spellings count as true, so "tRUE" or "yes" is false, as is an unset variable.
bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s = v;
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace

// The routes of a running listener that come from rule-sets, planned again when one of its sets
// installs new content.
struct RouteSets {
  // Held for a whole Update and taken by Close to set closed. Once Close has had it, no Update is
  // using routes and a later one returns early, so the routes can be closed.
  std::mutex mu;
  bool closed = false;
  // A private copy of the device options; each Update fills its rule-set addresses anew and plans
  // the full set of routes from it.
  Options options;
  int index = 0;
  std::vector<std::string> include, exclude;
  // Neither pointer is owned: providers is the listener's tunnel, and routes belongs to the same
  // Listener::Parts that holds this object.
  const constant::ProviderTunnel* providers = nullptr;
  AppliedRoutes* routes = nullptr;

  // Runs from the provider's rule update callback. Names in neither list are dropped before
  // locking, which is possible because include and exclude don't change after registration.
  // Failures are only logged, as no caller is there to receive them.
  void Update(const std::string& name) {
    if (std::find(include.begin(), include.end(), name) == include.end() &&
        std::find(exclude.begin(), exclude.end(), name) == exclude.end()) {
      return;
    }
    std::lock_guard lock(mu);
    if (closed) return;
    if (auto r = FillAddressSets(options, include, exclude, providers); !r) {
      logging::Warnln("[TUN] update routes of rule-set {}: {}", name, r.error().Text());
      return;
    }
    if (auto r = routes->UpdateRoutes(PlanRoutes(options, index)); !r) {
      logging::Warnln("[TUN] update routes of rule-set {}: {}", name, r.error().Text());
    }
  }
};

// Members are destroyed in reverse order, which matters here: the stack goes before the device it
// reads, and the default-interface monitor before the network monitor it was built on. Any pointer
// may be null when New fails midway, so Close tests each one.
struct Listener::Parts {
  std::shared_ptr<Handler> handler;
  std::shared_ptr<RouteSets> route_sets;
  common::utils::callbackCloser<constant::RuleProviderPtr> rule_update;
  std::unique_ptr<NetworkUpdateMonitor> network_update_monitor;
  std::shared_ptr<DefaultInterfaceMonitor> default_interface_monitor;
  std::shared_ptr<cDialerInterfaceFinder> dialer_finder;
  std::unique_ptr<Device> tun_if;
  std::unique_ptr<AppliedRoutes> routes;
  std::unique_ptr<Stack> tun_stack;
};

// Picks the lowest free number for a "tun" name: with tun0, tun1 and tun3 present it returns
// "tun2". A name that is given comes back unchanged, and if the links can't be listed the result
// is plain "tun". Nothing is reserved, so the name is free only at the time of the listing.
std::string CalculateInterfaceName(const std::string& name) {
  if (!name.empty()) return name;
  auto links = ListLinks();
  if (!links) return "tun";
  std::vector<int> numbers;
  for (const auto& l : *links) {
    if (!l.name.starts_with("tun") || l.name.size() == 3) continue;
    std::string_view digits = std::string_view(l.name).substr(3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // At most five digits keeps std::stoi within range, whatever the link is called.
    if (digits.size() > 5) continue;
    int n = std::stoi(std::string(digits));
    if (n <= 32767) numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  // Duplicates would stop the scan below too early: tun0, tun00 and tun1 give 0, 0, 1, and without
  // this the second 0 would not match k = 1, so the taken name "tun1" would be returned.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  size_t k = 0;
  while (k < numbers.size() && numbers[k] == static_cast<int>(k)) ++k;
  return "tun" + std::to_string(k);
}

// Appends to out, so ranges already there, such as those made from single ids, are kept.
// "1000:2000" adds {1000, 2000}. It stops at the first bad entry, with the entries before it
// already added.
common::Result<void> ParseRange(const std::vector<std::string>& texts, std::vector<rtnl::Range>& out,
                                uint32_t max) {
  for (const auto& t : texts) {
    // Splits at the first colon only; in "1:2:3" the end becomes "2:3", which ParseNumber then
    // refuses.
    auto colon = t.find(':');
    if (colon == std::string::npos) return common::Fail("missing ':' in range: " + t);
    std::string start = t.substr(0, colon), end = t.substr(colon + 1);
    if (start.empty()) return common::Fail("missing range start: " + t);
    if (end.empty()) return common::Fail("missing range end: " + t);
    auto s = ParseNumber(start);
    if (!s) return common::Fail(Cause("parse range start", s.error()));
    auto e = ParseNumber(end);
    if (!e) return common::Fail(Cause("parse range end", e.error()));
    if (*s > max || *e > max)
      return common::Fail(fmt::format("range out of bounds: {} (at most {})", t, max));
    out.push_back({*s, *e});
  }
  return {};
}

// Returns the address as raw bytes, not text, so "00:00:5e:00:53:01" and "0000.5e00.5301" give the
// same six-byte string.
common::Result<std::string> ParseMAC(const std::string& text) {
  auto invalid = [&] { return common::Fail(fmt::format("address {}: invalid MAC address", text)); };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  // Fourteen characters is the length of the shortest dotted address, and the size test also makes
  // reading text[4] valid.
  if (text.size() >= 14 && text[4] == '.') {  // 0000.5e00.5301
    // Each group is four digits and a dot, except that the last has no dot, hence the +1: 14 + 1 =
    // 15 makes three groups. This also guarantees that every group is complete, so the reads below
    // stay inside the text.
    if ((text.size() + 1) % 5 != 0) return invalid();
    for (size_t i = 0; i < text.size(); i += 5) {
      if (i + 4 < text.size() && text[i + 4] != '.') return invalid();
      for (size_t j = 0; j < 4; j += 2) {
        int a = hex(text[i + j]), b = hex(text[i + j + 1]);
        if (a < 0 || b < 0) return invalid();
        out.push_back(static_cast<char>(a * 16 + b));
      }
    }
  } else if (text.size() >= 14 && (text[2] == ':' || text[2] == '-')) {  // 00:00:5e:00:53:01
    if ((text.size() + 1) % 3 != 0) return invalid();
    for (size_t i = 0; i < text.size(); i += 3) {
      // Every separator must equal the first one, so colons and dashes can't be mixed.
      if (i + 2 < text.size() && text[i + 2] != text[2]) return invalid();
      int a = hex(text[i]), b = hex(text[i + 1]);
      if (a < 0 || b < 0) return invalid();
      out.push_back(static_cast<char>(a * 16 + b));
    }
  } else {
    return invalid();
  }
  // The group checks accept other lengths, so the byte count decides last: "00:00:5e:00:53" has 14
  // characters and passes them, but its five bytes are refused here.
  if (out.size() != 6 && out.size() != 8 && out.size() != 20) return invalid();
  return out;
}

common::Result<std::vector<common::AddrPort>> ParseDNSHijack(const config::Tun& options) {
  std::vector<common::AddrPort> out;
  for (const auto& entry : options.DNSHijack) {
    std::string s = entry;
    if (auto at = s.find("://"); at != std::string::npos) s = s.substr(at + 3);
    if (auto any = s.find("any"); any != std::string::npos) s.replace(any, 3, "0.0.0.0");
    auto ap = common::AddrPort::Parse(s);
    if (!ap) return common::Fail(Cause("parse dns-hijack url error", ap.error()));
    out.push_back(*ap);
  }
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address}) {
    for (const auto& p : *list) out.emplace_back(p.Addr().Next(), 53);
  }
  return out;
}

// The listener keeps pointers to tunnel, so tunnel must outlive it. Parsing comes first and
// returns errors directly; from the first started part onwards, errors go through fail, which
// closes what is already running.
Task<common::Result<std::unique_ptr<Listener>>> New(config::Tun options, constant::Tunnel& tunnel,
                                                    metadata::Additions additions) {
  if (additions.empty()) {
    additions = {metadata::WithInName("DEFAULT-TUN"), metadata::WithSpecialRules("")};
  }
  if (options.GSOMaxSize == 0) options.GSOMaxSize = kDefaultGSOMaxSize;
  // Forced off whatever was configured; the summary in addr_str_ therefore reports it as false.
  options.AutoRedirect = false;
  if (options.FileDescriptor == 0 && options.Device.empty()) {
    options.Device = CalculateInterfaceName(kDefaultDeviceName);
  }
  // For a descriptor handed in from outside, the name read from it replaces the configured one,
  // since the monitors and finder below are given this name.
  if (options.FileDescriptor > 0) {
    if (auto name = TunName(options.FileDescriptor)) {
      options.Device = *name;
    } else {
      logging::Warnln("[TUN] get tun name failed for fd {}, fallback to use tun interface name {}",
                      options.FileDescriptor, options.Device);
    }
  }

  Options o;
  o.Name = options.Device;
  o.Inet4Address = options.Inet4Address;
  o.Inet6Address = options.Inet6Address;
  o.MTU = options.MTU ? options.MTU : kDefaultMTU;
  o.GSO = options.GSO;
  o.AutoRoute = options.AutoRoute;
  o.IPRoute2TableIndex = options.IPRoute2TableIndex ? options.IPRoute2TableIndex : kDefaultTableIndex;
  o.IPRoute2RuleIndex = options.IPRoute2RuleIndex ? options.IPRoute2RuleIndex : kDefaultRuleIndex;
  o.fallback_rule_index = options.AutoRedirectIPRoute2FallbackRuleIndex
                              ? options.AutoRedirectIPRoute2FallbackRuleIndex
                              : kDefaultFallbackRuleIndex;
  o.AutoRedirectInputMark = options.AutoRedirectInputMark ? options.AutoRedirectInputMark : kDefaultInputMark;
  o.AutoRedirectOutputMark =
      options.AutoRedirectOutputMark ? options.AutoRedirectOutputMark : kDefaultOutputMark;
  for (const auto& ip : options.LoopbackAddress) {
    if (!ip.IsValid()) continue;
    (ip.Is4() ? o.inet4_loopback_address : o.inet6_loopback_address).push_back(ip);
  }
  o.StrictRoute = options.StrictRoute;
  // Sorts the mixed list by address family, dropping invalid prefixes, then appends the lists that
  // already name their family as they are.
  auto split = [](std::vector<common::Prefix>& v4, std::vector<common::Prefix>& v6,
                  const std::vector<common::Prefix>& mixed, const std::vector<common::Prefix>& only4,
                  const std::vector<common::Prefix>& only6) {
    for (const auto& p : mixed) {
      if (!p.IsValid()) continue;
      (p.Addr().Is4() ? v4 : v6).push_back(p);
    }
    v4.insert(v4.end(), only4.begin(), only4.end());
    v6.insert(v6.end(), only6.begin(), only6.end());
  };
  split(o.Inet4RouteAddress, o.Inet6RouteAddress, options.RouteAddress, options.Inet4RouteAddress,
        options.Inet6RouteAddress);
  split(o.Inet4RouteExcludeAddress, o.Inet6RouteExcludeAddress, options.RouteExcludeAddress,
        options.Inet4RouteExcludeAddress, options.Inet6RouteExcludeAddress);
  // Null when the tunnel has no rule providers. FillAddressSets is still called with it, but the
  // update callback further down is then not registered.
  auto* providers = dynamic_cast<constant::ProviderTunnel*>(&tunnel);
  const bool route_sets =
      o.AutoRoute && (!options.RouteAddressSet.empty() || !options.RouteExcludeAddressSet.empty());
  // Must come before PlanRoutes, which reads the addresses from o; a failure here ends New while
  // nothing needs closing yet.
  if (route_sets) {
    if (auto r = FillAddressSets(o, options.RouteAddressSet, options.RouteExcludeAddressSet, providers); !r) {
      co_return common::Fail(r.error());
    }
  }
  o.IncludeInterface = options.IncludeInterface;
  o.ExcludeInterface = options.ExcludeInterface;
  // Single values become ranges with equal ends, for example 1000 as {1000, 1000}, so later code
  // handles one form only.
  for (uint32_t id : options.IncludeUID) o.IncludeUID.push_back({id, id});
  for (uint32_t id : options.ExcludeUID) o.ExcludeUID.push_back({id, id});
  for (uint16_t p : options.ExcludeSrcPort) o.ExcludeSrcPort.push_back({p, p});
  for (uint16_t p : options.ExcludeDstPort) o.ExcludeDstPort.push_back({p, p});
  if (auto r = ParseRange(options.IncludeUIDRange, o.IncludeUID); !r) {
    co_return common::Fail(Cause("parse include_uid_range", r.error()));
  }
  if (auto r = ParseRange(options.ExcludeUIDRange, o.ExcludeUID); !r) {
    co_return common::Fail(Cause("parse exclude_uid_range", r.error()));
  }
  // Port ranges pass their own limit, so "1:70000" is refused here instead of being cut to 16 bits
  // later.
  if (auto r = ParseRange(options.ExcludeSrcPortRange, o.ExcludeSrcPort, 65535); !r) {
    co_return common::Fail(Cause("parse exclude_src_port_range", r.error()));
  }
  if (auto r = ParseRange(options.ExcludeDstPortRange, o.ExcludeDstPort, 65535); !r) {
    co_return common::Fail(Cause("parse exclude_dst_port_range", r.error()));
  }
  o.IncludeAndroidUser = options.IncludeAndroidUser;
  o.IncludePackage = options.IncludePackage;
  o.ExcludePackage = options.ExcludePackage;
  for (const auto& [texts, into, what] :
       {std::tuple{&options.IncludeMACAddress, &o.IncludeMACAddress, "parse include_mac_address"},
        std::tuple{&options.ExcludeMACAddress, &o.ExcludeMACAddress, "parse exclude_mac_address"}}) {
    for (const auto& t : *texts) {
      auto mac = ParseMAC(t);
      if (!mac) co_return common::Fail(Cause(what, mac.error()));
      into->push_back(*mac);
    }
  }
  o.FileDescriptor = options.FileDescriptor;
  o.RecvMsgX = options.RecvMsgX;
  o.SendMsgX = options.SendMsgX;
  // Filters that only mean something on mobile systems or with a packet filter.
  if (!o.IncludeAndroidUser.empty())
    logging::Warnln("[TUN] include-android-user is not supported on this system");
  if (!o.IncludePackage.empty() || !o.ExcludePackage.empty()) {
    logging::Warnln("[TUN] include-package and exclude-package are not supported on this system");
  }
  if (!o.IncludeMACAddress.empty() || !o.ExcludeMACAddress.empty()) {
    logging::Warnln("[TUN] include-mac-address and exclude-mac-address are not supported on this system");
  }

  auto dns = ParseDNSHijack(options);
  if (!dns) co_return common::Fail(dns.error());

  inbound_handler::ListenerConfig lc;
  lc.Tunnel = &tunnel;
  lc.Type = constant::Type::Tun;
  lc.Additions = std::move(additions);
  auto common_handler = inbound_handler::NewListenerHandler(std::move(lc));
  if (!common_handler) co_return common::Fail(common_handler.error());

  auto ex = co_await boost::asio::this_coro::executor;
  std::unique_ptr<Listener> l(new Listener);
  l->parts_ = std::make_unique<Listener::Parts>();
  auto& parts = *l->parts_;
  parts.handler = std::make_shared<Handler>(ex, *common_handler, *dns, options.Inet4Address,
                                            options.Inet6Address, options.DisableICMPForwarding);
  l->options_ = options;
  l->tun_name_ = options.Device;
  // Usable at any stage, because Close skips parts that are still null. The result of Close is
  // discarded so that the caller sees the error that stopped the start.
  auto fail = [&](common::Error e) {
    (void)l->Close();
    return common::Fail(std::move(e));
  };

  if (options.AutoRoute || options.AutoDetectInterface) {
    parts.network_update_monitor = std::make_unique<NetworkUpdateMonitor>(ex);
    if (auto r = parts.network_update_monitor->Start(); !r)
      co_return fail(Cause("start NetworkUpdateMonitor", r.error()));
    (void)EnvTrue("DISABLE_OVERRIDE_ANDROID_VPN");  // no mobile VPN service to override here
    parts.default_interface_monitor = std::make_shared<DefaultInterfaceMonitor>(
        *parts.network_update_monitor, static_cast<uint32_t>(o.IPRoute2TableIndex), l->tun_name_);
    // Registered before Start so that a change found while starting has a callback to go to.
    parts.default_interface_monitor->RegisterCallback(DefaultInterfaceChanged);
    if (auto r = parts.default_interface_monitor->Start(); !r) {
      co_return fail(Cause("start DefaultInterfaceMonitor", r.error()));
    }
    if (options.AutoDetectInterface) {
      auto finder = std::make_shared<cDialerInterfaceFinder>(l->tun_name_, parts.default_interface_monitor);
      // The finder slot is shared by the whole process; the swap succeeds only while it is empty,
      // which is what limits auto-detection to one listener at a time. The finder is stored in
      // parts only after it wins, so Close and OnReload act for the owner alone.
      if (!component::dialer::DefaultInterfaceFinder.CompareAndSwap(nullptr, finder)) {
        co_return fail(common::Error("not allowed two tun listener using auto-detect-interface"));
      }
      parts.dialer_finder = std::move(finder);
    }
  }

  // The initial error is a placeholder that the first attempt overwrites.
  common::Result<std::unique_ptr<Device>> dev = common::Fail("no try");
  // One attempt covers both the device and its routes, since the routes need the index of the
  // opened device. If they fail, the device is closed and dev takes over their error, so a single
  // variable carries the outcome out of the loop.
  for (int attempt = 1; attempt <= kDeviceTries; ++attempt) {
    auto started = std::chrono::steady_clock::now();
    dev = Device::Open(o);
    if (dev) {
      auto plan = PlanRoutes(o, (*dev)->Index());
      auto routes = AppliedRoutes::Apply(plan);
      if (routes) {
        parts.routes = std::move(*routes);
        break;
      }
      (void)(*dev)->Close();
      dev = common::Fail(routes.error());
    }
    // Only an attempt that took a second or more is repeated; a quick failure, such as a refused
    // open, ends the loop with its error.
    if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) break;
    logging::Warnln("Start Tun interface timeout: {} [retrying {}/{}]", dev.error().Text(), attempt,
                    kDeviceTries);
  }
  if (!dev) co_return fail(Cause("configure tun interface", dev.error()));
  parts.tun_if = std::move(*dev);
  // Kept in the listener because Close must hand the same list to RemoveSystemDnsBlacklist.
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address}) {
    for (const auto& p : *list) l->dns_server_ip_.push_back(p.Addr().Next().String());
  }
  component::resolver::AddSystemDnsBlacklist(l->dns_server_ip_);

  StackOptions so;
  so.EndpointIndependentNat = options.EndpointIndependentNat;
  // Without GSO the size stays 0, even though GSOMaxSize itself was given a default above.
  if (options.GSO) so.gso_max_size = options.GSOMaxSize;
  // Capped so that the count of seconds fits the clock's nanoseconds.
  if (options.UDPTimeout > 0)
    so.UDPTimeout = std::chrono::seconds(std::min<int64_t>(options.UDPTimeout, 1LL << 32));
  // Lowered because Stack::New compares against lower-case kinds. The stack refers to the device
  // in parts, which is why tun_if was stored first.
  auto stack = Stack::New(Lower(constant::String(options.Stack)), ex, *parts.tun_if, o, so, parts.handler);
  if (!stack) co_return fail(stack.error());
  if (auto r = (*stack)->Start(); !r) co_return fail(r.error());
  parts.tun_stack = std::move(*stack);

  if (route_sets && parts.routes && providers) {
    // Filled completely before registration, as the callback may run as soon as it exists. It
    // holds only a weak pointer, so a call arriving after the listener is gone finds nothing and
    // does nothing.
    auto sets = std::make_shared<RouteSets>();
    sets->options = o;
    sets->index = parts.tun_if->Index();
    sets->include = options.RouteAddressSet;
    sets->exclude = options.RouteExcludeAddressSet;
    sets->providers = providers;
    sets->routes = parts.routes.get();
    std::weak_ptr<RouteSets> weak = sets;
    parts.route_sets = sets;
    // A provider tunnel's callback list outlives the listener; the registration ends with Close.
    parts.rule_update = providers->RuleUpdateCallback().Register([weak](constant::RuleProviderPtr p) {
      if (auto s = weak.lock(); s && p) s->Update(p->Name());
    });
  }

  if (!options.AutoDetectInterface) component::resolver::ResetConnection();

  std::string name = l->tun_name_;
  if (options.FileDescriptor != 0) name = fmt::format("{}(fd={})", name, options.FileDescriptor);
  l->addr_str_ = fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", name,
                             JoinPrefixes(o.Inet4Address), JoinPrefixes(o.Inet6Address), o.MTU, o.AutoRoute,
                             options.AutoRedirect, constant::String(options.Stack));
  co_return l;
}

// Does nothing further when Close has already run; its result can't be reported from here.
Listener::~Listener() { (void)Close(); }

// Puts this listener's finder back if the slot has been emptied meanwhile; a finder already in
// place is left alone.
void Listener::OnReload() {
  if (parts_ && parts_->dialer_finder) {
    (void)component::dialer::DefaultInterfaceFinder.CompareAndSwap(nullptr, parts_->dialer_finder);
  }
}

// Repeated calls return success at once. A failing part doesn't stop the rest from closing.
common::Result<void> Listener::Close() {
  if (closed_ || !parts_) return {};
  closed_ = true;
  auto& p = *parts_;
  component::resolver::RemoveSystemDnsBlacklist(dns_server_ip_);
  if (p.dialer_finder) {
    // Swapped out only if the slot still holds this listener's finder, so another listener's is
    // never cleared.
    component::dialer::InterfaceFinderPtr mine = p.dialer_finder;
    (void)component::dialer::DefaultInterfaceFinder.CompareAndSwap(mine, nullptr);
  }
  common::Result<void> result;
  // Each failure replaces the one before, so the last error is what Close returns.
  auto note = [&](common::Result<void> r) {
    if (!r) result = std::move(r);
  };
  // Ending the registration comes first, then the lock waits for an Update already in progress.
  // Only after both can p.routes be closed without an update still using it.
  p.rule_update.Close();
  if (p.route_sets) {
    std::lock_guard lock(p.route_sets->mu);
    p.route_sets->closed = true;
  }
  // The stack stops reading before its device closes, and the routes are withdrawn while the
  // device is still open.
  if (p.tun_stack) note(p.tun_stack->Close());
  if (p.routes) note(p.routes->Close());
  if (p.tun_if) note(p.tun_if->Close());
  // The network monitor first: once it has closed on its loop no default-interface update runs.
  if (p.network_update_monitor) note(p.network_update_monitor->Close());
  if (p.default_interface_monitor) note(p.default_interface_monitor->Close());
  return result;
}

}  // namespace listener::tun
