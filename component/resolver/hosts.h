// Static host entries: the configured hosts table and the fall-back to the system hosts file.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/netip.h"
#include "component/trie/domain.h"

namespace component::resolver {

// One entry: a list of addresses, or an alias to another domain.
struct HostValue {
  bool IsDomain = false;
  std::vector<common::IP> IPs;
  std::string Domain;

  common::Result<common::IP> RandIP() const;
  bool operator==(const HostValue&) const = default;
};

common::Result<HostValue> NewHostValue(const std::vector<std::string>& value);
common::Result<HostValue> NewHostValueByDomain(std::string_view domain);
common::Result<HostValue> NewHostValueByIPs(std::vector<common::IP> ips);

// The hosts table: domain patterns ("example.com", "*.example.com", "+.example.com", ".example.com")
// mapped to entries. Built once, then only searched.
class Hosts {
 public:
  Hosts() = default;
  // Searches a table built elsewhere (the configuration's hosts section); Insert is then refused.
  explicit Hosts(std::shared_ptr<const trie::DomainTrie<HostValue>> shared) : shared_(std::move(shared)) {}

  // Fails with "invalid domain" for a pattern that is not a domain.
  common::Result<void> Insert(std::string_view pattern, HostValue value);

  // `domain` true asks for an alias, false for addresses. The value is returned whenever the walk
  // found one; the flag tells whether its kind is the one asked for.
  std::pair<std::optional<HostValue>, bool> Search(std::string_view name, bool domain) const;

 private:
  const HostValue* Find(std::string_view name) const;
  trie::DomainTrie<HostValue> trie_;
  std::shared_ptr<const trie::DomainTrie<HostValue>> shared_;
};

// Switches of the system hosts fall-back.
extern std::atomic<bool> DisableSystemHosts;  // DISABLE_SYSTEM_HOSTS, read at process start
extern std::atomic<bool> UseSystemHosts;      // the DNS section's use-system-hosts

// The system hosts file lookup: address texts and the canonical name, empty when not found.
std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host);
// Points LookupStaticHost at another file (/etc/hosts by default) with a fresh cache.
void SetSystemHostsPath(std::string path);

// The system hosts file cache; one process-wide instance backs LookupStaticHost. Tests build their
// own with a file path and a clock.
class StaticHostsCache {
 public:
  explicit StaticHostsCache(std::string path, common::SteadyClock clock = {});
  ~StaticHostsCache();

  std::pair<std::vector<std::string>, std::string> Lookup(std::string_view host);
  // Number of times the file was parsed.
  int Reads() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace component::resolver
