/*
 * Picks one member per call and hands the rest to the group base: dialling, UDP and the capability
 * queries all end in findAliveProxy, directly or through Unwrap, which the base's dialMember and
 * listenMember call. The state of its own that changes is selected_, the fixed name, guarded by
 * mu_. Set and ForceSet write it, and a walk that finds the fixed member dead clears it, so even
 * const queries such as Now can change the choice.
 */
#include "adapter/outboundgroup/fallback.h"

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/selector.h"
#include "common/json_dump.h"
#include "common/utils/ranges.h"

namespace adapter::outboundgroup {

Fallback::Fallback(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers,
                   common::SteadyClock now)
    : GroupBase(
          GroupBaseOptionOf(option, constant::AdapterType::Fallback, std::move(providers), std::move(now))),
      disable_udp_(option.DisableUDP),
      test_url_(option.URL),
      expected_status_(option.ExpectedStatus) {}

// GetProxies runs before mu_ is taken, so this lock is not held while the list is built.
ProxyPtr Fallback::findAliveProxy(bool touch) const {
  std::vector<ProxyPtr> members = GetProxies(touch);
  std::lock_guard lock(mu_);
  for (const ProxyPtr& p : members) {
    if (!selected_.empty()) {
      if (p->Name() != selected_) continue;
      if (p->AliveForTestUrl(test_url_)) return p;
      // A dead fixed member is forgotten; the walk goes on after it.
      selected_.clear();
      continue;
    }
    if (p->AliveForTestUrl(test_url_)) return p;
  }
  // GetProxies puts in a compatible member when filtering leaves nothing, so the list has a front.
  // With nobody alive the dial is still tried on it.
  return members.front();
}

Task<Result<constant::ConnPtr>> Fallback::DialContext(Context ctx, constant::MetadataPtr metadata) {
  return dialMember(std::move(ctx), std::move(metadata), Failures::Counted);
}

Task<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(Context ctx,
                                                                    constant::MetadataPtr metadata) {
  // Ignored keeps UDP failures out of the count that leads to a health check.
  return listenMember(std::move(ctx), std::move(metadata), Failures::Ignored);
}

bool Fallback::SupportUDP() const {
  return memberSupportUDP(disable_udp_, [this] { return findAliveProxy(false); });
}

bool Fallback::IsL3Protocol(const constant::Metadata& metadata) const {
  return memberIsL3Protocol(metadata, [this] { return findAliveProxy(false); });
}

ProxyPtr Fallback::Unwrap(const constant::Metadata&, bool touch) { return findAliveProxy(touch); }

std::string Fallback::Now() const { return findAliveProxy(false)->Name(); }

Task<Result<void>> Fallback::Set(std::string name) {
  ProxyPtr found;
  for (const ProxyPtr& p : GetProxies(false)) {
    if (p->Name() == name) {
      found = p;
      break;
    }
  }
  if (!found) co_return common::Fail(ErrProxyNotExist);
  {
    std::lock_guard lock(mu_);
    // The lock ends with this block, before the co_await below, so a test of up to five seconds
    // does not block the other users of mu_.
    selected_ = name;
  }
  if (!found->AliveForTestUrl(test_url_)) {
    // A text that does not parse accepts any status.
    auto parsed = common::utils::NewUnsignedRanges<uint16_t>(expected_status_);
    const common::utils::IntRanges<uint16_t> expected =
        parsed ? *parsed : common::utils::IntRanges<uint16_t>{};
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSetTestTimeout);
    (void)co_await found->URLTest(ctx, test_url_, expected);
    cancel();
  }
  co_return Result<void>{};
}

void Fallback::ForceSet(const std::string& name) {
  std::lock_guard lock(mu_);
  selected_ = name;
}

Result<std::string> Fallback::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::String(Type()));
  // Now takes mu_ itself, so it must run outside the locked block below. It may also clear a dead
  // fixed member, and "fixed", read afterwards, then shows the empty name.
  j["now"] = Now();
  j["all"] = nlohmann::ordered_json::array();
  for (const ProxyPtr& p : GetProxies(false)) j["all"].push_back(p->Name());
  j["testUrl"] = test_url_;
  j["expectedStatus"] = expected_status_;
  {
    std::lock_guard lock(mu_);
    j["fixed"] = selected_;
  }
  j["hidden"] = Hidden();
  j["icon"] = Icon();
  return common::DumpJSON(j);
}

std::shared_ptr<Fallback> NewFallback(const GroupCommonOption& option,
                                      std::vector<ProxyProviderPtr> providers) {
  return std::make_shared<Fallback>(option, std::move(providers));
}

}  // namespace adapter::outboundgroup
