/*
 * Serves the proxies, groups and providers of the running tunnel: listing, delay tests, updates,
 * and fixing or releasing a group's choice. Filters wrapped around the handlers resolve the names
 * in the path and leave the object found in the call's values, from where the handler takes it.
 * Changing a choice goes further: it waits for the apply lock, looks the group up again by name,
 * and then changes both the live group and the stored choice before the lock is released.
 */
#include <charconv>

#include "adapter/outboundgroup/fallback.h"
#include "adapter/outboundgroup/groupbase.h"
#include "adapter/outboundgroup/proxy_group.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/urltest.h"
#include "adapter/provider/compatible.h"
#include "adapter/provider/provider.h"
#include "common/utils/ranges.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/provider.h"
#include "hub/executor/executor.h"
#include "hub/route/handlers.h"
#include "hub/route/reply.h"
#include "rules/provider/provider.h"
#include "tunnel/tunnel.h"

namespace hub::route {

namespace {

namespace og = adapter::outboundgroup;
using constant::ProxyPtr;

constexpr std::string_view kErrNotSelector = "Must be a Selector";
constexpr std::string_view kErrDelayTest = "An error occurred in the delay test";
// Keys under which the filters leave their finds in the call's values. The readers cast without a
// check, so each key must keep holding its one type.
constexpr const char* kProxyKey = "proxy";
constexpr const char* kProviderKey = "provider";

// A proxy that cannot be written as JSON becomes null, so it does not spoil a whole listing. The
// last argument of parse turns exceptions off; bad text comes back as a discarded value instead.
nlohmann::ordered_json ProxyJSON(const ProxyPtr& p) {
  auto text = p->MarshalJSON();
  if (!text) return nullptr;
  auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  return doc.is_discarded() ? nlohmann::ordered_json(nullptr) : doc;
}

// A provider's own JSON form; a kind without one gets the fields every provider has.
nlohmann::ordered_json ProviderJSON(const constant::ProxyProviderPtr& p) {
  // Starts as a failure and is replaced when one of the casts below fits. If none does, or the
  // text does not parse, the common fields further down are used.
  common::Result<std::string> own = common::Fail("no JSON form");
  if (auto* s = dynamic_cast<const adapter::provider::ProxySetProvider*>(p.get())) own = s->MarshalJSON();
  if (auto* s = dynamic_cast<const adapter::provider::InlineProvider*>(p.get())) own = s->MarshalJSON();
  if (auto* s = dynamic_cast<const adapter::provider::CompatibleProvider*>(p.get())) own = s->MarshalJSON();
  if (own) {
    auto doc = nlohmann::ordered_json::parse(*own, nullptr, false);
    if (!doc.is_discarded()) return doc;
  }
  nlohmann::ordered_json proxies = nlohmann::ordered_json::array();
  for (const auto& x : p->Proxies()) proxies.push_back(ProxyJSON(x));
  return {{"name", p->Name()},
          {"type", constant::String(p->Type())},
          {"vehicleType", constant::String(p->VehicleType())},
          {"proxies", std::move(proxies)},
          {"testUrl", p->HealthCheckURL()}};
}

nlohmann::ordered_json RuleProviderJSON(const constant::RuleProviderPtr& p) {
  if (auto* s = dynamic_cast<const rules::provider::RuleSetProvider*>(p.get())) return s->MarshalJSON();
  if (auto* s = dynamic_cast<const rules::provider::InlineProvider*>(p.get())) return s->MarshalJSON();
  return {{"name", p->Name()},
          {"behavior", constant::String(p->Behavior())},
          {"ruleCount", p->Count()},
          {"type", constant::String(p->Type())},
          {"vehicleType", constant::String(p->VehicleType())}};
}

// Valid in handlers placed behind WithProxy or WithProviderProxy, which store the value first.
ProxyPtr Attached(Call& c) { return std::static_pointer_cast<constant::Proxy>(c.values[kProxyKey]); }
constant::ProxyProviderPtr AttachedProvider(Call& c) {
  return std::static_pointer_cast<constant::ProxyProvider>(c.values[kProviderKey]);
}

// Null for a proxy that is not a group. The pointer owns nothing, so the caller keeps the proxy
// for as long as it uses the group, across awaits too.
og::GroupBase* AsGroup(const ProxyPtr& p) { return dynamic_cast<og::GroupBase*>(p->Adapter().get()); }

// A group whose choice can be fixed: selector, fallback or URL test.
bool SelectAble(const ProxyPtr& p) { return og::AsSelectAble(p->Adapter().get()) != nullptr; }

// Holds the apply lock for a scope (see hub::executor::ExecutorLock).
struct ApplyLockHeld {
  // Does not take the lock: acquiring has to be awaited, which a constructor cannot do. Create it
  // right after Acquire has returned, so that each way out of the coroutine releases the lock. A
  // copy would release it twice, hence no copying.
  ApplyLockHeld() = default;
  ApplyLockHeld(const ApplyLockHeld&) = delete;
  ApplyLockHeld& operator=(const ApplyLockHeld&) = delete;
  ~ApplyLockHeld() { hub::executor::ExecutorLock().Release(); }
};

// The group of that name that is live now: an apply may have replaced the one the request found.
ProxyPtr Live(const ProxyPtr& found) {
  // Call this with the apply lock held, or the answer can be outdated at once. A name missing from
  // the table leaves the proxy the request found.
  auto table = tunnel::Default().Proxies();
  auto it = table->find(found->Name());
  return it != table->end() && it->second ? it->second : found;
}

// Set can refuse a name and says why, unlike ForceSet below, which reports nothing.
Task<common::Result<void>> SetChoice(const ProxyPtr& p, const std::string& name) {
  auto* s = og::AsSelectAble(p->Adapter().get());
  if (s == nullptr) co_return common::Fail(std::string(kErrNotSelector));
  co_return co_await s->Set(name);
}

void ForceSet(const ProxyPtr& p, const std::string& name) {
  if (auto* s = og::AsSelectAble(p->Adapter().get())) s->ForceSet(name);
}

// Back to choosing by delay: a fallback or URL-test group, never a plain selector.
Task<bool> Unfix(const ProxyPtr& found) {
  (void)co_await hub::executor::ExecutorLock().Acquire();
  ApplyLockHeld held;
  // Looked up after the lock was acquired, because an apply may have run while this coroutine
  // waited for it.
  const ProxyPtr p = Live(found);
  if (!SelectAble(p) || p->Type() == constant::AdapterType::Selector) co_return false;
  ForceSet(p, "");
  const std::string group = p->Name();
  // The stored choice is emptied as well; otherwise the next rebuild of the group from it would
  // bring the fixed choice back.
  co_await component::profile::cachefile::DefaultCacheFile().SetSelected(group, "");
  co_return true;
}

template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
  // from_chars refuses a leading plus, so "+500" is accepted by cutting it off.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The type sets the range: 40000 does not fit int16_t and gives nullopt, as do "500ms" and an
  // empty text. Negative numbers pass for signed types.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Name-resolving filters in front of a handler.
RouteHandler WithProxy(RouteHandler next) {
  // The lambda is itself a coroutine and reads next from the closure object, so that object has to
  // outlive the requests it serves.
  return [next = std::move(next)](Call& c) -> Task<Response> {
    auto name = c.EscapeParam("name");
    auto view = tunnel::Default().ProxiesWithProviders();
    auto it = view.find(name);
    if (it == view.end()) co_return ErrorReply(404, kErrNotFound);
    // The stored pointer shares ownership, so the proxy stays valid for the handler even if an
    // apply replaces the table meanwhile.
    c.values[kProxyKey] = it->second;
    co_return co_await next(c);
  };
}

RouteHandler WithProvider(RouteHandler next) {
  return [next = std::move(next)](Call& c) -> Task<Response> {
    auto providers = tunnel::Default().Providers();
    auto it = providers.find(c.EscapeParam("providerName"));
    if (it == providers.end()) co_return ErrorReply(404, kErrNotFound);
    c.values[kProviderKey] = it->second;
    co_return co_await next(c);
  };
}

RouteHandler WithProviderProxy(RouteHandler next) {
  // Nested in WithProvider, so the provider is already attached, or the request answered with 404,
  // before the proxy is searched.
  return WithProvider([next = std::move(next)](Call& c) -> Task<Response> {
    auto name = c.EscapeParam("name");
    // Goes through the provider's own list; with equal names the first one is taken.
    for (const auto& p : AttachedProvider(c)->Proxies()) {
      if (p->Name() == name) {
        c.values[kProxyKey] = p;
        co_return co_await next(c);
      }
    }
    co_return ErrorReply(404, kErrNotFound);
  });
}

Task<Response> getProxies(Call&) {
  // Starting from an explicit object makes an empty table come out as {} instead of null.
  nlohmann::ordered_json proxies = nlohmann::ordered_json::object();
  for (const auto& [name, p] : tunnel::Default().ProxiesWithProviders()) proxies[name] = ProxyJSON(p);
  co_return JSONReply(200, nlohmann::ordered_json{{"proxies", std::move(proxies)}});
}

Task<Response> getProxy(Call& c) { co_return JSONReply(200, ProxyJSON(Attached(c))); }

Task<Response> getProxyDelay(Call& c) {
  auto url = c.Query("url");
  // The type caps the timeout at 32767 ms. A missing value is an error, not a default.
  auto timeout = ParseDecimal<int16_t>(c.Query("timeout"));
  if (!timeout) co_return ErrorReply(400, kErrBadRequest);
  auto expected = common::utils::NewUnsignedRanges<uint16_t>(c.Query("expected"));
  if (!expected) co_return ErrorReply(400, kErrBadRequest);
  // Independent of the request: a client that goes away does not stop the test.
  auto [ctx, cancel] =
      common::Context::WithTimeout(common::Context::Background(), std::chrono::milliseconds(*timeout));
  auto proxy = Attached(c);
  auto delay = co_await proxy->URLTest(ctx, url, *expected);
  // Read before cancel, which ends the context itself and would make every test look expired.
  bool expired = ctx.Done();
  cancel();
  if (expired) co_return ErrorReply(504, kErrTimeout);
  // A delay of 0 counts as a failed test, like an error.
  if (!delay || *delay == 0) co_return ErrorReply(503, kErrDelayTest);
  co_return JSONReply(200, nlohmann::json{{"delay", *delay}});
}

Task<Response> updateProxy(Call& c) {
  auto body = DecodeJSONBody(c.req.body);
  // The type of the name is checked here because value() below throws when the field is there but
  // is not a string. A body without a name passes and gives an empty one.
  if (!body || !body->is_object() || (body->contains("name") && !(*body)["name"].is_string())) {
    co_return ErrorReply(400, kErrBadRequest);
  }
  std::string name = body->value("name", "");
  // The choice and its storing under the apply lock: an apply between them would rebuild the group
  // from the stored choice and bring the previous one back.
  (void)co_await hub::executor::ExecutorLock().Acquire();
  ApplyLockHeld held;
  auto proxy = Live(Attached(c));
  // Checked ahead of SetChoice so that a proxy without a choice gets the plain message, without
  // the "Selector update error" prefix.
  if (!SelectAble(proxy)) co_return ErrorReply(400, kErrNotSelector);
  auto set = co_await SetChoice(proxy, name);
  if (!set) co_return ErrorReply(400, "Selector update error: " + set.error().Text());
  const std::string group = proxy->Name();
  // Stored after the group has accepted the name, so a refused one never reaches the cache file.
  co_await component::profile::cachefile::DefaultCacheFile().SetSelected(group, name);
  co_return NoContent();
}

Task<Response> unfixedProxy(Call& c) {
  auto proxy = Attached(c);
  bool unfixed = co_await Unfix(proxy);
  // A proxy without a choice and a plain selector both end here with 400.
  if (!unfixed) co_return ErrorReply(400, kErrBadRequest);
  co_return NoContent();
}

Task<Response> getGroups(Call&) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Held in a local for the whole loop, so the map stays alive even if an apply installs another
  // one.
  const auto table = tunnel::Default().Proxies();
  for (const auto& [name, p] : *table) {
    if (AsGroup(p)) list.push_back(ProxyJSON(p));
  }
  co_return JSONReply(200, nlohmann::ordered_json{{"proxies", std::move(list)}});
}

Task<Response> getGroup(Call& c) {
  auto p = Attached(c);
  if (!AsGroup(p)) co_return ErrorReply(404, kErrNotFound);
  co_return JSONReply(200, ProxyJSON(p));
}

Task<Response> getGroupDelay(Call& c) {
  auto p = Attached(c);
  auto* group = AsGroup(p);
  if (!group) co_return ErrorReply(404, kErrNotFound);
  (void)co_await Unfix(p);
  // Wider than for a single proxy: a group test may be given more than 32767 ms.
  auto timeout = ParseDecimal<int32_t>(c.Query("timeout"));
  if (!timeout) co_return ErrorReply(400, kErrBadRequest);
  auto expected = common::utils::NewUnsignedRanges<uint16_t>(c.Query("expected"));
  if (!expected) co_return ErrorReply(400, kErrBadRequest);
  // Bound to the request, unlike the test of a single proxy: the context ends when the request's
  // does.
  auto [ctx, cancel] = common::Context::WithTimeout(c.req.context, std::chrono::milliseconds(*timeout));
  std::string url = c.Query("url");
  auto result = co_await group->URLTest(ctx, std::move(url), *expected);
  cancel();
  if (!result) co_return ErrorReply(504, result.error().Text());
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, delay] : *result) out[name] = delay;
  co_return JSONReply(200, out);
}

