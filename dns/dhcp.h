// The upstream of a "dhcp://<interface>" server: the DNS servers the DHCP server on that interface
// hands out, each a plain UDP upstream sent out of that interface, all asked at once. They are learnt
// at the first query and again at the first query after an hour, or after the interface's IPv4
// address changed (looked at no more than every 20 s); later queries use the old servers while a
// renewal runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/netip.h"
#include "dns/client.h"

namespace dns {

class dhcpClient final : public dnsClient {
 public:
  using LookupFunc = std::function<Task<Result<std::vector<common::IP>>>(Context ctx, std::string ifaceName)>;
  // The interface's IPv4 address and prefix length.
  using AddrFunc = std::function<Result<common::Prefix>(const std::string& ifaceName)>;

  static constexpr std::chrono::seconds kIfaceInterval{20};
  static constexpr std::chrono::hours kDNSInterval{1};
  static constexpr std::chrono::seconds kLookupTimeout{60};

  // Empty functions are the system's: the wall clock, a DHCP DISCOVER, the interface table.
  explicit dhcpClient(std::string ifaceName, common::SteadyClock now = {}, LookupFunc lookup = {},
                      AddrFunc addr = {});

  std::string Address() const override;
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override;

  // Shared with the lookup task, which may outlive the client.
  struct State;

 private:
  Task<Result<std::vector<dnsClientPtr>>> resolve(Context ctx);
  std::vector<dnsClientPtr> learnt() const;

  std::shared_ptr<State> st_;
};

}  // namespace dns
