// The resolver enhancer: tells which name stands behind a destination address, from the fake-IP pools
// and from a bounded map of addresses that real answers carried. Its fields are set before it is
// published and never change afterwards; the pools and the map lock themselves.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/lru/lru.h"
#include "common/netip.h"
#include "component/fakeip/pool.h"
#include "component/fakeip/skipper.h"
#include "component/resolver/resolver.h"
#include "constant/dns.h"

namespace dns {

struct IPHash {
  size_t operator()(const common::IP& ip) const;
};
using Mapping = common::lru::LruCache<common::IP, std::string, IPHash>;

inline constexpr int64_t MappingSize = 4096;

class ResolverEnhancer final : public component::resolver::Enhancer {
 public:
  ResolverEnhancer(bool ipv6, constant::DNSMode mode, component::fakeip::PoolPtr pool4,
                   component::fakeip::PoolPtr pool6, component::fakeip::SkipperPtr skipper, int fake_ip_ttl,
                   bool use_hosts);

  // Carries the previous enhancer's mapping and in-memory fake-IP pairs over; call before publishing.
  void PatchFrom(const ResolverEnhancer& old);

  bool FakeIPEnabled() const override;
  std::pair<std::string, bool> FindHostByIP(const common::IP& ip) const override;
  common::Result<void> FlushFakeIP() override;
  void InsertHostByIP(const common::IP& ip, const std::string& host) override;
  bool IsExistFakeIP(const common::IP& ip) const override;
  bool IsFakeBroadcastIP(const common::IP& ip) const override;
  bool IsFakeIP(const common::IP& ip) const override;
  bool MappingEnabled() const override;
  void StoreFakePoolState() override;

  // What the handler chain reads.
  constant::DNSMode Mode() const { return mode_; }
  const component::fakeip::PoolPtr& FakeIPPool() const { return fakeIPPool_; }
  const component::fakeip::PoolPtr& FakeIPPool6() const { return fakeIPPool6_; }
  const component::fakeip::SkipperPtr& FakeIPSkipper() const { return fakeIPSkipper_; }
  int FakeIPTTL() const { return fakeIPTTL_; }
  const std::shared_ptr<Mapping>& MappingCache() const { return mapping_; }
  bool UseHosts() const { return useHosts_; }

 private:
  constant::DNSMode mode_;
  component::fakeip::PoolPtr fakeIPPool_;
  component::fakeip::PoolPtr fakeIPPool6_;
  component::fakeip::SkipperPtr fakeIPSkipper_;
  int fakeIPTTL_ = 0;
  std::shared_ptr<Mapping> mapping_;
  bool useHosts_;
};

using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

ResolverEnhancerPtr NewEnhancer(bool ipv6, constant::DNSMode mode, component::fakeip::PoolPtr pool4,
                                component::fakeip::PoolPtr pool6, component::fakeip::SkipperPtr skipper,
                                int fake_ip_ttl, bool use_hosts);

}  // namespace dns