Task<Response> getProviders(Call&) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, p] : tunnel::Default().Providers()) out[name] = ProviderJSON(p);
  co_return JSONReply(200, nlohmann::ordered_json{{"providers", std::move(out)}});
}

Task<Response> getProvider(Call& c) { co_return JSONReply(200, ProviderJSON(AttachedProvider(c))); }

Task<Response> updateProvider(Call& c) {
  // This local keeps the provider alive across the update, even if an apply drops it from the
  // tunnel.
  auto provider = AttachedProvider(c);
  auto r = co_await provider->Update();
  if (!r) co_return ErrorReply(503, r.error().Text());
  co_return NoContent();
}

Task<Response> healthCheckProvider(Call& c) {
  auto provider = AttachedProvider(c);
  // The reply says that the check is over, not how it went; the results are not part of it.
  co_await provider->HealthCheck();
  co_return NoContent();
}

Task<Response> getRuleProviders(Call&) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, p] : tunnel::Default().RuleProviders()) out[name] = RuleProviderJSON(p);
  co_return JSONReply(200, nlohmann::ordered_json{{"providers", std::move(out)}});
}

Task<Response> updateRuleProvider(Call& c) {
  // Rule providers have no filter of their own, so the name is resolved in the handler.
  auto p = tunnel::Default().FindRuleProvider(c.EscapeParam("name"));
  if (!p) co_return ErrorReply(404, kErrNotFound);
  auto r = co_await p->Update();
  if (!r) co_return ErrorReply(503, r.error().Text());
  co_return NoContent();
}

}  // namespace

