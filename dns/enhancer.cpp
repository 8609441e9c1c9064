/*
 * Answers which name stands behind an address, and whether an address is a fake one. FindHostByIP
 * asks the IPv4 pool, then the IPv6 pool, then the mapping of real addresses. The constructor
 * decides which of these exist, and a null pointer stands for a part that is switched off, so the
 * other methods test each one before use.
 */
#include "dns/enhancer.h"

#include <string_view>
#include <vector>

namespace dns {

using common::IP;
using component::fakeip::Pool;
using constant::DNSMode;

size_t IPHash::operator()(const IP& ip) const {
  const auto& raw = ip.Raw16();
  // The bit length is mixed in so that addresses with equal raw bytes but different lengths hash
  // apart.
  return std::hash<std::string_view>()(
             std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())) ^
         static_cast<size_t>(ip.BitLen());
}

namespace {

// In the range but neither its gateway nor its last address.
bool InPool(const component::fakeip::PoolPtr& p, const IP& ip) {
  return p && p->IPNet().Contains(ip) && ip != p->Gateway() && ip != p->Broadcast();
}

}  // namespace

ResolverEnhancer::ResolverEnhancer(bool ipv6, DNSMode mode, component::fakeip::PoolPtr pool4,
                                   component::fakeip::PoolPtr pool6, component::fakeip::SkipperPtr skipper,
                                   int fake_ip_ttl, bool use_hosts)
    : mode_(mode), useHosts_(use_hosts) {
  // Normal mode leaves the pools, the skipper and the mapping null and the TTL at 0.
  if (mode == DNSMode::Normal) return;
  fakeIPPool_ = std::move(pool4);
  if (ipv6) fakeIPPool6_ = std::move(pool6);
  fakeIPSkipper_ = std::move(skipper);
  // Never below one second: 0 and -5 both become 1, while 300 stays.
  fakeIPTTL_ = fake_ip_ttl > 0 ? fake_ip_ttl : 1;
  mapping_ = Mapping::New(common::lru::WithSize{MappingSize});
}

ResolverEnhancerPtr NewEnhancer(bool ipv6, DNSMode mode, component::fakeip::PoolPtr pool4,
                                component::fakeip::PoolPtr pool6, component::fakeip::SkipperPtr skipper,
                                int fake_ip_ttl, bool use_hosts) {
  return std::make_shared<ResolverEnhancer>(ipv6, mode, std::move(pool4), std::move(pool6),
                                            std::move(skipper), fake_ip_ttl, use_hosts);
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& old) {
  // Each part is copied only when both sides have it, so a change from or to Normal mode carries
  // nothing.
  if (mapping_ && old.mapping_) old.mapping_->CloneTo(*mapping_);
  if (fakeIPPool_ && old.fakeIPPool_) old.fakeIPPool_->CloneTo(*fakeIPPool_);
  if (fakeIPPool6_ && old.fakeIPPool6_) old.fakeIPPool6_->CloneTo(*fakeIPPool6_);
}

bool ResolverEnhancer::FakeIPEnabled() const { return mode_ == DNSMode::FakeIP; }

bool ResolverEnhancer::MappingEnabled() const {
  return mode_ == DNSMode::FakeIP || mode_ == DNSMode::RedirHost;
}

bool ResolverEnhancer::IsFakeIP(const IP& ip) const {
  // The mode is tested because other modes may hold a pool too.
  if (mode_ != DNSMode::FakeIP) return false;
  return InPool(fakeIPPool_, ip) || InPool(fakeIPPool6_, ip);
}

bool ResolverEnhancer::IsFakeBroadcastIP(const IP& ip) const {
  if (mode_ != DNSMode::FakeIP) return false;
  return (fakeIPPool_ && ip == fakeIPPool_->Broadcast()) || (fakeIPPool6_ && ip == fakeIPPool6_->Broadcast());
}

// Asks the pools about this very address, where IsFakeIP only tests the range.
bool ResolverEnhancer::IsExistFakeIP(const IP& ip) const {
  if (mode_ != DNSMode::FakeIP) return false;
  return (fakeIPPool_ && fakeIPPool_->Exist(ip)) || (fakeIPPool6_ && fakeIPPool6_->Exist(ip));
}

// Goes by the pointers, not the mode. A miss gives an empty name and false.
std::pair<std::string, bool> ResolverEnhancer::FindHostByIP(const IP& ip) const {
  for (const auto* p : {&fakeIPPool_, &fakeIPPool6_}) {
    if (*p) {
      if (auto host = (*p)->LookBack(ip)) return {std::move(*host), true};
    }
  }
  if (mapping_) {
    if (auto [host, found] = mapping_->Get(ip); found) return {std::move(host), true};
  }
  return {{}, false};
}

void ResolverEnhancer::InsertHostByIP(const IP& ip, const std::string& host) {
  if (mapping_) mapping_->Set(ip, host);
}

// A failure in one pool does not stop the flush of the other. One error is returned as it is, two
// are joined; the mapping is left alone.
common::Result<void> ResolverEnhancer::FlushFakeIP() {
  std::vector<common::Error> errs;
  for (const auto* p : {&fakeIPPool_, &fakeIPPool6_}) {
    if (*p) {
      if (auto r = (*p)->FlushFakeIP(); !r) errs.push_back(r.error());
    }
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return common::Fail(errs.front());
  return common::Fail(common::Error::Join(std::move(errs)));
}

void ResolverEnhancer::StoreFakePoolState() {
  if (fakeIPPool_) fakeIPPool_->StoreState();
  if (fakeIPPool6_) fakeIPPool6_->StoreState();
}

}  // namespace dns
