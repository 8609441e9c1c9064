/*
 * Keeps a provider's proxy list, version and subscription figures, and renders them as JSON. In a
 * set provider the fetcher parses bytes and hands the list to State, which swaps it in, passes it
 * to the health check and may start a check; response headers take a second path into State and on
 * to the cache file. State is shared, so the callbacks hold it weakly while a running cache write
 * holds it strongly. The inline provider parses its entries once and afterwards renews only its
 * update time.
 */
#include "adapter/provider/provider.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "common/json_dump.h"
#include "common/runtime.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/adapters.h"
#include "inner/resource/vehicle.h"
#include "tunnel/statistic/manager.h"

namespace adapter::provider {

using component::profile::cachefile::CacheFile;
using SysClock = std::chrono::system_clock;

namespace {

// The pointer is taken by value so that the coroutine frame keeps the health check alive while the
// spawned task runs, even if the provider goes away meanwhile.
Task<void> RunProcess(std::shared_ptr<HealthCheck> hc) { co_await hc->process(); }
Task<void> RunCheck(std::shared_ptr<HealthCheck> hc) { co_await hc->check(); }

// Wraps bare entries in a map with a `proxies` key, the form ParseDocument takes, so payloads pass
// through the same parser as loaded documents.
common::structure::Value Document(const common::structure::List& payload) {
  common::structure::Map doc;
  doc.push_back({common::structure::Value("proxies"), common::structure::Value(payload)});
  return common::structure::Value(std::move(doc));
}

}  // namespace

struct ProxySetProvider::State : std::enable_shared_from_this<State> {
  std::string name;
  std::shared_ptr<provider::HealthCheck> hc;
  CacheFile* cache = nullptr;

  mutable std::shared_mutex mu;  // proxies, version
  ProxyList proxies;
  uint32_t version = 0;

  mutable std::mutex info_mu;  // info, the pending cache write
  std::shared_ptr<const SubscriptionInfo> info;
  std::optional<std::string> pending_info;
  bool writing_info = false;

  // Without an injected cache the process-wide one is looked up at each use rather than stored.
  CacheFile& Cache() const { return cache ? *cache : component::profile::cachefile::DefaultCacheFile(); }

  // Runs for each list the fetcher delivers. List, version and the health check's copy change
  // under one lock, so two deliveries cannot leave them disagreeing.
  void setProxies(const ProxyList& list) {
    {
      std::unique_lock lock(mu);
      proxies = list;
      ++version;
      hc->setProxies(list);
    }
    // The check is spawned after the lock is released, so readers of the list do not wait for it.
    if (hc->Auto()) common::Spawn(RunCheck(hc));
  }

  void SetInfo(std::string_view text) {
    // Parsing happens before the lock is taken, which then covers only the pointer swap.
    auto parsed = std::make_shared<const SubscriptionInfo>(NewSubscriptionInfo(text));
    std::lock_guard lock(info_mu);
    info = std::move(parsed);
  }

  // The header of an HTTP response, of any status: kept in memory and in the cache file. One writer
  // at a time, and the newest text is the one written last.
  void OnResponse(const component::http::Response& res) {
    std::string text(res.header.Get(kSubscriptionUserInfoHeader).value_or(""));
    // A response without the header leaves the earlier figures in place.
    if (text.empty()) return;
    SetInfo(text);
    {
      std::lock_guard lock(info_mu);
      pending_info = std::move(text);
      // A running writer will pick up the new text itself. If B and C arrive while A is being
      // written, C overwrites B and the file receives A, then C.
      if (writing_info) return;
      writing_info = true;
    }
    common::Spawn(WriteInfo(shared_from_this()));
  }

