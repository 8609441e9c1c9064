// The in-memory fake-IP store: two LRU maps (host -> address, address -> host), each bounded on its own.
#pragma once

#include <string>

#include "common/lru/lru.h"
#include "component/fakeip/store.h"

namespace component::fakeip {

class MemoryStore final : public Store {
 public:
  explicit MemoryStore(int size);

  void CloneTo(Store& other) override;
  void DelByIP(const common::IP& ip) override;
  bool Exist(const common::IP& ip) override;
  common::Result<void> FlushFakeIP() override;
  std::optional<common::IP> GetByHost(const std::string& host) override;
  std::optional<std::string> GetByIP(const common::IP& ip) override;
  void PutByHost(const std::string& host, const common::IP& ip) override;
  void PutByIP(const common::IP& ip, const std::string& host) override;

 private:
  common::lru::LruCache<std::string, common::IP> cacheIP_;     // host -> address
  common::lru::LruCache<std::string, std::string> cacheHost_;  // AddrKey -> host
};

}  // namespace component::fakeip
