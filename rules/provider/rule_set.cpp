#include "rules/provider/rule_set.h"

#include "log/log.h"
#include "rules/provider/provider.h"

namespace rules::provider {

namespace {

// RULE-SET tests under way on this thread; matching never suspends, so nested tests stay on it.
thread_local int rule_set_depth = 0;

struct DepthGuard {
  DepthGuard() { ++rule_set_depth; }
  ~DepthGuard() { --rule_set_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool TooDeep() const { return rule_set_depth > kMaxRuleSetDepth; }
};

void SwapDirection(constant::Metadata& m) {
  std::swap(m.SrcIP, m.DstIP);
  std::swap(m.SrcPort, m.DstPort);
  std::swap(m.SrcIPASN, m.DstIPASN);
  std::swap(m.SrcGeoIP, m.DstGeoIP);
}

}  // namespace

RuleSet::RuleSet(std::string provider_name, std::string adapter, bool is_src, bool no_resolve_ip,
                 constant::ProviderTunnel* view)
    : name_(std::move(provider_name)),
      adapter_(std::move(adapter)),
      is_src_(is_src),
      no_resolve_ip_(no_resolve_ip),
      view_(view) {}

std::pair<bool, std::string> RuleSet::Match(constant::Metadata& metadata,
                                            const constant::RuleMatchHelper& helper) {
  return {matchProvider(metadata, helper), adapter_};
}

bool RuleSet::matchProvider(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  DepthGuard depth;
  if (depth.TooDeep()) {
    if (!cut_logged_.exchange(true)) {
      logging::Warnln(
          "[Rule] RULE-SET [{}] reaches itself through more than {} nested rule sets; the innermost "
          "test does not match",
          name_, kMaxRuleSetDepth);
    }
    return false;
  }
  constant::RuleProviderPtr provider = ProviderView(view_).FindRuleProvider(name_);
  if (!provider) return false;
  if (is_src_) {
    struct SwapBack {
      constant::Metadata& m;
      ~SwapBack() { SwapDirection(m); }
    };
    SwapDirection(metadata);
    SwapBack back{metadata};
    return provider->Match(metadata, constant::RuleMatchHelper{nullptr, helper.FindProcess});
  }
  if (no_resolve_ip_ && helper.ResolveIP) {
    return provider->Match(metadata, constant::RuleMatchHelper{nullptr, helper.FindProcess});
  }
  return provider->Match(metadata, helper);
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  constant::Metadata m;
  m.Host = std::string(domain);
  return matchProvider(m, {});
}

bool RuleSet::MatchIp(const ::common::IP& ip) const {
  constant::Metadata m;
  m.DstIP = ip;
  return matchProvider(m, {});
}

}  // namespace rules::provider