  // Holding State strongly lets a pending write finish after the provider is destroyed.
  static Task<void> WriteInfo(std::shared_ptr<State> self) {
    while (true) {
      std::string text;
      {
        std::lock_guard lock(self->info_mu);
        if (!self->pending_info) {
          // The flag is cleared under the same lock that found nothing pending, so a text arriving
          // now either is seen by this writer or starts a new one.
          self->writing_info = false;
          co_return;
        }
        text = std::move(*self->pending_info);
        self->pending_info.reset();
      }
      // The mutex is released before this suspension, so OnResponse can queue a newer text during
      // the write.
      co_await self->Cache().SetSubscriptionInfo(self->name, text);
    }
  }
};

ProxySetProvider::ProxySetProvider(std::shared_ptr<State> state, std::unique_ptr<ProxyFetcher> fetcher)
    : state_(std::move(state)), fetcher_(std::move(fetcher)) {}

ProxySetProvider::~ProxySetProvider() { Close(); }

Task<Result<void>> ProxySetProvider::Initial() {
  if (state_->hc->Auto()) common::Spawn(RunProcess(state_->hc));
  auto loaded = co_await fetcher_->Initial();
  // A failed load ends here: the stored figures are not restored and no connection is closed,
  // while a payload list stays in service.
  if (!loaded) co_return common::Fail(loaded.error());
  if (std::string stored = state_->Cache().GetSubscriptionInfo(state_->name); !stored.empty()) {
    state_->SetInfo(stored);
  }
  // Connections through an earlier provider of this name would keep its old proxies in use.
  std::vector<tunnel::statistic::TrackerPtr> through;
  tunnel::statistic::DefaultManager().Range([&](const tunnel::statistic::TrackerPtr& t) {
    for (const auto& name : t->ProviderChains()) {
      if (name == state_->name) {
        through.push_back(t);
        break;
      }
    }
    return true;
  });
  // Closing waits until the walk is over, so Close never runs inside Range.
  for (const auto& t : through) (void)t->Close();
  co_return Result<void>{};
}

std::string ProxySetProvider::Name() const { return state_->name; }

Task<Result<void>> ProxySetProvider::Update() {
  auto r = co_await fetcher_->Update();
  if (!r) co_return common::Fail(r.error());
  co_return Result<void>{};
}

constant::VehicleType ProxySetProvider::VehicleType() const { return fetcher_->VehicleType(); }

int ProxySetProvider::Count() const {
  std::shared_lock lock(state_->mu);
  return static_cast<int>(state_->proxies.size());
}

Task<void> ProxySetProvider::HealthCheck() { co_await state_->hc->check(); }

std::string ProxySetProvider::HealthCheckURL() const { return state_->hc->url(); }

std::vector<constant::ProxyPtr> ProxySetProvider::Proxies() const {
  std::shared_lock lock(state_->mu);
  // Returns a copy taken under the lock; a later reload does not alter what the caller holds.
  return state_->proxies;
}

void ProxySetProvider::RegisterHealthCheckTask(std::string url, const StatusRanges& expected,
                                               std::string filter, unsigned interval_seconds) {
  state_->hc->registerHealthCheckTask(std::move(url), expected, std::move(filter), interval_seconds);
}

void ProxySetProvider::Touch() { state_->hc->touch(); }

uint32_t ProxySetProvider::Version() const {
  std::shared_lock lock(state_->mu);
  return state_->version;
}

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  std::lock_guard lock(state_->info_mu);
  if (!state_->info) return std::nullopt;
  return *state_->info;
}

Result<std::string> ProxySetProvider::MarshalJSON() const {
  return ProviderJSON(state_->name, VehicleType(), Proxies(), *state_->hc, fetcher_->UpdatedAt(),
                      GetSubscriptionInfo());
}

