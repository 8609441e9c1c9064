// The dispatcher: every accepted connection and datagram, and every connection the engine opens for
// itself, is completed, matched to an outbound by mode and rules, dialled with retries, tracked in the
// statistics and relayed here.
//
// Tables (rules, sub-rules, rule providers, proxies, proxy providers, sniffer) are replaced as whole
// values under the table lock; every other reader loads the current value without the lock and keeps
// using it. The rule walk holds the lock shared, including the lookups it awaits, so an update waits
// for the walks in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/sync/mutex.h"
#include "common/utils/callback.h"
#include "component/nat/table.h"
#include "component/process/process.h"
#include "constant/inbound_iface.h"
#include "constant/provider_iface.h"
#include "constant/rule_iface.h"
#include "tunnel/mode.h"
#include "tunnel/sniffer_iface.h"
#include "tunnel/statistic/manager.h"

namespace tunnel {

using common::Context;
using common::Result;
using common::net::Task;

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProxyProviderTable = std::map<std::string, constant::ProxyProviderPtr>;
using constant::RuleList;
using constant::SubRuleTable;
using RuleProviderTable = std::map<std::string, constant::RuleProviderPtr>;

// A back-off wait; returns the context's error when it ends first.
using Sleeper = std::function<Task<Result<void>>(Context, std::chrono::nanoseconds)>;
using common::SteadyClock;

// The timing constants of both roads.
inline constexpr std::chrono::milliseconds kPeekTimeout{200};
// The wait for the client's first bytes after a dial that outlasted kPeekTimeout.
inline constexpr std::chrono::milliseconds kLatePeekWait{1};
inline constexpr std::chrono::seconds kDialTimeout{5};
inline constexpr std::chrono::seconds kUDPTimeout{60};
inline constexpr int kMaxRetry = 10;
inline constexpr size_t kUDPQueueSize = 64;
inline constexpr size_t kSenderQueueSize = 128;
// Destinations remembered per UDP flow.
inline constexpr size_t kMaxFlowMappings = 4096;

// max(4, processors).
int UDPQueueCount(int processors);

struct Options {
  statistic::Manager* manager = nullptr;  // the process-wide manager when null
  int udp_queues = 0;                     // 0: UDPQueueCount(processors)
  bool start_udp_workers = true;          // off in tests that fill the queues
  Sleeper sleep;                          // a steady timer when empty
  SteadyClock now;                        // the UDP idle clock; steady_clock::now when empty
};

struct Resolved {
  constant::ProxyPtr proxy;  // always an entry of the proxies table
  constant::RulePtr rule;    // null when no rule decided
};

class packetSender;

class Tunnel final : public constant::Tunnel, public constant::ProviderTunnel {
 public:
  explicit Tunnel(Options options = {});
  ~Tunnel() override;

  // Listener view.
  Task<void> HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr metadata) override;
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
  constant::NatTable* NatTable() override { return nat_.get(); }

  // Provider view.
  std::map<std::string, constant::ProxyProviderPtr> Providers() const override {
    return *proxy_providers_.load();
  }
  std::map<std::string, constant::RuleProviderPtr> RuleProviders() const override {
    return *rule_providers_.load();
  }
  constant::RuleProviderPtr FindRuleProvider(const std::string& name) const override {
    auto providers = rule_providers_.load();
    auto it = providers->find(name);
    return it == providers->end() ? nullptr : it->second;
  }
  common::utils::Callback<constant::RuleProviderPtr>& RuleUpdateCallback() override { return rule_update_; }

  // Configuration applier and control surface.
  // SUB-RULE rules keep a pointer to the sub-rule table they were parsed with: `sub_rules` must be
  // that table, which then lives as long as the rules are in use. Null means no sub-rule lists.
  Task<void> UpdateRules(RuleList rules, std::shared_ptr<const SubRuleTable> sub_rules,
                         RuleProviderTable providers);
  Task<void> UpdateProxies(ProxyTable proxies, ProxyProviderTable providers);
  Task<void> UpdateSniffer(SnifferDispatcherPtr sniffer);
  Task<void> SetSniffing(bool on);
  bool Sniffing() const { return sniffing_.load(); }
  ProxyTable ProxiesWithProviders() const;
  void SetMode(TunnelMode mode) { mode_.store(mode); }
  TunnelMode Mode() const { return mode_.load(); }
  void SetStatus(TunnelStatus status) { status_.store(status); }
  TunnelStatus Status() const { return status_.load(); }
  void SetFindProcessMode(component::process::FindProcessMode mode) { find_process_mode_.store(mode); }
  component::process::FindProcessMode FindProcessMode() const { return find_process_mode_.load(); }
  std::shared_ptr<const RuleList> Rules() const { return rules_.load(); }
  std::shared_ptr<const ProxyTable> Proxies() const { return proxies_.load(); }
  statistic::Manager& Manager() const { return *manager_; }

