/*
 * Keeps three process-wide prefix lists and answers whether a client's address is accepted and
 * whether it may skip authentication. Setters swap in a whole new list while checks take a
 * snapshot, so connections can be tested during a change. Client addresses are first reduced to a
 * plain IP, which keeps IPv4-mapped clients under the IPv4 prefixes.
 */
#include "listener/auth/client_filter.h"

#include <memory>
#include <optional>

#include "common/sync/snapshot.h"
#include "constant/metadata.h"

namespace listener::auth {

namespace {

using PrefixList = std::shared_ptr<const std::vector<common::Prefix>>;

// A list replaced as one value, read by every accepted connection on every loop.
struct List {
  common::sync::Snapshot<std::vector<common::Prefix>> value;
  void Set(std::vector<common::Prefix> p) {
    value.Set(std::make_shared<const std::vector<common::Prefix>>(std::move(p)));
  }
  PrefixList Get() const { return value.Get(); }
};

List& Allowed() {
  static List l;
  return l;
}
List& DisAllowed() {
  static List l;
  return l;
}
List& SkipAuth() {
  static List l;
  return l;
}

bool PrefixesContains(const std::vector<common::Prefix>& prefixes, const common::IP& ip) {
  if (prefixes.empty() || !ip.IsValid()) return false;
  // The zone is removed so that fe80::1%eth0 can match fe80::/10.
  common::IP addr = ip.Unmap().WithZone({});
  for (const auto& p : prefixes) {
    if (p.Contains(addr)) return true;
  }
  return false;
}

// The client's IP (IPv4-mapped taken as IPv4); nothing when the address carries no IP.
std::optional<common::IP> ClientIP(const common::net::Addr& client) {
  // The metadata record serves as an address parser here: SetRemoteAddr leaves the client's IP in
  // DstIP.
  constant::Metadata m;
  if (!m.SetRemoteAddr(client)) return std::nullopt;
  if (!m.DstIP.IsValid()) return std::nullopt;
  return m.DstIP.Unmap();
}

}  // namespace

void SetAllowedIPs(std::vector<common::Prefix> prefixes) { Allowed().Set(std::move(prefixes)); }
void SetDisAllowedIPs(std::vector<common::Prefix> prefixes) { DisAllowed().Set(std::move(prefixes)); }
void SetSkipAuthPrefixes(std::vector<common::Prefix> prefixes) { SkipAuth().Set(std::move(prefixes)); }
// Returns a copy, which later setter calls do not change.
std::vector<common::Prefix> AllowedIPs() { return *Allowed().Get(); }
std::vector<common::Prefix> DisAllowedIPs() { return *DisAllowed().Get(); }
std::vector<common::Prefix> SkipAuthPrefixes() { return *SkipAuth().Get(); }

bool IsRemoteAddrDisAllowed(const common::net::Addr& client) {
  auto ip = ClientIP(client);
  if (!ip) return false;
  // The snapshot pointer lives until the end of the expression, so the list stays valid during the
  // search even if it is replaced meanwhile.
  if (!PrefixesContains(*Allowed().Get(), *ip)) return false;
  return !PrefixesContains(*DisAllowed().Get(), *ip);
}

bool SkipAuthRemoteAddr(const common::net::Addr& client) {
  auto ip = ClientIP(client);
  return ip && PrefixesContains(*SkipAuth().Get(), *ip);
}

}  // namespace listener::auth
