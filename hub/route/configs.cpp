// PATCH /configs, the geo, dashboard and program updates, and the restart.
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

#include "common/netip.h"
#include "common/runtime.h"
#include "component/dialer/settings.h"
#include "component/process/process.h"
#include "component/resolver/resolver.h"
#include "constant/tun.h"
#include "hub/route/handlers.h"
#include "hub/route/reply.h"
#include "hub/route/restart.h"
#include "hub/updater/core.h"
#include "hub/updater/geo.h"
#include "hub/updater/ui.h"
#include "listener/auth/client_filter.h"
#include "listener/manager.h"
#include "log/log.h"
#include "tunnel/mode.h"
#include "tunnel/tunnel.h"

namespace hub::route {

namespace {

using J = nlohmann::json;
using listener::config::Tun;

// Readers of one JSON value into a field; false when the value has the wrong type or form.
bool Read(const J& v, bool& out) {
  // The type test has to come first, because get<bool> throws on any other type. Numbers and
  // strings such as 1 or "true" are refused, not converted.
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool Read(const J& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Reads an integer of any width except bool, refusing a number that does not fit instead of
// wrapping it. The JSON parser stores non-negative literals as unsigned and negative ones as
// signed, so both kinds are handled; 1.5 is neither and falls through to false.
template <typename I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) bool Read(const J& v, I& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    // For a uint32_t field the largest accepted value is 4294967295; 4294967296 would become 0 in
    // the cast below, so it is refused here.
    if (n > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(n);
    return true;
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      // The sign is tested before the cast: for a uint64_t field, -1 cast to unsigned equals the
      // maximum and would pass the range test.
      if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return false;
    } else {
      if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) return false;
    }
    out = static_cast<I>(n);
    return true;
  }
  return false;
}

bool Read(const J& v, common::Prefix& out) {
  if (!v.is_string()) return false;
  auto p = common::Prefix::Parse(v.get<std::string>());
  if (!p) return false;
  out = *p;
  return true;
}

bool Read(const J& v, common::IP& out) {
  if (!v.is_string()) return false;
  auto ip = common::IP::Parse(v.get<std::string>());
  if (!ip) return false;
  out = *ip;
  return true;
}

bool Read(const J& v, constant::TUNStack& out) {
  return v.is_string() && constant::UnmarshalText(out, v.get<std::string>()).has_value();
}

// Reads an array by calling the matching Read for each element. Those overloads must stay declared
// above this template: for strings and integers, argument-dependent lookup does not search this
// namespace, so a later overload would not be found.
template <typename T>
bool Read(const J& v, std::vector<T>& out) {
  if (!v.is_array()) return false;
  // Elements gather in a local list, so a bad one leaves the field untouched. An empty array is
  // valid and clears the field.
  std::vector<T> list;
  for (const auto& e : v) {
    T item{};
    if (!Read(e, item)) return false;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return true;
}

// A present, non-null key replaces its field.
template <typename R, typename T>
bool Apply(const J& obj, const char* key, R& record, T R::*field) {
  // Missing and null keys both count as success: true means that no bad value was met, not that
  // the field was written.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  return Read(*it, record.*field);
}

// Like Apply, but keeps "not given" apart from a zero or false value: {"port":0} stores 0, while
// {"port":null} stores nothing. In the latter case the previous content of the optional stays, so
// a caller that reuses one must reset it.
template <typename T>
bool Optional(const J& obj, const char* key, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  T value{};
  if (!Read(*it, value)) return false;
  out = std::move(value);
  return true;
}

// The TUN settings with the object's keys merged in; "enable" is always taken (absent: false).
bool MergeTun(const J& obj, Tun& t) {
  if (!obj.is_object()) return false;
  // Cleared before the merge, so a null "enable" also ends as false. Every other key that is
  // missing or null keeps the value t came in with.
  t.Enable = false;
  // The type of each member picks the Read overload. The chain stops at the first bad value, with
  // the keys before it already written, so after a false result t is only partly merged and should
  // not be used.
  bool ok = Apply(obj, "enable", t, &Tun::Enable) && Apply(obj, "device", t, &Tun::Device) &&
            Apply(obj, "stack", t, &Tun::Stack) && Apply(obj, "dns-hijack", t, &Tun::DNSHijack) &&
            Apply(obj, "auto-route", t, &Tun::AutoRoute) &&
            Apply(obj, "auto-detect-interface", t, &Tun::AutoDetectInterface) &&
            Apply(obj, "mtu", t, &Tun::MTU) && Apply(obj, "gso", t, &Tun::GSO) &&
            Apply(obj, "gso-max-size", t, &Tun::GSOMaxSize) &&
            Apply(obj, "inet6-address", t, &Tun::Inet6Address) &&
            Apply(obj, "iproute2-table-index", t, &Tun::IPRoute2TableIndex) &&
            Apply(obj, "iproute2-rule-index", t, &Tun::IPRoute2RuleIndex) &&
            Apply(obj, "auto-redirect", t, &Tun::AutoRedirect) &&
            Apply(obj, "auto-redirect-input-mark", t, &Tun::AutoRedirectInputMark) &&
            Apply(obj, "auto-redirect-output-mark", t, &Tun::AutoRedirectOutputMark) &&
            Apply(obj, "auto-redirect-iproute2-fallback-rule-index", t,
                  &Tun::AutoRedirectIPRoute2FallbackRuleIndex) &&
            Apply(obj, "loopback-address", t, &Tun::LoopbackAddress) &&
            Apply(obj, "strict-route", t, &Tun::StrictRoute) &&
            Apply(obj, "route-address", t, &Tun::RouteAddress) &&
            Apply(obj, "route-address-set", t, &Tun::RouteAddressSet) &&
            Apply(obj, "route-exclude-address", t, &Tun::RouteExcludeAddress) &&
            Apply(obj, "route-exclude-address-set", t, &Tun::RouteExcludeAddressSet) &&
            Apply(obj, "include-interface", t, &Tun::IncludeInterface) &&
            Apply(obj, "exclude-interface", t, &Tun::ExcludeInterface) &&
            Apply(obj, "include-uid", t, &Tun::IncludeUID) &&
            Apply(obj, "include-uid-range", t, &Tun::IncludeUIDRange) &&
            Apply(obj, "exclude-uid", t, &Tun::ExcludeUID) &&
            Apply(obj, "exclude-uid-range", t, &Tun::ExcludeUIDRange) &&
            Apply(obj, "include-android-user", t, &Tun::IncludeAndroidUser) &&
            Apply(obj, "include-package", t, &Tun::IncludePackage) &&
            Apply(obj, "exclude-package", t, &Tun::ExcludePackage) &&
            Apply(obj, "include-mac-address", t, &Tun::IncludeMACAddress) &&
            Apply(obj, "exclude-mac-address", t, &Tun::ExcludeMACAddress) &&
            Apply(obj, "endpoint-independent-nat", t, &Tun::EndpointIndependentNat) &&
            Apply(obj, "udp-timeout", t, &Tun::UDPTimeout) &&
            Apply(obj, "file-descriptor", t, &Tun::FileDescriptor) &&
            Apply(obj, "inet4-route-address", t, &Tun::Inet4RouteAddress) &&
            Apply(obj, "inet6-route-address", t, &Tun::Inet6RouteAddress) &&
            Apply(obj, "inet4-route-exclude-address", t, &Tun::Inet4RouteExcludeAddress) &&
            Apply(obj, "inet6-route-exclude-address", t, &Tun::Inet6RouteExcludeAddress) &&
            Apply(obj, "recvmsgx", t, &Tun::RecvMsgX) && Apply(obj, "sendmsgx", t, &Tun::SendMsgX);
  return ok;
}

// The TUIC server section is checked for its types; this build runs no TUIC inbound.
bool CheckTuicServer(const J& obj) {
  if (!obj.is_object()) return false;
  // A scratch record with one field per JSON type. The values overwrite each other and are
  // dropped; only the success of each read counts.
  struct Fields {
    bool b = false;
    std::string s;
    int64_t n = 0;
    std::vector<std::string> list;
  } f;
  for (const char* key : {"enable"})
    if (!Apply(obj, key, f, &Fields::b)) return false;
  for (const char* key : {"listen", "certificate", "private-key", "congestion-controller"})
    if (!Apply(obj, key, f, &Fields::s)) return false;
  for (const char* key : {"max-idle-time", "authentication-timeout", "max-udp-relay-packet-size", "cwnd"})
    if (!Apply(obj, key, f, &Fields::n)) return false;
  for (const char* key : {"token", "alpn"})
    if (!Apply(obj, key, f, &Fields::list)) return false;
  // Maps user names to passwords. Any name is accepted, but each password must be a string, so
  // {"a":1} fails; a null or missing "users" passes.
  if (auto it = obj.find("users"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    for (const auto& [user, password] : it->items())
      if (!password.is_string()) return false;
  }
  return true;
}

// The body of PATCH /configs, every key optional.
struct ConfigSchema {
  // Kept at 64 bits so that a number too large for int still decodes; PortOr deals with it when
  // the ports are applied.
  std::optional<int64_t> port, socks_port, redir_port, tproxy_port, mixed_port;
  // Stays raw JSON because it is merged into the listener's current TUN settings later. A decoded
  // Tun could not tell which keys the client had sent.
  std::optional<J> tun;
  std::optional<std::string> ss_config, vmess_config;
  std::optional<bool> allow_lan;
  std::optional<std::vector<common::Prefix>> skip_auth_prefixes, lan_allowed_ips, lan_disallowed_ips;
  std::optional<std::string> bind_address;
  std::optional<tunnel::TunnelMode> mode;
  std::optional<logging::LogLevel> log_level;
  std::optional<bool> ipv6, sniffing, tcp_concurrent;
  std::optional<component::process::FindProcessMode> find_process_mode;
  std::optional<std::string> interface_name;
};

// Checks the whole body while touching only local state, so PatchConfigs can answer 400 with no
// setting changed. Keys that are not looked up here are ignored without an error.
std::optional<ConfigSchema> DecodeSchema(const J& body) {
  if (!body.is_object()) return std::nullopt;
  ConfigSchema s;
  std::string ignored;
  bool ok = Optional(body, "port", s.port) && Optional(body, "socks-port", s.socks_port) &&
            Optional(body, "redir-port", s.redir_port) && Optional(body, "tproxy-port", s.tproxy_port) &&
            Optional(body, "mixed-port", s.mixed_port) && Optional(body, "ss-config", s.ss_config) &&
            Optional(body, "vmess-config", s.vmess_config) && Optional(body, "allow-lan", s.allow_lan) &&
            Optional(body, "skip-auth-prefixes", s.skip_auth_prefixes) &&
            Optional(body, "lan-allowed-ips", s.lan_allowed_ips) &&
            Optional(body, "lan-disallowed-ips", s.lan_disallowed_ips) &&
            Optional(body, "bind-address", s.bind_address) && Optional(body, "ipv6", s.ipv6) &&
            Optional(body, "sniffing", s.sniffing) && Optional(body, "tcp-concurrent", s.tcp_concurrent) &&
            Optional(body, "interface-name", s.interface_name);
  if (!ok) return std::nullopt;
  // For these two keys only the type is checked, and the text is dropped. Each pass has its own
  // optional.
  for (const char* key : {"tcptun-config", "udptun-config"}) {
    std::optional<std::string> unused;
    if (!Optional(body, key, unused)) return std::nullopt;
  }
  if (auto it = body.find("tun"); it != body.end() && !it->is_null()) {
    // A trial merge into a throwaway Tun finds bad values now, before any listener is changed. The
    // object itself is then stored for the real merge.
    Tun probe;
    if (!MergeTun(*it, probe)) return std::nullopt;
    s.tun = *it;
  }
  if (auto it = body.find("tuic-server"); it != body.end() && !it->is_null()) {
    if (!CheckTuicServer(*it)) return std::nullopt;
  }
  // One buffer serves the three keys below that arrive as text and are then parsed into an enum.
  std::optional<std::string> text;
  if (!Optional(body, "mode", text)) return std::nullopt;
  if (text) {
    auto m = tunnel::ParseTunnelMode(*text);
    if (!m) return std::nullopt;
    s.mode = *m;
  }
  // Needed because Optional leaves its target alone when the key is missing. Without the reset,
  // {"mode":"global"} would hand "global" to ParseLevel as well.
  text.reset();
  if (!Optional(body, "log-level", text)) return std::nullopt;
  if (text) {
    s.log_level = logging::ParseLevel(*text);
    if (!s.log_level) return std::nullopt;
  }
  text.reset();
  if (!Optional(body, "find-process-mode", text)) return std::nullopt;
  if (text) {
    auto m = component::process::ParseFindProcessMode(*text);
    if (!m) return std::nullopt;
    s.find_process_mode = *m;
  }
  return s;
}

// Gives the port to pass on: the current one when the key was missing, otherwise the given number.
// A number outside int becomes -1; a bare cast would turn 4294975186 into 7890.
int PortOr(const std::optional<int64_t>& given, int current) {
  if (!given) return current;
  if (*given < std::numeric_limits<int>::min() || *given > std::numeric_limits<int>::max()) return -1;
  return static_cast<int>(*given);
}

// Works in two phases: decode everything, then apply. A bad value anywhere in the body therefore
// stops the request before the first setter runs.
Task<Response> PatchConfigs(Call& c) {
  auto body = DecodeJSONBody(c.req.body);
  if (!body) co_return ErrorReply(400, kErrBadRequest);
  auto schema = DecodeSchema(*body);
  if (!schema) co_return ErrorReply(400, kErrBadRequest);
  const ConfigSchema& s = *schema;
  listener::Manager& listeners = listener::DefaultManager();
  tunnel::Tunnel& tun = tunnel::Default();
  // The access, bind and dialer settings go in ahead of the ReCreate calls, so they are in place
  // by the time a listener is opened.
  if (s.allow_lan) listeners.SetAllowLan(*s.allow_lan);
  if (s.skip_auth_prefixes) listener::auth::SetSkipAuthPrefixes(*s.skip_auth_prefixes);
  if (s.lan_allowed_ips) listener::auth::SetAllowedIPs(*s.lan_allowed_ips);
  if (s.lan_disallowed_ips) listener::auth::SetDisAllowedIPs(*s.lan_disallowed_ips);
  if (s.bind_address) listeners.SetBindAddress(*s.bind_address);
  if (s.sniffing) co_await tun.SetSniffing(*s.sniffing);
  if (s.tcp_concurrent) component::dialer::TCPConcurrent.Store(*s.tcp_concurrent);
  if (s.interface_name) component::dialer::DefaultInterface.Store(*s.interface_name);

  // Ports the client left out are passed back with their current numbers. A listener asked for the
  // port it already has keeps running with its clients, which is why all five calls can be made on
  // every request.
  const listener::Ports ports = listeners.GetPorts();
  co_await listeners.ReCreateHTTP(PortOr(s.port, ports.Port), tun);
  co_await listeners.ReCreateSocks(PortOr(s.socks_port, ports.SocksPort), tun);
  co_await listeners.ReCreateRedir(PortOr(s.redir_port, ports.RedirPort), tun);
  co_await listeners.ReCreateTProxy(PortOr(s.tproxy_port, ports.TProxyPort), tun);
  co_await listeners.ReCreateMixed(PortOr(s.mixed_port, ports.MixedPort), tun);

  // Starts from the current TUN settings. Without a "tun" key they are passed on unchanged, Enable
  // included; with one, only the keys given change, apart from "enable".
  Tun tun_conf = listeners.GetTunConf();
  // The result can be dropped because DecodeSchema has already merged this same object
  // successfully.
  if (s.tun) (void)MergeTun(*s.tun, tun_conf);
  co_await listeners.ReCreateTun(std::move(tun_conf), tun);
  // These two take a whole configuration string instead of a port, and are left alone when their
  // key is missing.
  if (s.ss_config) co_await listeners.ReCreateShadowSocks(*s.ss_config, tun);
  if (s.vmess_config) co_await listeners.ReCreateVmess(*s.vmess_config, tun);

  if (s.mode) tun.SetMode(*s.mode);
  if (s.find_process_mode) tun.SetFindProcessMode(*s.find_process_mode);
  if (s.log_level) logging::SetLevel(*s.log_level);
  // The stored flag has the opposite sense of the key: "ipv6":true stores false in DisableIPv6.
  if (s.ipv6) component::resolver::DisableIPv6.store(!*s.ipv6);
  Response res;
  res.status = 204;
  co_return res;
}

Task<Response> UpdateGeoDatabases(Call&) {
  auto r = co_await updater::UpdateGeoDatabases();
  if (!r) {
    logging::Errorln("[GEO] update GEO databases failed: {}", r.error().Text());
    co_return ErrorReply(500, r.error().Text());
  }
  Response res;
  res.status = 204;
  co_return res;
}

Task<Response> UpdateUI(Call&) {
  auto ui = updater::DefaultUIUpdater();
  auto r = co_await ui->DownloadUI();
  if (!r) {
    logging::Warnln("{}", r.error().Text());
    co_return ErrorReply(500, r.error().Text());
  }
  co_return JSONReply(200, J{{"status", "ok"}});
}

// {"status":"ok"}, sent in full before the restart starts.
Response OkThenRestart(std::string path) {
  // JSONReply supplies the status, headers and body; the stream set below then sends that same
  // body itself, so that it knows when the write is over.
  Response res = JSONReply(200, J{{"status", "ok"}});
  // The closure owns copies of the body and the path, because it runs after this function has
  // returned and its locals are gone.
  res.stream = [body = res.body, path = std::move(path)](component::http::BodyWriter& w) -> Task<void> {
    (void)co_await w.Write(body, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // Reached whatever became of the write, so a client that hung up, or took longer than five
    // seconds, does not prevent the restart. It is spawned, not awaited, so the stream can finish.
    common::Spawn(restartExecutable(path));
  };
  return res;
}

Task<Response> UpgradeCore(Call& c) {
  logging::Infoln("start update");
  // Looked up before the updater runs, so a failure here ends the request with nothing updated.
  // The same path is used for the restart afterwards.
  auto path = ExecutablePath();
  if (!path) co_return ErrorReply(500, fmt::format("getting path: {}", path.error().Text()));
  std::string channel = c.Query("channel");
  // Only the exact text "true" forces; "1" or a missing parameter does not.
  const bool force = c.Query("force") == "true";
  // A separate copy, since Update is given ownership of its argument while *path is still needed
  // for the restart.
  std::string exe = *path;
  auto r = co_await updater::DefaultCoreUpdater().Update(std::move(exe), std::move(channel), force);
  if (!r) {
    logging::Warnln("{}", r.error().Text());
    co_return ErrorReply(500, r.error().Text());
  }
  co_return OkThenRestart(std::move(*path));
}

Task<Response> Restart(Call&) {
  // Without a path to start again, the request ends in a 500 and the process keeps running.
  auto path = ExecutablePath();
  if (!path) co_return ErrorReply(500, fmt::format("getting path: {}", path.error().Text()));
  co_return OkThenRestart(std::move(*path));
}

}  // namespace

// Connects the handlers above to their methods and paths. Both geo paths lead to one handler, so a
// change to it shows on both.
void AddConfigRoutes(Router& r) {
  r.Add("PATCH", "/configs", PatchConfigs);
  r.Add("POST", "/configs/geo", UpdateGeoDatabases);
  r.Add("POST", "/upgrade/geo", UpdateGeoDatabases);
  r.Add("POST", "/upgrade/ui", UpdateUI);
  r.Add("POST", "/upgrade", UpgradeCore);
  r.Add("POST", "/restart", Restart);
}

}  // namespace hub::route