  // Inner dial: the steps the DNS dialer takes for the connections it opens itself.
  Task<Result<Resolved>> resolveMetadata(constant::MetadataPtr metadata);
  void logMetadata(const constant::Metadata& metadata, const constant::RulePtr& rule,
                   const constant::Connection& conn) const;
  static void logMetadataErr(const constant::Metadata& metadata, const constant::RulePtr& rule,
                             const constant::ProxyAdapter& proxy, const common::Error& err);

 private:
  friend class TunnelPeer;
  // packetSender completes a packet's copy (preHandleMetadata) before resolving its target.
  friend class packetSender;

  // Steps shared by both roads.
  bool statusGate(const constant::Metadata& metadata) const;
  static void fixMetadata(constant::Metadata& metadata);
  static Result<void> preHandleMetadata(constant::Metadata& metadata);
  // Retries `attempt` up to 10 times with back-off waits of 10 ms doubling (randomised) up to 1 s.
  template <typename T>
  Task<Result<T>> retry(Context ctx, std::function<Task<Result<T>>(Context)> attempt,
                        std::function<void(const common::Error&)> on_error);
  static bool shouldStopRetry(const common::Error& err);

  struct LazyLookups;
  Task<Result<Resolved>> match(constant::MetadataPtr metadata, LazyLookups& lazy);
  Task<void> lazyResolve(constant::Metadata& metadata, LazyLookups& lazy);
  void lazyFindProcess(constant::Metadata& metadata, LazyLookups& lazy);
  const RuleList& getRules(const constant::Metadata& metadata, const RuleList& rules,
                           const SubRuleTable& sub_rules) const;
  Result<constant::ProxyPtr> proxyByName(const std::string& name) const;
  Task<Result<void>> Sleep(Context ctx, std::chrono::nanoseconds d);

  // UDP road.
  struct UDPQueues;
  void initUDP();
  Task<void> udpWorker(size_t index);
  Task<void> handleUDPConn(constant::PacketAdapterPtr packet);
  Task<void> udpFlow(constant::PacketAdapterPtr first, constant::PacketSenderPtr sender);
  Task<void> handleUDPToLocal(std::shared_ptr<constant::WriteBackProxy> wb, constant::PacketConnPtr conn,
                              constant::PacketSenderPtr sender, std::string key,
                              common::net::Socksaddr fallback);
  std::chrono::steady_clock::time_point Now() const;

  Options options_;
  statistic::Manager* manager_;
  std::atomic<TunnelMode> mode_{TunnelMode::Rule};
  std::atomic<TunnelStatus> status_{TunnelStatus::Suspend};
  std::atomic<component::process::FindProcessMode> find_process_mode_{
      component::process::FindProcessMode::Strict};

  common::sync::RWMutex tables_lock_;
  std::atomic<std::shared_ptr<const RuleList>> rules_;
  std::atomic<std::shared_ptr<const SubRuleTable>> sub_rules_;
  std::atomic<std::shared_ptr<const RuleProviderTable>> rule_providers_;
  std::atomic<std::shared_ptr<const ProxyTable>> proxies_;
  std::atomic<std::shared_ptr<const ProxyProviderTable>> proxy_providers_;
  std::atomic<SnifferDispatcherPtr> sniffer_;
  std::atomic<bool> sniffing_{false};
  common::utils::Callback<constant::RuleProviderPtr> rule_update_;

  std::shared_ptr<component::nat::Table> nat_;
  std::unique_ptr<UDPQueues> udp_;
  std::once_flag udp_once_;
};

// The process-wide dispatcher.
Tunnel& Default();

}  // namespace tunnel

#include "tunnel/retry.h"