// Handlers that read an attached proxy or provider have to be registered behind the matching
// filter. getProxy and getProxyDelay serve two routes each, since both filters leave the proxy
// under the same key.
void AddProxyRoutes(Router& r) {
  r.Add("GET", "/proxies", getProxies);
  r.Add("GET", "/proxies/{name}", WithProxy(getProxy));
  r.Add("GET", "/proxies/{name}/delay", WithProxy(getProxyDelay));
  r.Add("PUT", "/proxies/{name}", WithProxy(updateProxy));
  r.Add("DELETE", "/proxies/{name}", WithProxy(unfixedProxy));
  r.Add("GET", "/group", getGroups);
  r.Add("GET", "/group/{name}", WithProxy(getGroup));
  r.Add("GET", "/group/{name}/delay", WithProxy(getGroupDelay));
  r.Add("GET", "/providers/proxies", getProviders);
  r.Add("GET", "/providers/proxies/{providerName}", WithProvider(getProvider));
  r.Add("PUT", "/providers/proxies/{providerName}", WithProvider(updateProvider));
  r.Add("GET", "/providers/proxies/{providerName}/healthcheck", WithProvider(healthCheckProvider));
  r.Add("GET", "/providers/proxies/{providerName}/{name}", WithProviderProxy(getProxy));
  // For a single proxy this path runs the delay test, so it needs the timeout query and answers
  // with the delay, while the provider-wide check above answers an empty 204.
  r.Add("GET", "/providers/proxies/{providerName}/{name}/healthcheck", WithProviderProxy(getProxyDelay));
  r.Add("GET", "/providers/rules", getRuleProviders);
  r.Add("PUT", "/providers/rules/{name}", updateRuleProvider);
}

}  // namespace hub::route
