/*
 * Gives the groups their member list, delay test and failure accounting. A dial passes the depth
 * check, asks the subclass for a member through Unwrap, and reports failures to onDialFailed;
 * enough of them within the time window, or one refused connection, start a health check of the
 * providers. GetProxies caches the filtered list under its own mutex until a provider's version
 * changes. Background work needs the group to be owned by a shared_ptr, since it calls
 * shared_from_this.
 */
#include "adapter/outboundgroup/groupbase.h"

#include <algorithm>
#include <set>

#include "adapter/adapter.h"
#include "adapter/outbound/direct.h"
#include "adapter/outboundgroup/group_option.h"
#include "adapter/provider/task_group.h"
#include "common/net/conn_wrappers.h"
#include "common/runtime.h"
#include "constant/callback.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace adapter::outboundgroup {

const common::Error ErrGroupTooDeep = common::Error::Sentinel("proxy group nesting too deep");

namespace {

constexpr int64_t kDefaultTestTimeoutMs = 5000;
constexpr int64_t kDefaultMaxFailedTimes = 5;
constexpr char kCompatibleName[] = "COMPATIBLE";
// Its address is the context key, so the value is never read.
const char kDepthKey = 0;

// Empty text gives no parts, but empty pieces inside a text are kept: "a||b" gives "a", "" and
// "b".
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find(sep, pos);
    if (end == std::string::npos) {
      parts.push_back(text.substr(pos));
      return parts;
    }
    parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// One pattern that does not compile fails the whole text, and the patterns before it are dropped.
Result<std::vector<provider::Pattern>> CompileAll(const std::string& text) {
  std::vector<provider::Pattern> out;
  for (const std::string& part : Split(text, '`')) {
    auto p = provider::Pattern::Compile(part);
    if (!p) return common::Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

bool MatchesAny(const std::vector<provider::Pattern>& patterns, const std::string& name) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const provider::Pattern& p) { return p.Search(name); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Failures of these types never count towards a health check.
bool Exempt(constant::AdapterType t) {
  using constant::AdapterType;
  return t == AdapterType::Direct || t == AdapterType::Reject || t == AdapterType::RejectDrop ||
         t == AdapterType::Compatible || t == AdapterType::Pass;
}

// The member that stands in for an empty list. The tunnel's own entry is preferred; without one, a
// single instance is built on first use and shared by all groups.
ProxyPtr CompatibleMember() {
  auto table = tunnel::Default().Proxies();
  if (table) {
    auto it = table->find(kCompatibleName);
    if (it != table->end()) return it->second;
  }
  static const ProxyPtr fallback = NewProxy(outbound::NewCompatible());
  return fallback;
}

struct DelayResults {
  std::mutex mu;
  std::map<std::string, uint16_t> delays;
};

// The arguments are taken by value so that they live in the coroutine frame while the test is
// suspended. A failed test leaves no entry, so a missing name means no delay was measured.
Task<void> TestMember(ProxyPtr member, Context ctx, std::string url,
                      std::shared_ptr<const common::utils::IntRanges<uint16_t>> expected,
                      std::shared_ptr<DelayResults> results) {
  auto delay = co_await member->URLTest(ctx, url, *expected);
  if (!delay) co_return;
  std::lock_guard lock(results->mu);
  results->delays[member->Name()] = *delay;
}

Task<void> CheckProvider(ProxyProviderPtr p) { co_await p->HealthCheck(); }

// The weak pointer lets a group go away before its check starts; once locked, self keeps it alive
// until the check ends.
Task<void> CheckGroup(std::weak_ptr<GroupBase> weak) {
  if (auto self = weak.lock()) co_await self->healthCheck();
}

outbound::BaseOption BaseOpt(const GroupBaseOption& opt) {
  outbound::BaseOption b;
  b.Name = opt.Name;
  b.Type = opt.Type;
  return b;
}

}  // namespace

GroupBaseOption GroupBaseOptionOf(const GroupCommonOption& option, constant::AdapterType type,
                                  std::vector<ProxyProviderPtr> providers, common::SteadyClock now) {
  GroupBaseOption o;
  o.Name = option.Name;
  o.Type = type;
  o.Hidden = option.Hidden;
  o.Icon = option.Icon;
  o.Filter = option.Filter;
  o.ExcludeFilter = option.ExcludeFilter;
  o.ExcludeType = option.ExcludeType;
  o.TestTimeout = option.TestTimeout;
  o.MaxFailedTimes = option.MaxFailedTimes;
  o.Providers = std::move(providers);
  o.Now = std::move(now);
  return o;
}

Result<void> GroupBase::Check(const GroupBaseOption& opt) {
  if (auto r = CompileAll(opt.Filter); !r) return common::Fail(r.error());
  if (auto r = CompileAll(opt.ExcludeFilter); !r) return common::Fail(r.error());
  return {};
}

// Base gets its copy of the options before members are moved out of them. A zero timeout or
// failure limit selects the default, 5000 ms or 5 failures.
GroupBase::GroupBase(GroupBaseOption opt)
    : Base(BaseOpt(opt)),
      hidden_(opt.Hidden),
      icon_(std::move(opt.Icon)),
      exclude_type_array_(Split(opt.ExcludeType, '|')),
      providers_(std::move(opt.Providers)),
      test_timeout_(
          std::chrono::milliseconds(opt.TestTimeout == 0 ? kDefaultTestTimeoutMs : opt.TestTimeout)),
      max_failed_times_(opt.MaxFailedTimes == 0 ? kDefaultMaxFailedTimes : opt.MaxFailedTimes),
      now_(std::move(opt.Now)) {
  // Check() has accepted the patterns; one refused here is left out.
  if (auto r = CompileAll(opt.Filter)) filter_regs_ = std::move(*r);
  if (auto r = CompileAll(opt.ExcludeFilter)) exclude_filter_regs_ = std::move(*r);
}

void GroupBase::Touch() const {
  for (const ProxyProviderPtr& p : providers_) p->Touch();
}

// Builds the list by provider, then applies the filters, the common order and the exclusions.
// Versions are read before the lists: if a provider changes in between, the new list is stored
// under the old version and the next call rebuilds it. The other order could keep an old list
// under a new version.
std::vector<ProxyPtr> GroupBase::GetProxies(bool touch) const {
  std::vector<uint32_t> versions;
  versions.reserve(providers_.size());
  for (const ProxyProviderPtr& p : providers_) {
    if (touch) p->Touch();
    versions.push_back(p->Version());
  }
  std::lock_guard lock(get_proxies_mutex_);
  if (!provider_proxies_.empty() && versions == provider_versions_) return provider_proxies_;

  std::vector<ProxyPtr> list;
  for (const ProxyProviderPtr& p : providers_) {
    std::vector<ProxyPtr> proxies = p->Proxies();
    // Compatible providers skip the filter here, but the exclusions below still apply to them.
    if (filter_regs_.empty() || p->VehicleType() == constant::VehicleType::Compatible) {
      list.insert(list.end(), proxies.begin(), proxies.end());
      continue;
    }
    // Patterns form the outer loop, so they set the order: with HK`US, the members US1, HK1 come
    // out as HK1, US1. A name matching several patterns is taken once, at the first.
    std::set<std::string> taken;
    for (const provider::Pattern& re : filter_regs_) {
      for (const ProxyPtr& px : proxies) {
        const std::string name = px->Name();
        if (re.Search(name) && taken.insert(name).second) list.push_back(px);
      }
    }
  }

  // Each provider was ordered by itself, so the joined list needs a second pass. With HK`US, the
  // list HK1, US1, HK2, US2 becomes HK1, HK2, US1, US2. This pass also drops names repeated across
  // providers.
  if (providers_.size() >= 2 && filter_regs_.size() >= 2) {
    std::vector<ProxyPtr> ordered;
    std::set<std::string> taken;
    for (const provider::Pattern& re : filter_regs_) {
      for (const ProxyPtr& px : list) {
        const std::string name = px->Name();
        if (re.Search(name) && taken.insert(name).second) ordered.push_back(px);
      }
    }
    // Members that match no pattern, which come from compatible providers, go last instead of
    // being lost.
    for (const ProxyPtr& px : list) {
      if (taken.insert(px->Name()).second) ordered.push_back(px);
    }
    list = std::move(ordered);
  }

  if (!exclude_filter_regs_.empty()) {
    std::erase_if(list, [&](const ProxyPtr& px) { return MatchesAny(exclude_filter_regs_, px->Name()); });
  }
  if (!exclude_type_array_.empty()) {
    std::erase_if(list, [&](const ProxyPtr& px) {
      const std::string_view type = constant::String(px->Type());
      return std::any_of(exclude_type_array_.begin(), exclude_type_array_.end(),
                         [&](const std::string& t) { return EqualFold(t, type); });
    });
  }

  if (list.empty()) return {CompatibleMember()};
  provider_versions_ = std::move(versions);
  provider_proxies_ = list;
  return list;
}

// Tests the members concurrently and returns the delays by name. Members that fail are left out,
// and the call fails only when no delay was measured at all.
Task<Result<std::map<std::string, uint16_t>>> GroupBase::URLTest(
    Context ctx, std::string url, common::utils::IntRanges<uint16_t> expected) {
  url = delayTestURL(url);
  std::vector<ProxyPtr> members = GetProxies(false);
  auto results = std::make_shared<DelayResults>();
  auto ranges = std::make_shared<const common::utils::IntRanges<uint16_t>>(std::move(expected));
  provider::TaskGroup group(static_cast<int64_t>(members.size()) + 1);
  for (const ProxyPtr& m : members) {
    Task<void> test = TestMember(m, ctx, url, ranges, results);
    auto background = Context::Background();
    co_await group.Go(std::move(background), std::move(test));
  }
  // All tests must have finished before the results are moved out.
  co_await group.Wait();
  std::map<std::string, uint16_t> delays;
  {
    std::lock_guard lock(results->mu);
    delays = std::move(results->delays);
  }
  if (delays.empty()) co_return common::Fail("get delay: all proxies timeout");
  co_return delays;
}

// Returns at once; counting, and any health check it starts, runs in a spawned task that holds a
// shared pointer to the group.
void GroupBase::onDialFailed(constant::AdapterType type, const common::Error& err, Trigger trigger) {
  if (Exempt(type)) return;
  if (err.Is(outbound::ErrNoSupport)) return;
  auto self = std::static_pointer_cast<GroupBase>(shared_from_this());
  common::Spawn(countFailure(std::move(self), err.Text(), std::move(trigger)));
}

// Static, with self as a parameter, so that the coroutine frame owns the group across its
// suspensions. A refused connection triggers the check without touching the count.
Task<void> GroupBase::countFailure(std::shared_ptr<GroupBase> self, std::string text, Trigger trigger) {
  if (text.find("connection refused") != std::string::npos) {
    co_await trigger();
    co_return;
  }
  auto guard = co_await self->failed_test_mux_.ScopedLock();
  if (!guard) co_return;
  // With the defaults, the first failure starts the window, the next three only count, and a fifth
  // within 5 s of the first triggers the check. A failure after the window resets the count to 0
  // and is not counted itself, so the one after it opens a new window.
  const int64_t before = self->failed_times_.fetch_add(1);
  if (before == 0) {
    self->failed_time_ = self->now();
    logging::Debugln("ProxyGroup: {} first failed", self->Name());
  } else if (self->now() - self->failed_time_ > self->test_timeout_) {
    self->failed_times_.store(0);
  } else {
    const int64_t count = before + 1;
    logging::Debugln("ProxyGroup: {} failed count: {}", self->Name(), count);
    if (count >= self->max_failed_times_) {
      logging::Warnln("because {} failed multiple times, activate health check", self->Name());
      // Still holding the lock: failures counted meanwhile wait for the check.
      co_await trigger();
    }
  }
}

void GroupBase::onDialSuccess() {
  // During a health check the count is left alone; healthCheck clears it when it ends.
  if (!failed_testing_.load()) failed_times_.store(0);
}

Task<void> GroupBase::healthCheck() {
  // The exchange admits one check at a time. A second caller returns immediately, without waiting
  // for the running one.
  if (failed_testing_.exchange(true)) co_return;
  auto self = std::static_pointer_cast<GroupBase>(shared_from_this());
  provider::TaskGroup group(static_cast<int64_t>(providers_.size()) + 1);
  for (const ProxyProviderPtr& p : providers_) {
    auto check = CheckProvider(p);
    auto background = Context::Background();
    co_await group.Go(std::move(background), std::move(check));
  }
  co_await group.Wait();
  failed_testing_.store(false);
  failed_times_.store(0);
}

// The picked member may itself be a group whose answer comes back through here, so the depth guard
// ends a cycle of groups with false instead of endless recursion.
bool GroupBase::memberSupportUDP(bool disable_udp, const std::function<ProxyPtr()>& pick) {
  if (disable_udp) return false;
  SyncDepth depth;
  if (depth.TooDeep()) return false;
  return pick()->SupportUDP();
}

bool GroupBase::memberIsL3Protocol(const constant::Metadata& metadata,
                                   const std::function<ProxyPtr()>& pick) {
  SyncDepth depth;
  if (depth.TooDeep()) return false;
  return pick()->IsL3Protocol(metadata);
}

// The depth travels in the context from group to group. A context without it counts as 0 and
// leaves with 1; one that already carries kMaxGroupDepth is refused, which stops groups that
// contain each other.
Result<Context> GroupBase::Deeper(const Context& ctx) const {
  int depth = 0;
  if (const std::any* v = ctx.Value(&kDepthKey)) depth = std::any_cast<int>(*v);
  if (depth >= kMaxGroupDepth) return common::Fail(ErrGroupTooDeep);
  return Context::WithValue(ctx, &kDepthKey, depth + 1);
}

void GroupBase::reportFailure(constant::AdapterType type, const common::Error& err) {
  // The trigger holds the group weakly, so a stored trigger does not prolong its life.
  std::weak_ptr<GroupBase> weak = std::static_pointer_cast<GroupBase>(shared_from_this());
  Trigger trigger = [weak] { return CheckGroup(weak); };
  onDialFailed(type, err, std::move(trigger));
}

Task<Result<constant::ConnPtr>> GroupBase::dialMember(Context ctx, constant::MetadataPtr metadata,
                                                      Failures failures) {
  auto deeper = Deeper(ctx);
  if (!deeper) co_return common::Fail(deeper.error());
  // Unwrap must read the metadata before the next line moves it away. Passing true also touches
  // the providers.
  ProxyPtr member = Unwrap(*metadata, true);
  auto conn = co_await member->DialContext(*deeper, std::move(metadata));
  if (!conn) {
    if (failures == Failures::Counted) reportFailure(member->Type(), conn.error());
    co_return conn;
  }
  (*conn)->AppendToChains(*this);
  // A connection that still needs its handshake can fail after the dial has succeeded, so the
  // verdict waits for the first write: an error is reported as a dial failure, success clears the
  // count. Other connections are returned as they are and leave the count unchanged.
  if (failures == Failures::Ignored || !common::net::NeedHandshake(conn->get())) co_return conn;
  // Held weakly because the callback lives with the connection, which may outlast the group.
  std::weak_ptr<GroupBase> weak = std::static_pointer_cast<GroupBase>(shared_from_this());
  const constant::AdapterType type = member->Type();
  co_return constant::NewFirstWriteCallBackConn(*conn, [weak, type](const common::Error* err) {
    auto self = weak.lock();
    if (!self) return;
    if (err) {
      self->reportFailure(type, *err);
    } else {
      self->onDialSuccess();
    }
  });
}

// Follows dialMember, but without a first-write callback: only a failure to open the packet
// connection can be counted, and success never clears the count.
Task<Result<constant::PacketConnPtr>> GroupBase::listenMember(Context ctx, constant::MetadataPtr metadata,
                                                              Failures failures) {
  auto deeper = Deeper(ctx);
  if (!deeper) co_return common::Fail(deeper.error());
  ProxyPtr member = Unwrap(*metadata, true);
  auto conn = co_await member->ListenPacketContext(*deeper, std::move(metadata));
  if (!conn) {
    if (failures == Failures::Counted) reportFailure(member->Type(), conn.error());
    co_return conn;
  }
  (*conn)->AppendToChains(*this);
  co_return conn;
}

}  // namespace adapter::outboundgroup
