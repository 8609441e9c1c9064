// The part every proxy group shares: its identity as an outbound, its current members drawn from its
// providers (name filters, excluded types, a cache keyed by the providers' versions), the count of
// recent dial failures that starts a health check of all providers, the group delay test, and the one
// road every group dials its member by.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outboundgroup/proxy_group.h"
#include "adapter/provider/pattern.h"
#include "common/clock.h"
#include "common/sync/mutex.h"
#include "common/utils/ranges.h"
#include "constant/provider_iface.h"

namespace adapter::outboundgroup {

using common::Context;
using common::Result;
using common::net::Task;
using constant::ProxyProviderPtr;
using constant::ProxyPtr;
using Clock = std::chrono::steady_clock;

// Groups nested deeper than this on one call path (only a group that reaches itself gets there) fail
// instead of recursing.
inline constexpr int kMaxGroupDepth = 32;
extern const common::Error ErrGroupTooDeep;  // "proxy group nesting too deep"

struct GroupBaseOption {
  std::string Name;
  constant::AdapterType Type = constant::AdapterType::Selector;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;          // backtick-separated patterns
  std::string ExcludeFilter;   // backtick-separated patterns
  std::string ExcludeType;     // "|"-separated type names
  int64_t TestTimeout = 0;     // ms; 0 means 5000
  int64_t MaxFailedTimes = 0;  // 0 means 5
  std::vector<ProxyProviderPtr> Providers;
  common::SteadyClock Now;  // the failure window's clock; tests replace it
};

struct GroupCommonOption;
// The group base settings of a decoded entry.
GroupBaseOption GroupBaseOptionOf(const GroupCommonOption& option, constant::AdapterType type,
                                  std::vector<ProxyProviderPtr> providers, common::SteadyClock now);

class GroupBase : public outbound::Base, public ProxyGroup {
 public:
  // Patterns have been checked by the group parser; one that does not compile is an error here too.
  static Result<void> Check(const GroupBaseOption& opt);
  explicit GroupBase(GroupBaseOption opt);

  void Touch() const override;
  // The current members, never empty ("COMPATIBLE" alone when nothing is left).
  std::vector<ProxyPtr> GetProxies(bool touch) const;
  std::vector<ProxyPtr> Proxies() const override { return GetProxies(false); }
  // Empty for a group whose member depends on each connection (load balancing).
  std::string Now() const override { return {}; }
  // Tests every member at once; "get delay: all proxies timeout" when none answered.
  Task<Result<std::map<std::string, uint16_t>>> URLTest(Context ctx, std::string url,
                                                        common::utils::IntRanges<uint16_t> expected) override;
  const std::vector<ProxyProviderPtr>& Providers() const override { return providers_; }
  bool Hidden() const override { return hidden_; }
  const std::string& Icon() const override { return icon_; }

  using Trigger = std::function<Task<void>()>;
  // Counts a failed dial through a member of type `type` on a task of its own.
  void onDialFailed(constant::AdapterType type, const common::Error& err, Trigger trigger);
  void onDialSuccess();
  // The failure-triggered health check of all providers; returns at once while one runs.
  virtual Task<void> healthCheck();

  // The URL the group delay test measures when asked for `url`.
  virtual std::string delayTestURL(const std::string& url) const { return url; }

  // Failure-window state, for tests.
  int64_t failedTimes() const { return failed_times_.load(); }

 protected:
  // The context a group passes to its member's dial, one level deeper; an error past kMaxGroupDepth.
  Result<Context> Deeper(const Context& ctx) const;

  // SupportUDP and IsL3Protocol of a group that forwards to one member at a time: the answer of the
  // member `pick` returns; false past kMaxGroupDepth nested groups on this thread.
  static bool memberSupportUDP(bool disable_udp, const std::function<ProxyPtr()>& pick);
  static bool memberIsL3Protocol(const constant::Metadata& metadata, const std::function<ProxyPtr()>& pick);

  // Whether a group's dials feed the failure accounting.
  enum class Failures { Ignored, Counted };
  // The dial road of every group: one level deeper, the member Unwrap picks (touching), its dial, and
  // the group appended to the chain. Counted failures go to onDialFailed; a stream that defers its
  // handshake reports its first write to onDialFailed or onDialSuccess.
  Task<Result<constant::ConnPtr>> dialMember(Context ctx, constant::MetadataPtr metadata, Failures failures);
  Task<Result<constant::PacketConnPtr>> listenMember(Context ctx, constant::MetadataPtr metadata,
                                                     Failures failures);

 private:
  // onDialFailed with this group's healthCheck as the trigger.
  void reportFailure(constant::AdapterType type, const common::Error& err);
  static Task<void> countFailure(std::shared_ptr<GroupBase> self, std::string text, Trigger trigger);
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  bool hidden_;
  std::string icon_;
  std::vector<provider::Pattern> filter_regs_;
  std::vector<provider::Pattern> exclude_filter_regs_;
  std::vector<std::string> exclude_type_array_;
  std::vector<ProxyProviderPtr> providers_;
  common::sync::Mutex failed_test_mux_;
  std::atomic<int64_t> failed_times_{0};
  Clock::time_point failed_time_;
  std::atomic<bool> failed_testing_{false};
  Clock::duration test_timeout_;
  int64_t max_failed_times_;
  mutable std::mutex get_proxies_mutex_;
  mutable std::vector<uint32_t> provider_versions_;
  mutable std::vector<ProxyPtr> provider_proxies_;
  common::SteadyClock now_;
};

// Bounds the nesting of groups in synchronous calls on one thread (SupportUDP, IsL3Protocol).
class SyncDepth {
 public:
  SyncDepth() { ++depth(); }
  ~SyncDepth() { --depth(); }
  SyncDepth(const SyncDepth&) = delete;
  SyncDepth& operator=(const SyncDepth&) = delete;
  bool TooDeep() const { return depth() > kMaxGroupDepth; }

 private:
  static int& depth() {
    thread_local int d = 0;
    return d;
  }
};

}  // namespace adapter::outboundgroup
