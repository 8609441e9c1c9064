// The control actions this build has: liveness, home directory, memory, files, log forwarding,
// traffic, connections, proxies and group choices, delay tests and the country of an address.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "adapter/outboundgroup/proxy_group.h"
#include "common/convert/base64.h"
#include "common/json_dump.h"
#include "common/netip.h"
#include "common/runtime.h"
#include "common/utils/ranges.h"
#include "component/mmdb/mmdb.h"
#include "component/resolver/resolver.h"
#include "config/config.h"
#include "config/raw_config.h"
#include "constant/path.h"
#include "constant/probe_url.h"
#include "core/link.h"
#include "core/state.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace core {

namespace {

using common::net::Task;

Link& L() { return Link::Get(); }

tunnel::statistic::Manager& Traffic() { return tunnel::statistic::DefaultManager(); }

// The pair holds up first and down second, while the text lists down first. {5, 7} gives down 7
// and up 5, in that order, because ordered_json keeps insertion order.
std::string TrafficText(std::pair<int64_t, int64_t> up_down) {
  nlohmann::ordered_json j;
  j["down"] = up_down.second;
  j["up"] = up_down.first;
  return common::DumpJSON(j);
}

// Returns to the system what the allocator holds but the engine no longer uses.
void CollectMemory() { ::malloc_trim(0); }

Task<void> InitZarth(Action a) {
  State& s = TheState();
  RunLock lock = co_await RunLock::Take();
  // With exceptions turned off, malformed text yields a discarded value. That value is not an
  // object, so it ends in the same false reply as a wrong type.
  auto params = nlohmann::json::parse(a.data.get<std::string>(), nullptr, false);
  auto home = params.is_object() ? params.find("home-dir") : params.end();
  // Both members may be absent, but a present one must have the right type. {"version": "1"} is
  // refused because the version is a string. The version is only checked here, not stored.
  const bool ok = params.is_object() && (home == params.end() || home->is_string()) &&
                  (!params.contains("version") || params["version"].is_number_integer());
  if (!ok) {
    L().Reply(a, false);
    co_return;
  }
  // An absent home-dir is passed on as an empty string. The initialised flag is set only after
  // this call, so getIsInit does not report true before the home directory is in place.
  constant::Path().SetHomeDir(home == params.end() ? std::string() : home->get<std::string>());
  s.initialised = true;
  L().Reply(a, true);
}

Task<void> GetIsInit(Action a) {
  L().Reply(a, TheState().initialised.load());
  co_return;
}

Task<void> GetMemory(Action a) {
  L().Reply(a, std::to_string(tunnel::statistic::DefaultManager().Memory()));
  co_return;
}

Task<void> ForceGc(Action a) {
  logging::Infoln("[APP] request force GC");
  CollectMemory();
  L().Reply(a, true);
  co_return;
}

// The reply is sent and flushed before the abort, because abort ends the process without unwinding
// the stack or running destructors, and a reply still queued would be lost.
Task<void> Crash(Action a) {
  L().Reply(a, true);
  co_await L().Flush(std::chrono::seconds(1));
  std::fputs("handle invoke crash\n", stderr);
  std::fflush(stderr);
  std::abort();
  co_return;
}

// The path is resolved once (against the home directory, cleaned), and that one path is checked and
// removed; a symbolic link at its end is removed itself, not followed.
Task<void> DeleteFile(Action a) {
  const std::string given = a.data.get<std::string>();
  if (given.empty()) {  // names nothing, as a missing path; never the home directory
    L().Reply(a, "");
    co_return;
  }
  const std::string path = constant::CleanPath(constant::Path().Resolve(given));
  if (!constant::Path().IsSafePath(path)) {
    L().Reply(a, constant::Path().ErrNotSafePath(path).Text());
    co_return;
  }
  std::error_code ec;
  // symlink_status describes the link and not its target. A link to a directory therefore has the
  // type symlink and goes to the plain remove below, which leaves the directory's contents alone.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec) {
    // A file that is already gone counts as success and gets the empty reply, whether the absence
    // shows up as an error code here or as the type not_found below.
    L().Reply(a, ec == std::errc::no_such_file_or_directory ? "" : ec.message());
    co_return;
  }
  if (st.type() == std::filesystem::file_type::not_found) {
    L().Reply(a, "");
    co_return;
  }
  // A directory needs remove_all, since remove only takes an empty one.
  if (st.type() == std::filesystem::file_type::directory) {
    std::filesystem::remove_all(path, ec);
  } else {
    std::filesystem::remove(path, ec);
  }
  L().Reply(a, ec ? ec.message() : "");
}

