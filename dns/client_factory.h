// From configured name servers to upstream clients: the kind chosen by the server's network, the
// client-subnet and refused-type wrappers its parameters ask for, and the rcode pseudo-server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/netip.h"
#include "dns/client.h"

namespace dns {

// One configured upstream.
struct NameServer {
  std::string Net;   // the network of its kind (dns/upstream_kind.h); "" is UDP
  std::string Addr;  // host:port; the interface name for "dhcp", the code name for "rcode"
  constant::ProxyAdapterPtr ProxyAdapter;
  std::string ProxyName;  // an outbound's name, "RULES", an interface name, or empty
  dns::Params Params;
  bool PreferH3 = false;

  bool Equal(const NameServer& other) const;
};

// "unsupported DNS upstream kind: %s"
extern const std::string_view kUnsupportedUpstreamKind;

// One client per server, in order. `r` resolves the servers' host names (none for the servers that
// resolve the others'). Kinds whose transport is not built yet answer every query with the error
// "unsupported DNS upstream kind: <net>".
std::vector<dnsClientPtr> transform(const std::vector<NameServer>& servers,
                                    component::resolver::ResolverPtr r);

// The wrappers; each returns `client` itself when the parameters ask for nothing.
dnsClientPtr warpClientWithEdns0Subnet(dnsClientPtr client, const Params& params);
dnsClientPtr warpClientWithDisableTypes(dnsClientPtr client, const Params& params);

// Refuses queries asking a type of the set (the empty reply, no upstream traffic) and strips records of
// those types from every answer.
class clientWithDisableTypes final : public dnsClient {
 public:
  clientWithDisableTypes(dnsClientPtr client, std::set<uint16_t> disable_types)
      : client_(std::move(client)), disableTypes_(std::move(disable_types)) {}
  std::string Address() const override { return client_->Address(); }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override { client_->ResetConnection(); }
  const std::set<uint16_t>& DisableTypes() const { return disableTypes_; }

 private:
  dnsClientPtr client_;
  std::set<uint16_t> disableTypes_;
};

// Adds the client-subnet option to a copy of every query.
class clientWithEdns0Subnet final : public dnsClient {
 public:
  clientWithEdns0Subnet(dnsClientPtr client, common::Prefix prefix, bool override)
      : client_(std::move(client)), ecsPrefix_(std::move(prefix)), ecsOverride_(override) {}
  std::string Address() const override { return client_->Address(); }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override { client_->ResetConnection(); }
  const common::Prefix& Prefix() const { return ecsPrefix_; }

 private:
  dnsClientPtr client_;
  common::Prefix ecsPrefix_;
  bool ecsOverride_;
};

// Answers every query with its own response code, without any network traffic.
class rcodeClient final : public dnsClient {
 public:
  rcodeClient(uint16_t rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override {}
  uint16_t Rcode() const { return rcode_; }

 private:
  uint16_t rcode_;
  std::string addr_;
};

// The code of "success", "format_error", "server_failure", "name_error", "not_implemented" or
// "refused"; none for another name.
std::optional<uint16_t> RcodeOf(std::string_view name);
// The configuration refuses a name RcodeOf does not know before a resolver is built (an unknown one
// reads as "server_failure" here).
std::shared_ptr<rcodeClient> newRCodeClient(const std::string& name);

}  // namespace dns
