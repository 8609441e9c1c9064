// Drives the rule-line splitter and parser with arbitrary lines: the first byte picks whether the line
// names its target, the rest is the line. Every rule that builds is also matched, with itself as the
// sub-rule list its target names, so that a SUB-RULE may reach itself again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/netip.h"
#include "common/utils/callback.h"
#include "constant/provider_iface.h"
#include "rules/matcher/payload.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"

// The fuzz build has no dispatcher: RULE-SET rules find no provider.
namespace rules::provider {
namespace {
class EmptyView final : public constant::ProviderTunnel {
 public:
  std::map<std::string, constant::ProxyProviderPtr> Providers() const override { return {}; }
  std::map<std::string, constant::RuleProviderPtr> RuleProviders() const override { return {}; }
  common::utils::Callback<constant::RuleProviderPtr>& RuleUpdateCallback() override { return updates_; }

 private:
  common::utils::Callback<constant::RuleProviderPtr> updates_;
};
}  // namespace

constant::ProviderTunnel& ProviderView(constant::ProviderTunnel* view) {
  static EmptyView empty;
  return view != nullptr ? *view : empty;
}
}  // namespace rules::provider

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool need_target = data[0] & 1;
  const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  auto p = rules::matcher::ParseRulePayload(line, need_target);
  constant::SubRuleTable table;
  auto rule = rules::ParseRule(p.keyword, p.payload, p.target, p.params, &table);
  if (!rule) {
    if (rule.error().Text().empty()) std::abort();
    return 0;
  }
  if (!*rule) std::abort();
  table[(*rule)->Adapter()].push_back(*rule);
  (void)(*rule)->Payload();
  (void)(*rule)->ProviderNames();
  constant::Metadata m;
  m.Host = "www.a.test";
  m.DstIP = common::IP::V4(10, 1, 2, 3);
  m.SrcIP = *common::IP::Parse("fe80::1%eth0");
  m.DstPort = 443;
  constant::RuleMatchHelper helper{[] {}, [&m] { m.Process = "Curl.EXE"; }};
  (void)(*rule)->Match(m, helper);
  m.NetWork = constant::NetWork::UDP;
  (void)(*rule)->Match(m, {});
  table.clear();  // the rule may hold itself through the table
  return 0;
}