Task<void> StartLogAction(Action a) {
  StartLog();
  L().Reply(a, true);
  co_return;
}

Task<void> StopLogAction(Action a) {
  StopLog();
  L().Reply(a, true);
  co_return;
}

Task<void> GetTraffic(Action a) {
  L().Reply(a, TrafficText(a.data.get<bool>() ? Traffic().ProxyNow() : Traffic().Now()));
  co_return;
}

Task<void> GetTotalTraffic(Action a) {
  L().Reply(a, TrafficText(a.data.get<bool>() ? Traffic().ProxyTotal() : Traffic().Total()));
  co_return;
}

Task<void> ResetTraffic(Action a) {
  Traffic().ResetStatistic();
  L().Reply(a, true);
  co_return;
}

Task<void> GetConnections(Action a) {
  // The lock is held until the coroutine ends, so the snapshot is not taken in the middle of
  // another action that holds it, such as applying a configuration.
  RunLock lock = co_await RunLock::Take();
  L().Reply(a, common::DumpJSON(Traffic().Snapshot().ToJSON()));
}

Task<void> CloseConnection(Action a) {
  RunLock lock = co_await RunLock::Take();
  auto t = Traffic().Get(a.data.get<std::string>());
  if (t) (void)t->Close();
  // The reply tells whether a connection with this identifier was found. It stays true when
  // closing it failed.
  L().Reply(a, t != nullptr);
}

Task<void> CloseConnections(Action a) {
  RunLock lock = co_await RunLock::Take();
  // Every connection is closed; one that fails to close does not keep the others open.
  Traffic().Range([](const tunnel::statistic::TrackerPtr& t) {
    (void)t->Close();
    return true;
  });
  L().Reply(a, true);
}

Task<void> ResetConnections(Action a) {
  RunLock lock = co_await RunLock::Take();
  component::resolver::ResetConnection();
  L().Reply(a, true);
}

// The configuration bytes of a base64 action text, or the base64 error.
common::Result<std::string> ConfigBytes(const Action& a) {
  auto bytes =
      common::convert::DecodeBase64As(a.data.get<std::string>(), common::convert::Base64Alphabet::Std);
  if (!bytes) return common::Fail("illegal base64 data");
  return std::move(*bytes);
}

// Text that is not base64 is answered with -1 as the last argument. Text that decodes but is no
// valid configuration gets an ordinary reply carrying the parser's error, and an empty reply means
// that it parsed.
Task<void> ValidateConfigBytes(Action a) {
  auto bytes = ConfigBytes(a);
  if (!bytes) {
    L().Reply(a, bytes.error().Text(), -1);
    co_return;
  }
  auto raw = config::UnmarshalRawConfig(*bytes);
  L().Reply(a, raw ? "" : raw.error().Text());
}

// Unlike validateConfigBytes, both kinds of failure carry -1, because an ordinary reply here holds
// the configuration itself and an error text must be distinguishable from it.
Task<void> GetConfigBytes(Action a) {
  auto bytes = ConfigBytes(a);
  if (!bytes) {
    L().Reply(a, bytes.error().Text(), -1);
    co_return;
  }
  auto raw = config::UnmarshalRawConfig(*bytes);
  if (!raw) {
    L().Reply(a, raw.error().Text(), -1);
    co_return;
  }
  L().Reply(a, config::ToJson(*raw));
}

