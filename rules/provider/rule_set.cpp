#include "rules/provider/rule_set.h"

#include "log/log.h"
#include "rules/provider/provider.h"

namespace rules::provider {

namespace {

// RULE-SET tests under way on this thread; matching never suspends, so nested tests stay on it. Once
// one is cut off, every RULE-SET test answers no match until the outermost one returns: a set that
// names itself several times would otherwise branch at every level.
thread_local int rule_set_depth = 0;
thread_local bool rule_set_cut = false;

struct DepthGuard {
  DepthGuard() { ++rule_set_depth; }
  ~DepthGuard() {
    if (--rule_set_depth == 0) rule_set_cut = false;
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  // True when this test must answer no match; the first test past the limit starts the cut.
  bool Cut(bool& first) const {
    first = false;
    if (rule_set_cut) return true;
    if (rule_set_depth <= kMaxRuleSetDepth) return false;
    rule_set_cut = first = true;
    return true;
  }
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
  bool first = false;
  if (depth.Cut(first)) {
    if (first && !cut_logged_.exchange(true)) {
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
    return provider->Match(metadata, constant::RuleMatchHelper{nullptr, helper.FindProcess, nullptr});
  }
  if (no_resolve_ip_ && helper.ResolveIP) {
    return provider->Match(metadata, constant::RuleMatchHelper{nullptr, helper.FindProcess, nullptr});
  }
  return provider->Match(metadata, helper);
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  constant::Metadata m;
  m.Host = std::string(domain);
  return matchProvider(m, {});
}

bool RuleSet::MatchIp(const common::IP& ip) const {
  constant::Metadata m;
  m.DstIP = ip;
  return matchProvider(m, {});
}

}  // namespace rules::provider
