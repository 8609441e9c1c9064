#include "adapter/outboundgroup/selector.h"

#include <nlohmann/json.hpp>

namespace adapter::outboundgroup {

const common::Error ErrProxyNotExist = common::Error::Sentinel("proxy not exist");

namespace {
constexpr char kInitialSelection[] = "COMPATIBLE";
}

Selector::Selector(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers,
                   std::function<Clock::time_point()> now)
    : GroupBase(
          GroupBaseOptionOf(option, constant::AdapterType::Selector, std::move(providers), std::move(now))),
      disable_udp_(option.DisableUDP),
      selected_(kInitialSelection),
      test_url_(option.URL) {}

ProxyPtr Selector::selectedProxy(bool touch) const {
  std::vector<ProxyPtr> members = GetProxies(touch);
  std::string selected;
  {
    std::lock_guard lock(mu_);
    selected = selected_;
  }
  for (const ProxyPtr& p : members) {
    if (p->Name() == selected) return p;
  }
  return members.front();
}

Task<Result<constant::ConnPtr>> Selector::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto deeper = Deeper(ctx);
  if (!deeper) co_return common::Fail(deeper.error());
  ProxyPtr member = selectedProxy(true);
  auto conn = co_await member->DialContext(*deeper, std::move(metadata));
  if (conn) (*conn)->AppendToChains(*this);
  co_return conn;
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(Context ctx,
                                                                    constant::MetadataPtr metadata) {
  auto deeper = Deeper(ctx);
  if (!deeper) co_return common::Fail(deeper.error());
  ProxyPtr member = selectedProxy(true);
  auto conn = co_await member->ListenPacketContext(*deeper, std::move(metadata));
  if (conn) (*conn)->AppendToChains(*this);
  co_return conn;
}

bool Selector::SupportUDP() const {
  if (disable_udp_) return false;
  SyncDepth depth;
  if (depth.TooDeep()) return false;
  return selectedProxy(false)->SupportUDP();
}

bool Selector::IsL3Protocol(const constant::Metadata& metadata) const {
  SyncDepth depth;
  if (depth.TooDeep()) return false;
  return selectedProxy(false)->IsL3Protocol(metadata);
}

ProxyPtr Selector::Unwrap(const constant::Metadata&, bool touch) { return selectedProxy(touch); }

std::string Selector::Now() const { return selectedProxy(false)->Name(); }

Result<void> Selector::Set(const std::string& name) {
  for (const ProxyPtr& p : GetProxies(false)) {
    if (p->Name() == name) {
      std::lock_guard lock(mu_);
      selected_ = name;
      return {};
    }
  }
  return common::Fail(ErrProxyNotExist);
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
  j["testUrl"] = test_url_;
  j["hidden"] = Hidden();
  j["icon"] = Icon();
  return j.dump();
}

std::shared_ptr<Selector> NewSelector(const GroupCommonOption& option,
                                      std::vector<ProxyProviderPtr> providers) {
  return std::make_shared<Selector>(option, std::move(providers));
}

}  // namespace adapter::outboundgroup
