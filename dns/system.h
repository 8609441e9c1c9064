// The system resolver: the DNS servers the operating system is configured with (on Linux the
// nameserver lines of /etc/resolv.conf), one plain UDP upstream each, all asked at once. The list is
// read again at the first query more than 300 s after the last read that found a server; a server
// that leaves the list stops being asked at once and is forgotten after 14 reads without it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "dns/client.h"

namespace dns {

class Resolvers;

// Where the system's servers come from. Tests point it at a file of their own and a port of theirs.
struct SystemDnsSource {
  std::string path = "/etc/resolv.conf";
  std::string port = "53";
};

// The servers of the system list in order, without duplicates: address texts, IPv6 with its zone.
Result<std::vector<std::string>> dnsReadConfig(const std::string& path);

class systemClient final : public dnsClient {
 public:
  static constexpr std::chrono::seconds kFlushInterval{300};
  static constexpr uint32_t kMaxDisableTimes = 12;

  // `defaultNS` answers while no system server is usable; empty for a configured `system` server.
  explicit systemClient(std::vector<dnsClientPtr> defaultNS = {}, SystemDnsSource source = {},
                        common::SteadyClock now = {});

  // "system(udp://192.168.1.1:53)", "system[defaultNS](udp://114.114.114.114:53,...)". May read the
  // system list.
  std::string Address() const override;
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override {}

 private:
  struct systemDnsClient {
    uint32_t disableTimes = 0;
    dnsClientPtr client;
  };
  std::pair<std::vector<dnsClientPtr>, std::optional<common::Error>> getDnsClients() const;
  // The clients to ask: the system's, or the fallback servers when there are none.
  std::pair<std::vector<dnsClientPtr>, std::optional<common::Error>> clientsInUse(bool* fallback) const;

  const SystemDnsSource source_;
  const common::SteadyClock now_;
  const std::vector<dnsClientPtr> defaultNS_;
  mutable std::mutex mu_;
  mutable std::map<std::string, systemDnsClient> dnsClients_;
  mutable std::optional<std::chrono::steady_clock::time_point> lastFlush_;
};

// The process-wide fallback resolver: only upstream a systemClient whose fallback servers are
// 114.114.114.114:53 and 8.8.8.8:53 over UDP.
std::shared_ptr<Resolvers> NewSystemResolver(SystemDnsSource source = {});

// Installs NewSystemResolver() as component::resolver::SystemResolver, once; later calls do nothing.
// The program calls it at start, before anything can look a name up.
void InitSystemResolver();

}  // namespace dns