Task<void> GetProxies(Action a) {
  RunLock lock = co_await RunLock::Take();
  const tunnel::ProxyTable proxies = tunnel::Default().ProxiesWithProviders();
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  for (const auto& [name, proxy] : proxies) {  // a std::map: byte order
    if (!proxy) continue;
    auto text = proxy->MarshalJSON();
    // A proxy whose JSON cannot be produced or parsed is entered as null, so its name stays in the
    // table and the other proxies are still reported.
    auto doc = text ? nlohmann::ordered_json::parse(*text, nullptr, false) : nlohmann::ordered_json();
    table[name] = doc.is_discarded() ? nlohmann::ordered_json() : doc;
  }
  // Names that are missing from the table or have a null entry count as no group, so the list
  // built below refers only to entries that exist in the table.
  auto is_group = [&](const std::string& name) {
    auto it = proxies.find(name);
    if (it == proxies.end() || !it->second) return false;
    switch (it->second->Type()) {
      case constant::AdapterType::Relay:
      case constant::AdapterType::Selector:
      case constant::AdapterType::Fallback:
      case constant::AdapterType::URLTest:
      case constant::AdapterType::LoadBalance:
        return true;
      default:
        return false;
    }
  };
  const auto names = config::GetProxyNameList();
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  // The table is sorted by name, but this list keeps the order of the configured names. GLOBAL is
  // put in front only when the configuration does not list it. With groups b and a configured in
  // that order the result is GLOBAL, b, a. If the names cannot be read, GLOBAL alone can appear.
  const bool listed_global = names && std::ranges::find(*names, "GLOBAL") != names->end();
  if (!listed_global && proxies.contains("GLOBAL")) all.push_back("GLOBAL");
  if (names) {
    for (const auto& name : *names) {
      if (is_group(name)) all.push_back(name);
    }
  }
  nlohmann::ordered_json data;
  data["proxies"] = std::move(table);
  data["all"] = std::move(all);
  L().Reply(a, std::move(data));
}

