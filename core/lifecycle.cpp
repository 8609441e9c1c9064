// The control actions that bring the engine up and down: setting up and patching the configuration,
// opening and closing the local listeners, and stopping the engine.
#include <malloc.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/outboundgroup/proxy_group.h"
#include "common/netip.h"
#include "component/dialer/settings.h"
#include "component/process/process.h"
#include "component/resolver/resolver.h"
#include "config/config.h"
#include "config/raw_config.h"
#include "constant/path.h"
#include "constant/probe_url.h"
#include "constant/tun.h"
#include "core/link.h"
#include "core/state.h"
#include "hub/executor/executor.h"
#include "hub/hub.h"
#include "hub/route/route.h"
#include "listener/auth/client_filter.h"
#include "listener/manager.h"
#include "log/log.h"
#include "tunnel/mode.h"
#include "tunnel/tunnel.h"

namespace core {

namespace {

using common::net::Task;
using Json = nlohmann::json;

Link& L() { return Link::Get(); }

// The configuration last set up; changed only under the run lock.
std::shared_ptr<config::Config>& Current() {
  // The pointer is empty until a configuration has been applied, so users check it. Copies of it
  // share one Config object: a change made through a copy is seen by the next caller.
  static auto* cfg = new std::shared_ptr<config::Config>();
  return *cfg;
}

// The argument 0 asks glibc to keep no extra free space at the top of the heap.
void CollectMemory() { ::malloc_trim(0); }

struct SetupParams {
  std::map<std::string, std::string> selected;
  // Evaluated each time a SetupParams is made. applyConfig stores this value back as the default,
  // so a request without test-url keeps the address in force.
  std::string test_url = constant::DefaultProbeURL();
};

// Reads the first JSON value of `text` over the defaults in `p`; what follows it is not examined.
common::Result<void> DecodeSetup(const std::string& text, SetupParams& p) {
  Json j;
  try {
    std::istringstream in(text);
    in >> j;
  } catch (const Json::exception& e) {
    return common::Fail(e.what());
  }
  // A JSON null is accepted as an empty request and leaves the defaults in place, and so does a
  // null member below.
  if (j.is_null()) return {};
  if (!j.is_object())
    return common::Fail("cannot unmarshal " + std::string(j.type_name()) + " into SetupParams");
  // The members are written straight into p, so a failure at test-url can leave selected already
  // filled. The caller must not use p after an error.
  try {
    if (auto it = j.find("selected-map"); it != j.end() && !it->is_null()) {
      p.selected = it->get<std::map<std::string, std::string>>();
    }
    if (auto it = j.find("test-url"); it != j.end() && !it->is_null()) p.test_url = it->get<std::string>();
  } catch (const Json::exception& e) {
    return common::Fail(e.what());
  }
  return {};
}

struct TunSchema {
  // The only member that is not optional. A tun object without enable switches TUN off: {"stack":
  // "mixed"} sets the stack and also stores enable as false.
  bool enable = false;
  std::optional<std::string> device;
  std::optional<constant::TUNStack> stack;
  std::optional<std::vector<std::string>> dns_hijack;
  std::optional<bool> auto_route;
  std::optional<std::vector<common::Prefix>> route_address;
};

// An empty optional means that the request leaves the setting alone. False, 0 and empty text are
// values like others and are applied.
struct UpdateParams {
  std::optional<TunSchema> tun;
  std::optional<bool> allow_lan;
  std::optional<int64_t> mixed_port;
  std::optional<component::process::FindProcessMode> find_process_mode;
  std::optional<tunnel::TunnelMode> mode;
  std::optional<logging::LogLevel> log_level;
  std::optional<bool> ipv6;
  std::optional<bool> sniffing;
  std::optional<bool> tcp_concurrent;
  std::optional<std::string> external_controller;
  std::optional<std::string> interface_name;
  std::optional<bool> unified_delay;
};

// Leaves out untouched when the key is missing or null. A value of the wrong type throws, which
// DecodeUpdate turns into its error result.
template <typename T>
void Member(const Json& j, const char* key, std::optional<T>& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

// The ordinary JSON reader: the whole text is one object; every error leaves nothing decoded.
common::Result<UpdateParams> DecodeUpdate(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return common::Fail("invalid character in update parameters");
  if (j.is_null()) return UpdateParams{};
  if (!j.is_object())
    return common::Fail("cannot unmarshal " + std::string(j.type_name()) + " into UpdateParams");
  UpdateParams p;
  try {
    Member(j, "allow-lan", p.allow_lan);
    Member(j, "mixed-port", p.mixed_port);
    // The port is read as a 64-bit number so that the range check sees the real value. In 16 bits
    // 70000 would wrap to 4464 and pass. 0 is accepted.
    if (p.mixed_port && (*p.mixed_port < 0 || *p.mixed_port > 65535)) {
      return common::Fail("invalid mixed-port " + std::to_string(*p.mixed_port));
    }
    Member(j, "ipv6", p.ipv6);
    Member(j, "sniffing", p.sniffing);
    Member(j, "tcp-concurrent", p.tcp_concurrent);
    Member(j, "external-controller", p.external_controller);
    Member(j, "interface-name", p.interface_name);
    Member(j, "unified-delay", p.unified_delay);
    std::optional<std::string> text_value;
    Member(j, "find-process-mode", text_value);
    if (text_value) {
      auto m = component::process::ParseFindProcessMode(*text_value);
      if (!m) return common::Fail(m.error());
      p.find_process_mode = *m;
    }
    // Member does not clear its output for an absent key. Without this reset, the text of
    // find-process-mode would be parsed as the tunnel mode whenever mode is missing.
    text_value.reset();
    Member(j, "mode", text_value);
    if (text_value) {
      auto m = tunnel::ParseTunnelMode(*text_value);
      if (!m) return common::Fail(m.error());
      p.mode = *m;
    }
    text_value.reset();
    Member(j, "log-level", text_value);
    if (text_value) {
      auto level = logging::ParseLevel(*text_value);
      if (!level) return common::Fail(std::string(logging::ErrInvalidLogLevel));
      p.log_level = *level;
    }
    if (auto it = j.find("tun"); it != j.end() && !it->is_null()) {
      if (!it->is_object())
        return common::Fail("cannot unmarshal " + std::string(it->type_name()) + " into tun");
      TunSchema t;
      std::optional<bool> enable;
      Member(*it, "enable", enable);
      t.enable = enable.value_or(false);
      Member(*it, "device", t.device);
      Member(*it, "dns-hijack", t.dns_hijack);
      Member(*it, "auto-route", t.auto_route);
      std::optional<std::string> stack;
      Member(*it, "stack", stack);
      if (stack) {
        constant::TUNStack s{};
        if (auto r = constant::UnmarshalText(s, *stack); !r) return common::Fail(r.error());
        t.stack = s;
      }
      std::optional<std::vector<std::string>> routes;
      Member(*it, "route-address", routes);
      if (routes) {
        // The routes are gathered aside, and one bad prefix fails the whole update. An empty list
        // is still a value and later replaces the stored routes, whereas an absent list keeps
        // them.
        std::vector<common::Prefix> prefixes;
        for (const auto& r : *routes) {
          auto prefix = common::Prefix::Parse(r);
          if (!prefix) return common::Fail("invalid route-address " + r);
          prefixes.push_back(*prefix);
        }
        t.route_address = std::move(prefixes);
      }
      p.tun = std::move(t);
    }
  } catch (const Json::exception& e) {
    return common::Fail(e.what());
  }
  return p;
}

// Selections of the control program, forced without checking the group has such a member.
void patchSelectGroup(const std::map<std::string, std::string>& selected) {
  // With nothing selected, the proxy table is not built at all. Otherwise names without a proxy,
  // and proxies that are not selectable, are passed over silently.
  if (selected.empty()) return;
  for (const auto& [name, proxy] : tunnel::Default().ProxiesWithProviders()) {
    if (!proxy) continue;
    auto it = selected.find(name);
    if (it == selected.end()) continue;
    if (auto* group = adapter::outboundgroup::AsSelectAble(proxy->Adapter().get()); group) {
      group->ForceSet(it->second);
    }
  }
}

// Re-creates the inbound listeners from the current configuration; the caller holds the run lock.
Task<void> updateListeners() {
  // This copy keeps the configuration alive across the awaits below.
  auto cfg = Current();
  // Until startListener has set the flag, a setup or update only changes the stored configuration.
  // The listeners are then opened from it when they are started.
  if (!TheState().listenersStarted.load() || !cfg) co_return;
  tunnel::Tunnel& tun = tunnel::Default();
  listener::Manager& m = listener::DefaultManager();
  co_await m.PatchInboundListeners(cfg->Listeners, tun, true);
  const config::General& g = cfg->General;
  // The LAN switch, bind address and client filters are set before the ReCreate calls, so
  // listeners opened below start under the new rules and not the previous ones.
  m.SetAllowLan(g.AllowLan);
  m.SetBindAddress(g.BindAddress);
  listener::auth::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
  listener::auth::SetAllowedIPs(g.LanAllowedIPs);
  listener::auth::SetDisAllowedIPs(g.LanDisAllowedIPs);
  co_await m.ReCreateHTTP(static_cast<int>(g.Port), tun);
  co_await m.ReCreateSocks(static_cast<int>(g.SocksPort), tun);
  co_await m.ReCreateRedir(static_cast<int>(g.RedirPort), tun);
  co_await m.ReCreateTProxy(static_cast<int>(g.TProxyPort), tun);
  co_await m.ReCreateMixed(static_cast<int>(g.MixedPort), tun);
  co_await m.ReCreateShadowSocks(g.ShadowSocksConfig, tun);
  co_await m.ReCreateVmess(g.VmessConfig, tun);
  // The TUIC server has no listener in this build.
  co_await m.ReCreateTun(g.Tun, tun);
}

Task<common::Result<void>> applyConfig(SetupParams params) {
  CollectMemory();
  RunLock lock = co_await RunLock::Take();
  // Comes before parsing and applying, so whatever reads the default address during those steps
  // gets the new one.
  constant::SetDefaultProbeURL(params.test_url);
  common::Result<void> failure;
  auto parsed = hub::executor::ParseWithPath(constant::Path().Resolve("config.yaml"));
  if (parsed) {
    Current() = std::move(*parsed);
  } else {
    // A failed parse does not end the setup. The error is kept for the caller, and the engine
    // still comes up on the built-in configuration. Should that fail too, the previous
    // configuration, if there is one, is applied again.
    failure = common::Fail(parsed.error());
    auto raw = config::DefaultRawConfig();
    auto defaults = config::ParseRawConfig(raw);
    if (defaults) {
      Current() = std::move(*defaults);
    } else {
      logging::Errorln("parse the built-in configuration: {}", defaults.error().Text());
    }
  }
  if (auto cfg = Current(); cfg) co_await hub::ApplyConfig(cfg);
  // The selections come after the configuration is applied, because they are forced on the groups
  // then in the tunnel's table. The listeners follow last, so they are re-created with those
  // choices in place.
  patchSelectGroup(params.selected);
  co_await updateListeners();
  co_return failure;
}

Task<void> SetupConfig(Action a) {
  // Undecodable parameters still lead to a setup, with defaults. For {"test-url": 5} config.yaml
  // is applied without selections and with the present probe address, and the reply is the
  // decoding error. The outcome of that setup is not reported.
  SetupParams params;
  if (auto decoded = DecodeSetup(a.data.get<std::string>(), params); !decoded) {
    const std::string error = decoded.error().Text();
    logging::Errorln("unmarshalRawConfig error {}", error);
    // A named object: GCC 12 destroys a braced temporary inside a co_await expression twice.
    SetupParams defaults;
    (void)co_await applyConfig(std::move(defaults));
    L().Reply(a, error);
    co_return;
  }
  auto r = co_await applyConfig(std::move(params));
  L().Reply(a, r ? "" : r.error().Text());
}

Task<void> updateConfig(UpdateParams p) {
  RunLock lock = co_await RunLock::Take();
  auto cfg = Current();
  // Before the first setup there is nothing to update. The request is dropped, and the caller
  // still replies with empty text.
  if (!cfg) co_return;
  // A reference into the shared configuration, so edits last beyond this call. Settings read
  // elsewhere at run time are stored twice, here and in the component that uses them; leaving out
  // either makes the two disagree.
  config::General& g = cfg->General;
  tunnel::Tunnel& tun = tunnel::Default();
  // The LAN switch and the port are only stored here. They reach the listeners through
  // updateListeners at the end.
  if (p.allow_lan) g.AllowLan = *p.allow_lan;
  if (p.mixed_port) g.MixedPort = *p.mixed_port;
  if (p.sniffing) {
    g.Sniffing = *p.sniffing;
    co_await tun.SetSniffing(*p.sniffing);
  }
  if (p.find_process_mode) {
    g.FindProcessMode = *p.find_process_mode;
    tun.SetFindProcessMode(*p.find_process_mode);
  }
  if (p.tcp_concurrent) {
    g.TCPConcurrent = *p.tcp_concurrent;
    component::dialer::TCPConcurrent.Store(*p.tcp_concurrent);
  }
  if (p.interface_name) {
    g.Interface = *p.interface_name;
    component::dialer::DefaultInterface.Store(*p.interface_name);
  }
  if (p.unified_delay) {
    g.UnifiedDelay = *p.unified_delay;
    adapter::UnifiedDelay.store(*p.unified_delay);
  }
  if (p.mode) {
    g.Mode = *p.mode;
    tun.SetMode(*p.mode);
  }
  if (p.log_level) {
    g.LogLevel = *p.log_level;
    logging::SetLevel(*p.log_level);
  }
  if (p.ipv6) {
    g.IPv6 = *p.ipv6;
    // The stored flag is the inverse: ipv6 true turns DisableIPv6 off.
    component::resolver::DisableIPv6.store(!*p.ipv6);
  }
  if (p.external_controller) {
    cfg->Controller.ExternalController = *p.external_controller;
    hub::route::Config rc;
    rc.Addr = *p.external_controller;
    // The request carries no secret, so the one from the current configuration is passed along.
    // Without it the re-created server would lose its secret.
    rc.Secret = cfg->Controller.Secret;
    hub::route::ReCreateServer(std::move(rc));
  }
  if (p.tun) {
    auto& t = g.Tun;
    // Overwritten whenever a tun object is present, while the members below change only if the
    // request names them.
    t.Enable = p.tun->enable;
    if (p.tun->auto_route) t.AutoRoute = *p.tun->auto_route;
    if (p.tun->device) t.Device = *p.tun->device;
    if (p.tun->route_address) t.RouteAddress = *p.tun->route_address;
    if (p.tun->dns_hijack) t.DNSHijack = *p.tun->dns_hijack;
    if (p.tun->stack) t.Stack = *p.tun->stack;
  }
  co_await updateListeners();
}

Task<void> UpdateConfig(Action a) {
  // Decoding finishes before the lock is taken or a setting is touched, so a request with one bad
  // member changes nothing.
  auto p = DecodeUpdate(a.data.get<std::string>());
  if (!p) {
    L().Reply(a, p.error().Text());
    co_return;
  }
  co_await updateConfig(std::move(*p));
  L().Reply(a, "");
}

Task<void> StartListener(Action a) {
  {
    RunLock lock = co_await RunLock::Take();
    // Must be set before updateListeners, which returns at once while the flag is false. The inner
    // block ends the lock before the reply is sent.
    TheState().listenersStarted = true;
    co_await updateListeners();
    component::resolver::ResetConnection();
  }
  L().Reply(a, true);
}

Task<void> StopListener(Action a) {
  {
    RunLock lock = co_await RunLock::Take();
    // Clearing the flag keeps a later setup or update from opening the listeners again. The
    // configuration is kept, so startListener can reopen them from it.
    TheState().listenersStarted = false;
    co_await listener::DefaultManager().StopListener();
    component::resolver::ResetConnection();
  }
  L().Reply(a, true);
}

Task<void> Shutdown(Action a) {
  // The listeners are closed before the executor shuts down, so no new inbound connections arrive
  // while the engine is being taken apart.
  co_await listener::DefaultManager().StopListener();
  co_await hub::executor::Shutdown();
  CollectMemory();
  TheState().initialised = false;
  L().Reply(a, true);
}

}  // namespace

// Called from RegisterActions, which adds these handlers to the same link as its own.
void RegisterLifecycleActions() {
  Link& l = L();
  l.Handle("setupConfig", SetupConfig);
  l.Handle("updateConfig", UpdateConfig);
  l.Handle("startListener", StartListener);
  l.Handle("stopListener", StopListener);
  l.Handle("shutdown", Shutdown);
}

}  // namespace core