Result<void> ProxySetProvider::Close() {
  // The exchange lets exactly one caller through, so an explicit Close followed by the destructor,
  // or two concurrent calls, shuts things down once.
  if (closed_.exchange(true)) return {};
  state_->hc->close();
  return fetcher_->Close();
}

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
    std::string name, std::chrono::nanoseconds interval, const common::structure::List& payload,
    ProxiesParserPtr parser, inner::resource::VehiclePtr vehicle, std::shared_ptr<provider::HealthCheck> hc,
    SetProviderOptions options) {
  auto state = std::make_shared<ProxySetProvider::State>();
  state->name = name;
  state->hc = std::move(hc);
  state->cache = options.cache;
  if (!payload.empty()) {
    auto proxies = parser->ParseDocument(Document(payload));
    if (!proxies) return common::Fail(proxies.error());
    // Set directly rather than through setProxies, so the version stays 0 until the first load and
    // no check is started.
    state->proxies = std::move(*proxies);
    state->hc->setProxies(state->proxies);
  }
  // This has to come before the vehicle is moved into the fetcher below. Other vehicles have no
  // response headers to listen to.
  if (auto* http = dynamic_cast<inner::resource::HTTPVehicle*>(vehicle.get())) {
    std::weak_ptr<ProxySetProvider::State> weak = state;
    http->SetInRead([weak](const component::http::Response& res) {
      if (auto s = weak.lock()) s->OnResponse(res);
    });
  }
  std::weak_ptr<ProxySetProvider::State> weak = state;
  auto fetcher = std::make_unique<ProxyFetcher>(
      std::move(name), interval, std::move(vehicle),
      [parser](std::span<const uint8_t> bytes) { return (*parser)(bytes); },
      [weak](const ProxyList& list) {
        // Once State is gone, a late delivery is dropped.
        if (auto s = weak.lock()) s->setProxies(list);
      },
      options.clock);
  return std::make_shared<ProxySetProvider>(std::move(state), std::move(fetcher));
}

InlineProvider::InlineProvider(std::string name, ProxyList proxies, std::shared_ptr<provider::HealthCheck> hc)
    : FixedListProvider(std::move(name), std::move(proxies), std::move(hc)),
      update_at_ns_(SysClock::now().time_since_epoch().count()) {}

InlineProvider::~InlineProvider() { Close(); }

Task<Result<void>> InlineProvider::Update() {
  update_at_ns_.store(SysClock::now().time_since_epoch().count());
  co_return Result<void>{};
}

Result<std::string> InlineProvider::MarshalJSON() const {
  SysClock::time_point at{SysClock::duration(update_at_ns_.load())};
  return ProviderJSON(name_, VehicleType(), proxies_, *hc_, at, std::nullopt);
}

Result<void> InlineProvider::Close() {
  if (!closed_.exchange(true)) hc_->close();
  return {};
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                          const common::structure::List& payload,
                                                          const ProxiesParserPtr& parser,
                                                          std::shared_ptr<provider::HealthCheck> hc) {
  // Unlike the set provider, an empty payload is parsed too and its error returned, because no
  // later load could fill the list.
  auto proxies = parser->ParseDocument(Document(payload));
  if (!proxies) return common::Fail(proxies.error());
  return std::make_shared<InlineProvider>(std::move(name), std::move(*proxies), std::move(hc));
}

Result<std::string> ProviderJSON(const std::string& name, constant::VehicleType vehicle,
                                 const std::vector<constant::ProxyPtr>& proxies,
                                 const provider::HealthCheck& hc, SysClock::time_point updatedAt,
                                 const std::optional<SubscriptionInfo>& info) {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["type"] = std::string(constant::String(constant::ProviderType::Proxy));
  j["vehicleType"] = std::string(constant::String(vehicle));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : proxies) {
    auto text = p->MarshalJSON();
    if (!text) return common::Fail(text.error());
    // With exceptions turned off, text that is not JSON yields a discarded value instead of
    // throwing.
    list.push_back(nlohmann::ordered_json::parse(*text, nullptr, false));
  }
  j["proxies"] = std::move(list);
  j["testUrl"] = hc.url();
  j["expectedStatus"] = hc.expectedStatus().String();
  // A default time point means never updated; without this case it would be printed as a date in
  // 1970.
  j["updatedAt"] = updatedAt == SysClock::time_point{} ? std::string("0001-01-01T00:00:00Z")
                                                       : constant::FormatRFC3339Nano(updatedAt);
  if (info) j["subscriptionInfo"] = *info;
  return common::DumpJSON(j);
}

}  // namespace adapter::provider
