/*
 * Keeps fake-IP pairs in two independent LRU maps, one per direction. A put fills one direction
 * only, so the caller makes both puts to form a pair, while lookups and deletion by address follow
 * the pair into the other map.
 */
#include "component/fakeip/memory_store.h"

namespace component::fakeip {

using common::IP;

// The key is the raw 4 or 16 address bytes, or empty for an address of neither family.
std::string AddrKey(const IP& ip) {
  if (ip.Is4()) return std::string(ip.Bytes());
  if (ip.Is6()) return std::string(reinterpret_cast<const char*>(ip.Raw16().data()), 16);
  return {};
}

MemoryStore::MemoryStore(int size)
    : cacheIP_(common::lru::WithSize{size}), cacheHost_(common::lru::WithSize{size}) {}

void MemoryStore::CloneTo(Store& other) {
  auto* m = dynamic_cast<MemoryStore*>(&other);
  // A store of another kind receives nothing, and cloning onto itself is a no-op.
  if (m == nullptr || m == this) return;
  cacheIP_.CloneTo(m->cacheIP_);
  cacheHost_.CloneTo(m->cacheHost_);
}

void MemoryStore::DelByIP(const IP& ip) {
  std::string key = AddrKey(ip);
  // The host must be read before its entry goes, since it is the key into the other map.
  if (auto [host, found] = cacheHost_.Get(key); found) cacheIP_.Delete(host);
  cacheHost_.Delete(key);
}

bool MemoryStore::Exist(const IP& ip) { return cacheHost_.Exist(AddrKey(ip)); }

common::Result<void> MemoryStore::FlushFakeIP() {
  cacheIP_.Clear();
  cacheHost_.Clear();
  return {};
}

std::optional<IP> MemoryStore::GetByHost(const std::string& host) {
  auto [ip, found] = cacheIP_.Get(host);
  if (!found) return std::nullopt;
  (void)cacheHost_.Get(AddrKey(ip));  // keeps both halves of the pair recent
  return ip;
}

std::optional<std::string> MemoryStore::GetByIP(const IP& ip) {
  auto [host, found] = cacheHost_.Get(AddrKey(ip));
  if (!found) return std::nullopt;
  (void)cacheIP_.Get(host);
  return host;
}

void MemoryStore::PutByHost(const std::string& host, const IP& ip) { cacheIP_.Set(host, ip); }

void MemoryStore::PutByIP(const IP& ip, const std::string& host) { cacheHost_.Set(AddrKey(ip), host); }

}  // namespace component::fakeip