// The lock is taken by the dispatching task and released by the worker once it has replied.
Task<void> ChangeProxyJob(Action a) {
  // The destructor gives the lock back on each early co_return as well as at the end. It must stay
  // ahead of the first return, or a refused request would leave the lock held.
  struct Release {
    ~Release() { TheState().runLock.Release(); }
  } release;
  auto params = nlohmann::json::parse(a.data.get<std::string>(), nullptr, false);
  if (!params.is_object()) {
    L().Reply(a, "invalid character in change proxy parameters");
    co_return;
  }
  std::string group, member;
  try {
    // A missing key leaves its string empty. An empty group name is looked up like another name,
    // while an empty member name has its own meaning below.
    if (params.contains("group-name")) group = params["group-name"].get<std::string>();
    if (params.contains("proxy-name")) member = params["proxy-name"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    L().Reply(a, std::string(e.what()));
    co_return;
  }
  // The table is a local of the coroutine, so its entries are still held while Set is awaited
  // through the raw pointer taken from one of them.
  const auto proxies = tunnel::Default().ProxiesWithProviders();
  auto it = proxies.find(group);
  if (it == proxies.end() || !it->second) {
    L().Reply(a, "Not found group");
    co_return;
  }
  auto* selectable = adapter::outboundgroup::AsSelectAble(it->second->Adapter().get());
  if (selectable == nullptr) {
    L().Reply(a, "Group is not selectable");
    co_return;
  }
  // An empty member name bypasses Set and its error result: the empty choice is forced on the
  // group and the reply is empty, as for success.
  if (member.empty()) {
    selectable->ForceSet("");
    L().Reply(a, "");
    co_return;
  }
  auto set = co_await selectable->Set(member);
  L().Reply(a, set ? "" : set.error().Text());
}

// The lock is acquired before the job is spawned, so an action that asks for it afterwards waits
// until this change is done. The handler itself returns without waiting for the job, which owns
// the release.
Task<void> ChangeProxy(Action a) {
  (void)co_await TheState().runLock.Acquire();
  common::Spawn(ChangeProxyJob(std::move(a)));
}

Task<void> TestDelayJob(Action a) {
  // The slot limits how many tests run at once. It is acquired inside the spawned job, so a test
  // waiting for its turn does not hold up the handler.
  State& s = TheState();
  (void)co_await s.delayTests.Acquire();
  struct Slot {
    ~Slot() { TheState().delayTests.Release(); }
  } slot;
  auto params = nlohmann::json::parse(a.data.get<std::string>(), nullptr, false);
  if (!params.is_object()) {
    // Unreadable parameters get an empty reply. A readable request for an unknown proxy gets the
    // JSON object below, with an empty url and the value -1.
    L().Reply(a, "");
    co_return;
  }
  std::string name, url;
  int64_t timeout = 0;
  try {
    if (params.contains("proxy-name")) name = params["proxy-name"].get<std::string>();
    if (params.contains("test-url")) url = params["test-url"].get<std::string>();
    if (params.contains("timeout")) timeout = params["timeout"].get<int64_t>();
  } catch (const nlohmann::json::exception&) {
    L().Reply(a, "");
    co_return;
  }
  nlohmann::ordered_json delay;
  delay["url"] = "";
  delay["name"] = name;
  // The value stays -1 when the proxy is unknown, the test fails or the measured delay is 0, so a
  // reader can take -1 as no result.
  delay["value"] = -1;
  const auto proxies = tunnel::Default().ProxiesWithProviders();
  if (auto it = proxies.find(name); it != proxies.end() && it->second) {
    if (url.empty()) url = constant::DefaultProbeURL();
    delay["url"] = url;
    // A missing timeout is 0 and a negative one is raised to 0, so -5 becomes 0 ms and the context
    // is due at once. Callers have to send a positive number of milliseconds.
    auto [ctx, cancel] = common::Context::WithTimeout(
        common::Context::Background(), std::chrono::milliseconds(std::max<int64_t>(timeout, 0)));
    // Named: GCC 12 destroys a braced temporary inside a co_await expression twice.
    common::utils::IntRanges<uint16_t> any_status;
    auto r = co_await it->second->URLTest(ctx, url, any_status);
    cancel();
    if (r && *r != 0) delay["value"] = static_cast<int32_t>(*r);
  }
  L().Reply(a, common::DumpJSON(delay));
}

Task<void> AsyncTestDelay(Action a) {
  common::Spawn(TestDelayJob(std::move(a)));
  co_return;
}

Task<void> CountryCodeJob(Action a) {
  RunLock lock = co_await RunLock::Take();
  // The code stays empty when the address does not parse, when the database has no entry for it,
  // or when the database cannot be opened. Only the last case is also logged.
  std::string code;
  if (auto db = component::mmdb::IPInstance(); db) {
    if (auto ip = common::IP::Parse(a.data.get<std::string>()); ip) {
      const std::string_view bytes = ip->Unmap().Bytes();
      auto codes = (*db)->LookupCode(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      if (!codes.empty()) code = codes.front();
    }
  } else {
    logging::Errorln("can't open the country database: {}", db.error().Text());
  }
  L().Reply(a, code);
}

// The lookup waits for the run lock, so it is spawned to let the handler return at once.
Task<void> GetCountryCode(Action a) {
  common::Spawn(CountryCodeJob(std::move(a)));
  co_return;
}

}  // namespace

// The state is created on first use and not deleted, so spawned tasks and the destructors that
// release its locks can still reach it while the process is exiting.
State& TheState() {
  static State* s = new State();
  return *s;
}

// The strings are what requests are matched by, and they need not equal the function names:
// resetConnectionsMethod runs ResetConnections. Renaming a function is harmless, but changing a
// string breaks the control program.
void RegisterActions() {
  Link& l = L();
  l.Handle("initZarth", InitZarth);
  l.Handle("getIsInit", GetIsInit);
  l.Handle("getMemory", GetMemory);
  l.Handle("forceGc", ForceGc);
  l.Handle("crash", Crash);
  l.Handle("deleteFile", DeleteFile);
  l.Handle("startLog", StartLogAction);
  l.Handle("stopLog", StopLogAction);
  l.Handle("getTraffic", GetTraffic);
  l.Handle("getTotalTraffic", GetTotalTraffic);
  l.Handle("resetTraffic", ResetTraffic);
  l.Handle("getConnections", GetConnections);
  l.Handle("closeConnection", CloseConnection);
  l.Handle("closeConnections", CloseConnections);
  l.Handle("resetConnectionsMethod", ResetConnections);
  l.Handle("asyncTestDelay", AsyncTestDelay);
  l.Handle("getProxies", GetProxies);
  l.Handle("validateConfigBytes", ValidateConfigBytes);
  l.Handle("getConfigBytes", GetConfigBytes);
  l.Handle("changeProxy", ChangeProxy);
  l.Handle("getCountryCode", GetCountryCode);
  RegisterProviderActions();
  RegisterLifecycleActions();
}

}  // namespace core
