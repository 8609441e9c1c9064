// The provider and geo-data actions: the provider cache, listing, updating and side-loading providers,
// and downloading single geo databases to a path the control program chose.
#include "core/providers.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "adapter/provider/provider.h"
#include "common/json_dump.h"
#include "common/runtime.h"
#include "constant/adapters.h"
#include "constant/path.h"
#include "core/link.h"
#include "core/state.h"
#include "inner/geodata/geodata.h"
#include "rules/provider/provider.h"
#include "tunnel/tunnel.h"

namespace core {

namespace {

using common::net::Task;

constexpr char kNotExternal[] = "not external provider";
constexpr char kNotExist[] = "external provider is not exist";
// Stands in for a default time_point. On the system clock that value is the 1970 epoch, so
// formatting it directly would show a plausible but false date.
constexpr char kNeverLoaded[] = "0001-01-01T00:00:00Z";

Link& L() { return Link::Get(); }

// The providers of the last getExternalProviders.
std::mutex cache_mu;
// Hold cache_mu while touching this map. It is built on first use and never freed, so no
// destructor runs at exit while a spawned job may still look something up.
std::map<std::string, ProviderPtr>& Cache() {
  static auto* cache = new std::map<std::string, ProviderPtr>();
  return *cache;
}

// Returns a copy of the shared pointer, so the provider stays alive for a caller that suspends
// even if a new listing replaces the cache meanwhile. Null means the name was not in the last
// listing.
ProviderPtr Cached(const std::string& name) {
  std::lock_guard l(cache_mu);
  auto it = Cache().find(name);
  return it == Cache().end() ? nullptr : it->second;
}

std::string UpdateAt(std::chrono::system_clock::time_point t) {
  return t == std::chrono::system_clock::time_point{} ? std::string(kNeverLoaded)
                                                      : constant::FormatRFC3339Nano(t);
}

// The JSON text of `j`, or "" when it cannot be encoded.
std::string Text(const nlohmann::ordered_json& j) {
  // Catching here keeps an encoding failure from escaping the handlers, which can then still send
  // a reply.
  try {
    return common::DumpJSON(j);
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

// An object whose members are all texts; absent members read as "".
common::Result<std::map<std::string, std::string>> DecodeTexts(const std::string& data) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(e.what());
  }
  // Valid JSON of another kind is refused too: `[1]` gives "cannot decode array as an object of
  // texts", and a bare `null` fails the same way.
  if (!j.is_object())
    return common::Fail("cannot decode " + std::string(j.type_name()) + " as an object of texts");
  std::map<std::string, std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // A null member is left out of the map, so Member later reads it as "", just like a missing
    // one.
    if (it->is_null()) continue;
    // One member of the wrong type fails the whole decode: `{"providerName":1}` gives "cannot
    // decode number as the text of providerName", and no partial map is returned.
    if (!it->is_string()) {
      return common::Fail("cannot decode " + std::string(it->type_name()) + " as the text of " + it.key());
    }
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

std::string Member(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Replaces the whole cache on each call, so a name that has left the dispatcher's tables can no
// longer be looked up, updated or side-loaded afterwards.
Task<void> GetExternalProviders(Action a) {
  RunLock lock = co_await RunLock::Take();
  auto raw = getExternalProvidersRaw();
  {
    // The mutex covers only the assignment; building and encoding the records works on the local
    // copy.
    std::lock_guard l(cache_mu);
    Cache() = raw;
  }
  std::vector<ExternalProvider> records;
  for (const auto& [name, provider] : raw) {
    // Inline providers fail this conversion and drop out of the list, although they remain in the
    // cache.
    if (auto r = toExternalProvider(provider)) records.push_back(std::move(*r));
  }
  // Sorts by the name the provider itself reports, which is not taken from the map key.
  std::ranges::sort(records, {}, &ExternalProvider::name);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : records) list.push_back(ToJSON(r));
  L().Reply(a, Text(list));
}

// Answers from the cache, not from the dispatcher. An unknown name and a provider that is not
// external both give "".
Task<void> GetExternalProvider(Action a) {
  RunLock lock = co_await RunLock::Take();
  std::string text;
  if (auto provider = Cached(a.data.get<std::string>())) {
    if (auto record = toExternalProvider(provider)) text = Text(ToJSON(*record));
  }
  L().Reply(a, text);
}

// Takes no run lock, so actions that need it can proceed while the provider refreshes. An empty
// reply means success, otherwise the reply is the error text.
Task<void> UpdateProviderJob(Action a) {
  auto provider = Cached(a.data.get<std::string>());
  if (!provider) {
    L().Reply(a, kNotExist);
    co_return;
  }
  auto r = co_await provider->Update();
  L().Reply(a, r ? std::string() : r.error().Text());
}

Task<void> UpdateExternalProvider(Action a) {
  // The job takes over the action and replies when the update ends; the handler itself finishes at
  // once.
  common::Spawn(UpdateProviderJob(std::move(a)));
  co_return;
}

// Name and content are taken by value so that they live in this coroutine's frame after the
// handler that spawned it has returned.
Task<void> SideLoadJob(Action a, std::string name, std::string content) {
  RunLock lock = co_await RunLock::Take();
  auto provider = Cached(name);
  if (!provider) {
    L().Reply(a, kNotExist);
    co_return;
  }
  // The span only views `content`, which the frame keeps alive for the whole call.
  auto r = sideUpdateExternalProvider(
      provider, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  L().Reply(a, r ? std::string() : r.error().Text());
}

Task<void> SideLoadExternalProvider(Action a) {
  // Decoding before the spawn lets malformed data be answered at once, without waiting for the run
  // lock.
  auto params = DecodeTexts(a.data.get<std::string>());
  if (!params) {
    L().Reply(a, params.error().Text());
    co_return;
  }
  std::string name = Member(*params, "providerName");
  std::string content = Member(*params, "data");
  common::Spawn(SideLoadJob(std::move(a), std::move(name), std::move(content)));
}

// The download blocks until it ends, so it runs on a thread of its own, not on the engine's.
common::Result<void> UpdateGeo(const std::string& type, const std::string& path) {
  if (type == "MMDB") return inner::geodata::UpdateMMDBWithPath(path);
  if (type == "ASN") return inner::geodata::UpdateASNWithPath(path);
  if (type == "GEOIP") return inner::geodata::UpdateGeoIpWithPath(path);
  // Reached for GEOSITE alone, because UpdateGeoData lets just the four known types through.
  return inner::geodata::UpdateGeoSiteWithPath(path);
}

Task<void> UpdateGeoData(Action a) {
  auto params = DecodeTexts(a.data.get<std::string>());
  if (!params) {
    L().Reply(a, params.error().Text());
    co_return;
  }
  const std::string type = Member(*params, "geo-type");
  // An unknown type gets the same empty reply as a successful download. The match is
  // case-sensitive, so "mmdb" ends here.
  if (type != "MMDB" && type != "ASN" && type != "GEOIP" && type != "GEOSITE") {
    L().Reply(a, "");
    co_return;
  }
  // The name is resolved first and the result is checked, so a relative name such as
  // "../escape.dat" is judged by where it really leads.
  const std::string path = constant::Path().Resolve(Member(*params, "geo-name"));
  if (!constant::Path().IsSafePath(path)) {
    L().Reply(a, constant::Path().ErrNotSafePath(path).Text());
    co_return;
  }
  // The lambda owns the action, type and path, because the coroutine frame may be gone long before
  // the download ends. The reply is sent from this thread.
  std::thread([a = std::move(a), type, path] {
    auto r = UpdateGeo(type, path);
    L().Reply(a, r ? std::string() : r.error().Text());
  }).detach();
}

}  // namespace

nlohmann::ordered_json ToJSON(const ExternalProvider& p) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // text.
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["type"] = p.type;
  j["vehicle-type"] = p.vehicleType;
  j["count"] = p.count;
  j["path"] = p.path;
  j["update-at"] = p.updateAt;
  if (p.subscriptionInfo) {
    j["subscription-info"] = *p.subscriptionInfo;
  } else {
    // The key is written as null instead of being left out, so each record has the same seven
    // keys.
    j["subscription-info"] = nullptr;
  }
  return j;
}

std::map<std::string, ProviderPtr> getExternalProvidersRaw() {
  std::map<std::string, ProviderPtr> out;
  for (const auto& [name, p] : tunnel::Default().Providers()) {
    if (p && p->VehicleType() != constant::VehicleType::Compatible) out[name] = p;
  }
  // Must follow the proxy loop: overwriting the earlier entry is what makes the rule provider win
  // a shared name.
  for (const auto& [name, p] : tunnel::Default().RuleProviders()) {
    if (p && p->VehicleType() != constant::VehicleType::Compatible) out[name] = p;
  }
  return out;
}

common::Result<ExternalProvider> toExternalProvider(const ProviderPtr& provider) {
  // A null `provider` is harmless here: both casts yield null and the call ends in the "not
  // external provider" error. The initialisers below follow the field order of ExternalProvider.
  if (auto* set = dynamic_cast<adapter::provider::ProxySetProvider*>(provider.get())) {
    auto& f = set->Fetcher();
    return ExternalProvider{f.Name(),
                            std::string(constant::String(constant::ProviderType::Proxy)),
                            std::string(constant::String(f.VehicleType())),
                            set->Count(),
                            f.Vehicle()->Path(),
                            UpdateAt(f.UpdatedAt()),
                            set->GetSubscriptionInfo()};
  }
  if (auto* rules = dynamic_cast<rules::provider::RuleSetProvider*>(provider.get())) {
    return ExternalProvider{rules->Name(),
                            std::string(constant::String(constant::ProviderType::Rule)),
                            std::string(constant::String(rules->VehicleType())),
                            rules->Count(),
                            rules->Path(),
                            UpdateAt(rules->UpdatedAt()),
                            std::nullopt};
  }
  return common::Fail(kNotExternal);
}

common::Result<void> sideUpdateExternalProvider(const ProviderPtr& provider,
                                                std::span<const uint8_t> content) {
  // Accepts the same two kinds as toExternalProvider, so whatever can be listed can also be
  // side-loaded.
  if (auto* set = dynamic_cast<adapter::provider::ProxySetProvider*>(provider.get())) {
    auto r = set->Fetcher().SideUpdate(content);
    if (!r) return common::Fail(r.error());
    return {};
  }
  if (auto* rules = dynamic_cast<rules::provider::RuleSetProvider*>(provider.get())) {
    return rules->SideUpdate(content);
  }
  return common::Fail(kNotExternal);
}

void RegisterProviderActions() {
  Link& l = L();
  l.Handle("getExternalProviders", GetExternalProviders);
  l.Handle("getExternalProvider", GetExternalProvider);
  l.Handle("updateExternalProvider", UpdateExternalProvider);
  l.Handle("sideLoadExternalProvider", SideLoadExternalProvider);
  l.Handle("updateGeoData", UpdateGeoData);
}

}  // namespace core
