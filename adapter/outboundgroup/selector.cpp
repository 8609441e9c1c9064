/*
 * Runs a group whose member is picked by name. Only the name is stored, and selectedProxy looks it
 * up among the current members on each call, so Unwrap, Now and the capability checks follow a new
 * selection or a changed member list. Set checks the name first and ForceSet does not; mu_ guards
 * the stored name.
 */
#include "adapter/outboundgroup/selector.h"

#include <nlohmann/json.hpp>

#include "common/json_dump.h"
#include "constant/probe_url.h"

namespace adapter::outboundgroup {

const common::Error ErrProxyNotExist = common::Error::Sentinel("proxy not exist");

namespace {
// Need not name a member: until a selection matches one, the first member is used.
constexpr char kInitialSelection[] = "COMPATIBLE";
}

Selector::Selector(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers,
                   common::SteadyClock now)
    : GroupBase(
          GroupBaseOptionOf(option, constant::AdapterType::Selector, std::move(providers), std::move(now))),
      disable_udp_(option.DisableUDP),
      selected_(kInitialSelection),
      test_url_(option.URL) {}

ProxyPtr Selector::selectedProxy(bool touch) const {
  std::vector<ProxyPtr> members = GetProxies(touch);
  std::string selected;
  {
    // The name is copied out so that the comparison below runs without the lock.
    std::lock_guard lock(mu_);
    selected = selected_;
  }
  for (const ProxyPtr& p : members) {
    if (p->Name() == selected) return p;
  }
  // No member has the stored name, perhaps because a provider dropped it. The name is kept, so the
  // choice returns when its member does. The list must not be empty here, as front() on an empty
  // vector is undefined.
  return members.front();
}

Task<Result<constant::ConnPtr>> Selector::DialContext(Context ctx, constant::MetadataPtr metadata) {
  return dialMember(std::move(ctx), std::move(metadata), Failures::Ignored);
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(Context ctx,
                                                                    constant::MetadataPtr metadata) {
  return listenMember(std::move(ctx), std::move(metadata), Failures::Ignored);
}

bool Selector::SupportUDP() const {
  return memberSupportUDP(disable_udp_, [this] { return selectedProxy(false); });
}

bool Selector::IsL3Protocol(const constant::Metadata& metadata) const {
  return memberIsL3Protocol(metadata, [this] { return selectedProxy(false); });
}

ProxyPtr Selector::Unwrap(const constant::Metadata&, bool touch) { return selectedProxy(touch); }

std::string Selector::Now() const { return selectedProxy(false)->Name(); }

Task<Result<void>> Selector::Set(std::string name) {
  // Passes false so that checking a name does not mark the providers as in use.
  for (const ProxyPtr& p : GetProxies(false)) {
    if (p->Name() == name) {
      std::lock_guard lock(mu_);
      selected_ = name;
      co_return Result<void>{};
    }
  }
  // The earlier selection is left untouched.
  co_return common::Fail(ErrProxyNotExist);
}

void Selector::ForceSet(const std::string& name) {
  std::lock_guard lock(mu_);
  selected_ = name;
}

Result<std::string> Selector::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::String(Type()));
  j["now"] = Now();
  j["all"] = nlohmann::ordered_json::array();
  for (const ProxyPtr& p : GetProxies(false)) j["all"].push_back(p->Name());
  // The default test URL is left out, so a dashboard shows only a URL the user set.
  j["testUrl"] = test_url_ == constant::DefaultProbeURL() ? std::string() : test_url_;
  j["hidden"] = Hidden();
  j["icon"] = Icon();
  return common::DumpJSON(j);
}

std::shared_ptr<Selector> NewSelector(const GroupCommonOption& option,
                                      std::vector<ProxyProviderPtr> providers) {
  return std::make_shared<Selector>(option, std::move(providers));
}

}  // namespace adapter::outboundgroup
