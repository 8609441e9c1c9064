// Proxy and rule providers and the sources of their content. Update may run while readers use the
// old content; they see the old or the new, never a mixture.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "constant/interfaces.h"
#include "constant/provider.h"
#include "constant/rule_iface.h"
#include "constant/utils_fwd.h"

namespace constant {

class Provider {
 public:
  virtual ~Provider() = default;
  // First load, from the local copy or the source; once, when the configuration is applied. Both
  // loads may download, so they are tasks rather than blocking calls.
  virtual Task<Result<void>> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Fetches from the source now and applies the content if it changed.
  virtual Task<Result<void>> Update() = 0;
  virtual constant::VehicleType VehicleType() const = 0;
};

class ProxyProvider : public Provider {
 public:
  virtual int Count() const = 0;
  // One check run of the provider's health check, on the caller's task.
  virtual Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // A group adds its test URL, status ranges and name filter to the periodic checks; the provider's
  // own URL and an empty one are ignored, the interval is taken only when the provider has none.
  virtual void RegisterHealthCheckTask(std::string url, const common::utils::IntRanges<uint16_t>& expected,
                                       std::string filter, unsigned interval_seconds) = 0;
  // Marks the provider used now (a lazy provider skips checks when untouched for an interval).
  virtual void Touch() = 0;
  // Changes whenever the list of proxies is replaced.
  virtual uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The matcher holding the current entries.
  virtual std::shared_ptr<const void> Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// Where a provider's content comes from.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual std::string Path() const = 0;
  // The proxy an HTTP vehicle downloads through; empty lets the rules decide.
  virtual std::string Proxy() const = 0;
  // The content and its hash; `previous` lets the vehicle report "unchanged" cheaply.
  virtual Task<Result<std::pair<std::vector<uint8_t>, common::utils::HashType>>> Read(
      common::Context ctx, const common::utils::HashType& previous) = 0;
  virtual constant::VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  virtual Result<void> Write(std::span<const uint8_t> content) = 0;
};

// The dispatcher as the providers see it.
class ProviderTunnel {
 public:
  virtual ~ProviderTunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // The rule provider of that name in the current table, or null; a rule asks at every match, so
  // implementations look it up without copying the table.
  virtual RuleProviderPtr FindRuleProvider(const std::string& name) const {
    auto providers = RuleProviders();
    auto it = providers.find(name);
    return it == providers.end() ? nullptr : it->second;
  }
  // A rule provider emits itself here each time it has installed new content.
  virtual common::utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace constant
