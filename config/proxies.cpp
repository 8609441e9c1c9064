/*
 * Builds the proxies, proxy groups and proxy providers of a configuration and checks how they
 * refer to each other. parseProxies drives the work: built-in proxies, the document's proxies, the
 * providers, then the groups in the order proxyGroupsDagSort gives them, and finally the default
 * provider, the GLOBAL selector and the dialer check. The only state kept between calls is the
 * published list of names, guarded by name_list_mu and replaced once a parse has succeeded.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <shared_mutex>

#include "adapter/adapter.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/reject.h"
#include "adapter/outboundgroup/group_option.h"
#include "adapter/outboundgroup/parser.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/parser.h"
#include "adapter/provider/compatible.h"
#include "adapter/provider/healthcheck.h"
#include "adapter/provider/parse_provider.h"
#include "common/structure/decoder.h"
#include "config/sections.h"

namespace config {

namespace {

using common::Fail;
using common::Unexpected;
using common::structure::Value;

// The two names are treated differently: a document may define its own GLOBAL group, which stops
// the built-in selector from being made, but a provider called default is refused.
constexpr std::string_view kGlobal = "GLOBAL";
constexpr std::string_view kDefaultProvider = "default";

// What the ordering step reads of a group entry.
struct GroupDagOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  static void Describe(common::structure::Fields<GroupDagOption>& f) {
    f.Field("Name", &GroupDagOption::Name, R"(group:"name")")
        .Field("Type", &GroupDagOption::Type, R"(group:"type")")
        .Field("Proxies", &GroupDagOption::Proxies, R"(group:"proxies,omitempty")");
  }
};

// A name in the group graph, whose edges run from a group to its members. data is set only for
// names defined as groups; a plain proxy, or a name nothing defines, is a node without data.
// outdegree and from are filled only once a loop has been found.
struct GraphNode {
  int indegree = 0;
  int outdegree = 0;
  std::optional<Value> data;
  GroupDagOption option;
  std::vector<std::string> from;
};

std::shared_mutex name_list_mu;
std::shared_ptr<const std::vector<std::string>> name_list =
    std::make_shared<const std::vector<std::string>>();

}  // namespace

void SetProxyNameList(std::shared_ptr<const std::vector<std::string>> names) {
  std::unique_lock lock(name_list_mu);
  name_list = std::move(names);
}

// Returns a snapshot: the shared pointer keeps the caller's list alive and unchanged after
// SetProxyNameList has installed another.
std::shared_ptr<const std::vector<std::string>> GetProxyNameList() {
  std::shared_lock lock(name_list_mu);
  return name_list;
}

// Reorders groups so that each follows the groups it lists, by repeatedly removing names that no
// remaining group mentions. With A listing B and x, and B listing y, only A starts at count 0: A
// takes the last slot, then B the one before it, giving B, A. On failure the vector is left as it
// was.
common::Result<void> proxyGroupsDagSort(std::vector<Value>& groups) {
  // The table keeps insertion order so that the error lists names in a stable order.
  std::vector<std::string> order;
  std::map<std::string, GraphNode> graph;
  auto node = [&](const std::string& name) -> GraphNode& {
    auto [it, inserted] = graph.try_emplace(name);
    if (inserted) order.push_back(name);
    return it->second;
  };
  for (const auto& mapping : groups) {
    GroupDagOption option;
    if (auto r = common::structure::GroupDecoder().Decode(mapping, &option); !r) {
      return Fail(fmt::format("ProxyGroup {}: {}", option.Name, r.error().Text()));
    }
    // An earlier group may have created the node by mentioning the name; only a node that carries
    // data is a second definition.
    if (auto it = graph.find(option.Name); it != graph.end() && it->second.data) {
      return Fail(fmt::format("ProxyGroup {}: duplicate group name", option.Name));
    }
    GraphNode& n = node(option.Name);
    n.data = mapping;
    n.option = option;
    // A member listed twice counts twice here and is taken off twice below, so its count still
    // reaches zero.
    for (const auto& member : option.Proxies) node(member).indegree++;
  }

  std::deque<std::string> queue;
  for (const auto& name : order) {
    if (graph.at(name).indegree == 0) queue.push_back(name);
  }
  std::size_t index = groups.size();
  std::vector<Value> sorted(groups.size());
  while (!queue.empty()) {
    std::string name = queue.front();
    queue.pop_front();
    auto it = graph.find(name);
    GraphNode& n = it->second;
    if (n.data) {
      // Filled from the back, because a group leaves the queue before the groups it contains.
      sorted[--index] = *n.data;
      for (const auto& member : n.option.Proxies) {
        auto m = graph.find(member);
        if (m != graph.end() && --m->second.indegree == 0) queue.push_back(member);
      }
    }
    graph.erase(it);
  }
  // An empty graph means that every group has its slot. Names left over are in a loop or reachable
  // from one, as their counts cannot reach zero.
  if (graph.empty()) {
    groups = std::move(sorted);
    return {};
  }

  // Peel off the groups that lead out of the loops; what remains is in or between loops.
  for (auto& [name, n] : graph) {
    if (!n.data) continue;
    for (const auto& member : n.option.Proxies) {
      n.outdegree++;
      if (auto m = graph.find(member); m != graph.end()) m->second.from.push_back(name);
    }
  }
  // Starts from names without members. With A listing B and x, and B listing A, x is peeled off
  // while A and B stay, so the error lists A B.
  for (const auto& name : order) {
    auto it = graph.find(name);
    if (it != graph.end() && it->second.outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = queue.front();
    queue.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    for (const auto& f : it->second.from) {
      auto m = graph.find(f);
      if (m != graph.end() && --m->second.outdegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::vector<std::string> left;
  for (const auto& name : order) {
    if (graph.contains(name)) left.push_back(name);
  }
  return Fail(fmt::format("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]",
                          fmt::join(left, " ")));
}

// Runs on the finished map, so a dialer-proxy may name a built-in proxy, a later entry or a group.
common::Result<void> validateDialerProxies(const ProxyMap& proxies) {
  std::map<std::string, std::string> chain;
  for (const auto& [name, proxy] : proxies) {
    std::string dialer = proxy->ProxyInfo().DialerProxy;
    if (dialer.empty()) continue;
    if (!proxies.contains(dialer))
      return Fail(fmt::format("proxy [{}] dialer-proxy [{}] not found", name, dialer));
    chain[name] = dialer;
  }
  // A chain that reaches a proxy already known to end ends too, so each proxy is walked once.
  std::set<std::string> ends;
  for (const auto& [start, _] : chain) {
    std::set<std::string> visited;
    std::string current = start;
    for (;;) {
      if (ends.contains(current)) break;
      // Meeting a name twice in one walk means a circle: a to b to a fails at the second a. The
      // message names the proxy where the walk began, which may merely lead into the circle.
      if (!visited.insert(current).second) {
        return Fail(fmt::format("proxy [{}] has circular dialer-proxy dependency", start));
      }
      auto it = chain.find(current);
      if (it == chain.end()) break;
      current = it->second;
    }
    ends.insert(visited.begin(), visited.end());
  }
  return {};
}

common::Result<ParsedProxies> parseProxies(const RawConfig& cfg) {
  ParsedProxies out;
  auto& proxies = out.proxies;
  auto& providers = out.providers;
  // Stored first, so that a document entry with one of these names fails as a duplicate. Only
  // DIRECT and REJECT also enter the name list.
  proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  proxies["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
  proxies["REJECT-DROP"] = adapter::NewProxy(adapter::outbound::NewRejectDrop());
  proxies["COMPATIBLE"] = adapter::NewProxy(adapter::outbound::NewCompatible());
  proxies["PASS"] = adapter::NewProxy(adapter::outbound::NewPass());
  auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"DIRECT", "REJECT"});
  std::vector<std::string> all_proxies;

  const std::vector<Value> entries = cfg.Proxy ? *cfg.Proxy : std::vector<Value>{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto proxy = adapter::ParseProxy(entries[i]);
    if (!proxy) return Fail(common::Wrapf(proxy.error(), "proxy {}: {}", i, proxy.error().Text()));
    std::string name = (*proxy)->Name();
    if (proxies.contains(name)) return Fail(fmt::format("proxy {} is the duplicate name", name));
    proxies[name] = std::move(*proxy);
    names->push_back(name);
    all_proxies.push_back(name);
  }

  std::vector<Value> groups = cfg.ProxyGroup ? *cfg.ProxyGroup : std::vector<Value>{};
  bool global_defined = false;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Value* name = groups[i].Find("name");
    if (name == nullptr || name->kind() != Value::Kind::String) {
      return Fail(fmt::format("proxy group {}: missing name", i));
    }
    if (name->AsString() == kGlobal) global_defined = true;
    // Collected before the sort, so the published list keeps the groups in document order.
    names->push_back(name->AsString());
  }
  if (auto r = proxyGroupsDagSort(groups); !r) return Unexpected(r.error());

  std::vector<std::string> provider_names;
  if (cfg.ProxyProvider) {
    for (const auto& [name, options] : *cfg.ProxyProvider) {
      if (name == kDefaultProvider) {
        return Fail(fmt::format("can not defined a provider called `{}`", kDefaultProvider));
      }
      auto provider = adapter::provider::ParseProxyProvider(name, options);
      if (!provider) {
        return Fail(common::Wrapf(provider.error(), "parse proxy provider {} error: {}", name,
                                  provider.error().Text()));
      }
      providers[name] = std::move(*provider);
      provider_names.push_back(name);
    }
  }
  std::sort(all_proxies.begin(), all_proxies.end());
  std::sort(provider_names.begin(), provider_names.end());

  // Depends on the sorted order: by the time a group is parsed, proxies already holds the groups
  // it lists.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    auto group =
        adapter::outboundgroup::ParseProxyGroup(groups[i], proxies, providers, all_proxies, provider_names);
    if (!group) return Fail(common::Wrapf(group.error(), "proxy group[{}]: {}", i, group.error().Text()));
    std::string name = (*group)->Name();
    if (proxies.contains(name)) return Fail(fmt::format("proxy group {}: the duplicate name", name));
    proxies[name] = adapter::NewProxy(std::move(*group));
  }

  // The default provider offers DIRECT, REJECT, the document's proxies and then its groups,
  // leaving out those of type Pass.
  std::vector<constant::ProxyPtr> members;
  for (const auto& name : *names) {
    auto it = proxies.find(name);
    if (it == proxies.end() || it->second->Type() == constant::AdapterType::Pass) continue;
    members.push_back(it->second);
  }
  auto hc = adapter::provider::NewHealthCheck(members, "", 5000, 0, true, {});
  auto def = adapter::provider::NewCompatibleProvider(std::string(kDefaultProvider), members, hc);
  if (!def) return Unexpected(def.error());
  providers[std::string(kDefaultProvider)] = *def;

  if (!global_defined) {
    adapter::outboundgroup::GroupCommonOption option;
    option.Name = std::string(kGlobal);
    auto selector = adapter::outboundgroup::NewSelector(option, {providers[std::string(kDefaultProvider)]});
    proxies[std::string(kGlobal)] = adapter::NewProxy(std::move(selector));
  }

  if (auto r = validateDialerProxies(proxies); !r) return Unexpected(r.error());
  // Published last, so a configuration that fails any check leaves the previous list in place.
  SetProxyNameList(std::move(names));
  return out;
}

}  // namespace config
