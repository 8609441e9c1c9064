// Where a fake-IP pool keeps its name <-> address pairs. Store operations are called with the pool's
// lock held and never wait for the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/netip.h"

namespace component::fakeip {

class Store {
 public:
  virtual ~Store() = default;
  // Copies this store's pairs into `other` when both keep them in memory; otherwise does nothing.
  virtual void CloneTo(Store& other) = 0;
  // Removes the address and the name it is paired with.
  virtual void DelByIP(const common::IP& ip) = 0;
  virtual bool Exist(const common::IP& ip) = 0;
  virtual common::Result<void> FlushFakeIP() = 0;
  virtual std::optional<common::IP> GetByHost(const std::string& host) = 0;
  virtual std::optional<std::string> GetByIP(const common::IP& ip) = 0;
  virtual void PutByHost(const std::string& host, const common::IP& ip) = 0;
  virtual void PutByIP(const common::IP& ip, const std::string& host) = 0;
  // Makes every write so far durable before returning (a no-op in memory).
  virtual void Sync() {}
};

// Keys of the pool's state in a persistent store, beside the host names.
inline constexpr char OffsetKey[] = "key-offset-fake-ip";
inline constexpr char CycleKey[] = "key-cycle-fake-ip";
inline bool IsStateKey(std::string_view host) { return host == OffsetKey || host == CycleKey; }

// The key of an address: its 4 or 16 bytes in network order, zone dropped.
std::string AddrKey(const common::IP& ip);

}  // namespace component::fakeip
