/*
 * Resolves through the name servers in the system's DNS configuration, which is read again when a
 * call finds the last good read too old. ExchangeContext and Address both go through clientsInUse,
 * which takes the current set from getDnsClients or, if that is empty, the default servers. Calls
 * share the client map and the flush time under mu_.
 */
#include "dns/system.h"

#include <fmt/format.h>

#include "component/resolver/relay.h"
#include "dns/client_factory.h"
#include "dns/resolver.h"
#include "dns/util.h"
#include "log/log.h"

namespace dns {

// Without a given clock the steady clock is used, so wall-clock changes do not affect the refresh
// interval.
systemClient::systemClient(std::vector<dnsClientPtr> defaultNS, SystemDnsSource source,
                           common::SteadyClock now)
    : source_(std::move(source)),
      now_(now ? std::move(now) : common::SteadyClock([] { return std::chrono::steady_clock::now(); })),
      defaultNS_(std::move(defaultNS)) {}

std::pair<std::vector<dnsClientPtr>, std::optional<common::Error>> systemClient::getDnsClients() const {
  std::lock_guard lock(mu_);
  std::optional<common::Error> read_err;
  const auto now = now_();
  if (!lastFlush_ || now - *lastFlush_ > kFlushInterval) {
    auto list = dnsReadConfig(source_.path);
    if (!list) {
      // A failed read leaves the map as it was, so clients already known stay in use.
      read_err = list.error();
    } else {
      logging::Debugln("[DNS] system dns update to [{}]", fmt::join(*list, " "));
      for (const auto& addr : *list) {
        if (dnsClients_.contains(addr) || component::resolver::IsSystemDnsBlacklisted({addr})) continue;
        NameServer ns{"udp", common::JoinHostPort(addr, source_.port), nullptr, "", {}, false};
        dnsClients_[addr] = systemDnsClient{0, transform({ns}, nullptr).front()};
      }
      bool any = false;
      for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
        if (std::find(list->begin(), list->end(), it->first) != list->end()) {
          // Zero means listed. A server missing from the list counts up 1, 2, 3 per read and is
          // erased once a read finds it above kMaxDisableTimes; if it returns earlier, its client
          // is reused.
          it->second.disableTimes = 0;
          any = true;
        } else if (it->second.disableTimes > kMaxDisableTimes) {
          it = dnsClients_.erase(it);
          continue;
        } else {
          ++it->second.disableTimes;
        }
        ++it;
      }
      // Moves only if a listed server is in the map, so an empty or fully blacklisted list is read
      // again on the next call.
      if (any) lastFlush_ = now;
    }
  }
  std::vector<dnsClientPtr> clients;
  for (const auto& [addr, entry] : dnsClients_)
    if (entry.disableTimes == 0) clients.push_back(entry.client);
  // A read error matters only when no client is left to use.
  if (!clients.empty()) read_err.reset();
  return {std::move(clients), std::move(read_err)};
}

std::pair<std::vector<dnsClientPtr>, std::optional<common::Error>> systemClient::clientsInUse(
    bool* fallback) const {
  auto [clients, err] = getDnsClients();
  *fallback = false;
  if (clients.empty() && !defaultNS_.empty()) {
    *fallback = true;
    // The default servers also hide a read error.
    return {defaultNS_, std::nullopt};
  }
  return {std::move(clients), std::move(err)};
}

std::string systemClient::Address() const {
  bool fallback = false;
  auto [clients, err] = clientsInUse(&fallback);
  std::string out = fallback ? "system[defaultNS](" : "system(";
  for (size_t i = 0; i < clients.size(); ++i) {
    if (i > 0) out += ',';
    out += clients[i]->Address();
  }
  return out + ")";
}

Task<Result<Msg>> systemClient::ExchangeContext(Context ctx, Msg query) {
  bool fallback = false;
  auto [clients, err] = clientsInUse(&fallback);
  if (err) co_return common::Fail(*err);
  BatchResult r = co_await batchExchange(std::move(ctx), std::move(clients), std::move(query));
  co_return std::move(r.msg);
}

std::shared_ptr<Resolvers> NewSystemResolver(SystemDnsSource source) {
  // Supplies the group and its default resolver; only the main resolver is replaced below.
  auto group = NewResolver(Config{});
  std::vector<NameServer> fallback = {{"udp", "114.114.114.114:53", nullptr, "", {}, false},
                                      {"udp", "8.8.8.8:53", nullptr, "", {}, false}};
  Resolver::Parts p;
  p.main = {std::make_shared<systemClient>(transform(fallback, nullptr), std::move(source))};
  p.cache = newCache("", 0);
  p.defaultResolver = group->Resolver->DefaultResolver();
  group->Resolver = std::make_shared<Resolver>(std::move(p));
  return group;
}

void InitSystemResolver() {
  // Later calls keep the first resolver, with its clients and cache.
  static std::once_flag once;
  std::call_once(once, [] { component::resolver::SystemResolver.store(NewSystemResolver()); });
}

}  // namespace dns
