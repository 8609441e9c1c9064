/*
 * Turns a raw interface listing into an immutable lookup table and answers lookups from a shared,
 * time-limited copy of it. Lookups by name or address start at the process-wide cache, which calls
 * the installed lister, or the system's when none is set, and passes the result to Build. Callers
 * hold their own reference to the table, so a reset or rebuild does not pull it from under them.
 * ListInterfaces goes round the cache.
 */
#include "component/iface/iface.h"

#include <bit>
#include <map>
#include <mutex>

namespace component::iface {

const common::Error ErrIfaceNotFound = common::Error::Sentinel("interface not found");
const common::Error ErrAddrNotFound = common::Error::Sentinel("addr not found");

namespace {

struct Table {
  std::map<std::string, InterfacePtr> by_name;
  std::map<common::IP, InterfacePtr> by_addr;
  // Prefixes of up interfaces, longest first, for the longest-prefix match.
  std::vector<std::pair<common::Prefix, InterfacePtr>> prefixes;
};

using TablePtr = std::shared_ptr<const Table>;

std::optional<common::Prefix> ToPrefix(const RawInterface::Address& a) {
  common::IP ip = common::IP::FromBytes(a.ip);
  if (!ip.IsValid()) return std::nullopt;
  if (a.mask.empty()) {
    ip = ip.Unmap();
    return common::Prefix(ip, ip.BitLen());
  }
  int ones = 0;
  for (unsigned char c : a.mask) ones += std::popcount(c);
  // A four-byte mask counts against 32 bits, so an IPv4-mapped address has to shrink to its IPv4
  // form first.
  if (a.mask.size() == 4) ip = ip.Unmap();
  if (ones > ip.BitLen()) return std::nullopt;
  return common::Prefix(ip, ones);
}

TablePtr Build(const std::vector<RawInterface>& raw) {
  auto t = std::make_shared<Table>();
  for (const RawInterface& r : raw) {
    // Left out entirely, so even a lookup by name reports it as not found.
    if (r.addrs_failed) continue;
    auto itf = std::make_shared<Interface>();
    itf->Index = r.index;
    itf->MTU = r.mtu;
    itf->Name = r.name;
    itf->HardwareAddr = r.hardware_addr;
    itf->Flags = r.flags;
    for (const auto& a : r.addrs) {
      if (auto p = ToPrefix(a); p && p->IsValid()) itf->Addresses.push_back(*p);
    }
    InterfacePtr shared = itf;
    t->by_name[itf->Name] = shared;
    // A down interface can be found by name only.
    if (itf->Flags & FlagUp) {
      for (const auto& p : itf->Addresses) {
        t->by_addr[p.Addr()] = shared;
        t->prefixes.emplace_back(p.Masked(), shared);
      }
    }
  }
  // The stable sort keeps listing order among equal lengths, so the interface listed first wins a
  // tie.
  std::stable_sort(t->prefixes.begin(), t->prefixes.end(),
                   [](const auto& a, const auto& b) { return a.first.Bits() > b.first.Bits(); });
  return t;
}

Lister& CurrentLister() {
  static Lister lister;
  return lister;
}

// The kept table: one build at a time; a result (table or error) is reused for 20 seconds.
class Cache {
 public:
  // The lock stays held during the listing, so callers that arrive meanwhile wait and then share
  // its result.
  common::Result<TablePtr> Get() {
    std::unique_lock lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (result_ && now - built_at_ < std::chrono::seconds(20)) return *result_;
    auto lister = CurrentLister() ? CurrentLister() : Lister(&ListSystemInterfaces);
    auto raw = lister();
    if (raw) {
      result_ = Build(*raw);
    } else {
      result_ = common::Result<TablePtr>(common::Fail(raw.error()));
    }
    // Taken after the listing, so a slow one does not use up part of the 20 seconds.
    built_at_ = std::chrono::steady_clock::now();
    return *result_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    result_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<common::Result<TablePtr>> result_;
  std::chrono::steady_clock::time_point built_at_;
};

Cache& TheCache() {
  static Cache* c = new Cache();
  return *c;
}

common::Result<common::Prefix> Pick(const Interface& itf, const common::IP& dst, bool v4) {
  std::optional<common::Prefix> fallback;
  for (const auto& p : itf.Addresses) {
    bool ok = v4 ? p.Addr().Is4() : (p.Addr().IsValid() && !p.Addr().Is4());
    if (!ok) continue;
    if (!fallback && !p.Addr().IsLinkLocalUnicast()) {
      fallback = p;
      // With no destination, nothing later can beat the first fallback.
      if (!dst.IsValid()) break;
    }
    if (dst.IsValid() && p.Contains(dst)) return p;
  }
  if (fallback) return *fallback;
  return common::Fail(ErrAddrNotFound);
}

}  // namespace

common::Result<common::Prefix> Interface::PickIPv4Addr(const common::IP& destination) const {
  return Pick(*this, destination, true);
}

common::Result<common::Prefix> Interface::PickIPv6Addr(const common::IP& destination) const {
  return Pick(*this, destination, false);
}

common::Result<InterfacePtr> ResolveInterface(const std::string& name) {
  auto t = TheCache().Get();
  if (!t) return common::Fail(t.error());
  auto it = (*t)->by_name.find(name);
  if (it == (*t)->by_name.end()) return common::Fail(ErrIfaceNotFound);
  return it->second;
}

common::Result<InterfacePtr> ResolveInterfaceByAddr(const common::IP& addr) {
  auto t = TheCache().Get();
  if (!t) return common::Fail(t.error());
  if (auto it = (*t)->by_addr.find(addr); it != (*t)->by_addr.end()) return it->second;
  for (const auto& [prefix, itf] : (*t)->prefixes) {
    if (prefix.Contains(addr)) return itf;
  }
  return common::Fail(ErrIfaceNotFound);
}

// A failed listing comes back as an error, not as false; the address of a down interface does not
// count as local.
common::Result<bool> IsLocalIp(const common::IP& addr) {
  auto t = TheCache().Get();
  if (!t) return common::Fail(t.error());
  return (*t)->by_addr.contains(addr);
}

void ResetCache() { TheCache().Reset(); }

common::Result<std::vector<RawInterface>> ListInterfaces() {
  auto lister = CurrentLister() ? CurrentLister() : Lister(&ListSystemInterfaces);
  return lister();
}

void SetListerForTest(Lister lister) {
  CurrentLister() = std::move(lister);
  ResetCache();
}

}  // namespace component::iface
