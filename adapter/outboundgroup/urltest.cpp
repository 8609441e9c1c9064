/*
 * Picks one member by measured delay for the group's connections. Unwrap, Now and the capability
 * checks reach the pick through fast, which reuses a stored choice while it is young enough and
 * otherwise has compute work it out afresh. mu_ guards the choice, the fixed name and the current
 * member, so compute must run with it held. ForceSet and healthCheck drop the stored choice, so
 * that the next query sees their effect.
 */
#include "adapter/outboundgroup/urltest.h"

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/selector.h"
#include "common/json_dump.h"

namespace adapter::outboundgroup {

URLTestOption urlTestWithTolerance(uint16_t tolerance) {
  return [tolerance](URLTest& g) { g.tolerance = tolerance; };
}

URLTest::URLTest(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers,
                 std::vector<URLTestOption> options, common::SteadyClock now)
    : GroupBase(GroupBaseOptionOf(option, constant::AdapterType::URLTest, std::move(providers), now)),
      test_url_(option.URL),
      expected_status_(option.ExpectedStatus),
      disable_udp_(option.DisableUDP),
      now_(std::move(now)) {
  for (const URLTestOption& o : options) o(*this);
}

ProxyPtr URLTest::compute(bool touch) const {
  std::vector<ProxyPtr> members = GetProxies(touch);
  // A fixed member wins only while it is listed and alive. Otherwise the automatic pick below
  // takes over, and selected_ stays set so the member is used again once it recovers.
  if (!selected_.empty()) {
    for (const ProxyPtr& p : members) {
      if (p->Name() == selected_ && p->AliveForTestUrl(test_url_)) {
        fast_node_ = p;
        return p;
      }
    }
  }
  // front() needs a non-empty list. The first member is the baseline even when dead, so best stays
  // on it when no live member has a lower delay.
  ProxyPtr best = members.front();
  uint16_t best_delay = best->LastDelayForTestUrl(test_url_);
  for (size_t i = 1; i < members.size(); ++i) {
    const ProxyPtr& p = members[i];
    if (!p->AliveForTestUrl(test_url_)) continue;
    const uint16_t d = p->LastDelayForTestUrl(test_url_);
    if (d < best_delay) {
      best = p;
      best_delay = d;
    }
  }
  bool replace = !fast_node_;
  // The current member goes if it left, died or is too slow. With best 100 and current 120,
  // tolerance 50 keeps it (120 > 150 is false) and tolerance 0 replaces it. The sum is taken in 32
  // bits, so 65500 + 100 gives 65600 instead of wrapping to 64.
  if (!replace) {
    const std::string name = fast_node_->Name();
    replace =
        std::none_of(members.begin(), members.end(), [&](const ProxyPtr& p) { return p->Name() == name; }) ||
        !fast_node_->AliveForTestUrl(test_url_) ||
        uint32_t{fast_node_->LastDelayForTestUrl(test_url_)} > uint32_t{best_delay} + tolerance;
  }
  if (replace) fast_node_ = best;
  return fast_node_;
}

ProxyPtr URLTest::fast(bool touch) const {
  bool shared = false;
  ProxyPtr p;
  {
    std::lock_guard lock(mu_);
    const auto now = clockNow();
    if (choice_ && now - choice_time_ < kFastChoiceLife) {
      p = choice_;
      shared = true;
    } else {
      p = compute(touch);
      choice_ = p;
      choice_time_ = now;
    }
  }
  // compute hands the touch to GetProxies, but a reused choice skips that call, so the touch is
  // made here, after mu_ is released.
  if (shared && touch) Touch();
  return p;
}

void URLTest::resetChoice() const {
  std::lock_guard lock(mu_);
  choice_.reset();
}

Task<void> URLTest::healthCheck() {
  resetChoice();
  co_await GroupBase::healthCheck();
  // A query during the check may have stored a choice based on the old delays, so it is dropped
  // again.
  resetChoice();
}

Task<Result<constant::ConnPtr>> URLTest::DialContext(Context ctx, constant::MetadataPtr metadata) {
  return dialMember(std::move(ctx), std::move(metadata), Failures::Counted);
}

Task<Result<constant::PacketConnPtr>> URLTest::ListenPacketContext(Context ctx,
                                                                   constant::MetadataPtr metadata) {
  return listenMember(std::move(ctx), std::move(metadata), Failures::Counted);
}

bool URLTest::SupportUDP() const {
  return memberSupportUDP(disable_udp_, [this] { return fast(false); });
}

bool URLTest::IsL3Protocol(const constant::Metadata& metadata) const {
  return memberIsL3Protocol(metadata, [this] { return fast(false); });
}

ProxyPtr URLTest::Unwrap(const constant::Metadata&, bool touch) { return fast(touch); }

std::string URLTest::Now() const { return fast(false)->Name(); }

Task<Result<void>> URLTest::Set(std::string name) {
  for (const ProxyPtr& p : GetProxies(false)) {
    if (p->Name() == name) {
      ForceSet(name);
      co_return Result<void>{};
    }
  }
  co_return common::Fail(ErrProxyNotExist);
}

// Takes the name unchecked: one that is not a member, or an empty one, leaves the automatic pick
// in charge.
void URLTest::ForceSet(const std::string& name) {
  std::lock_guard lock(mu_);
  selected_ = name;
  choice_.reset();
}

Result<std::string> URLTest::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::String(Type()));
  j["now"] = Now();
  j["all"] = nlohmann::ordered_json::array();
  for (const ProxyPtr& p : GetProxies(false)) j["all"].push_back(p->Name());
  j["testUrl"] = test_url_;
  j["expectedStatus"] = expected_status_;
  {
    // Locked only here, because Now above takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    j["fixed"] = selected_;
  }
  j["hidden"] = Hidden();
  j["icon"] = Icon();
  return common::DumpJSON(j);
}

std::shared_ptr<URLTest> NewURLTest(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers,
                                    std::vector<URLTestOption> options) {
  return std::make_shared<URLTest>(option, std::move(providers), std::move(options));
}

}  // namespace adapter::outboundgroup
