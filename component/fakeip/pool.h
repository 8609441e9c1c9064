// The fake-IP pool: hands out addresses of a configured range one per name, in ascending order from
// the network address + 4 to the address before the range's last, then again from the start, taking
// each address over from the name that held it. Pairs live in memory (two bounded LRU maps) or in the
// cache file, which also keeps the allocation position across restarts (StoreState).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/netip.h"
#include "component/fakeip/store.h"

namespace component::profile::cachefile {
class CacheFile;
}

namespace component::fakeip {

// "ipnet don't have valid ip"
extern const common::Error ErrInvalidRange;

class Pool;
using PoolPtr = std::shared_ptr<Pool>;

class Pool {
 public:
  // `size` bounds the memory store; with persistence the pairs live in the process-wide cache file.
  static common::Result<PoolPtr> New(const common::Prefix& ipnet, int size, bool persistence);
  // A persistent pool on `file`. A file without a store (it could not be opened) gives a memory pool.
  static common::Result<PoolPtr> NewOnCacheFile(const common::Prefix& ipnet, int size,
                                                profile::cachefile::CacheFile& file);

  // The address of `host` (lower-cased), handing out the next one for a new name.
  common::IP Lookup(std::string_view host);
  std::optional<std::string> LookBack(const common::IP& ip);
  bool Exist(const common::IP& ip);
  // Forgets every pair; on success hand-out starts again at First().
  common::Result<void> FlushFakeIP();
  // Saves the position and the wrap flag with a cache-file store (waiting for the commit).
  void StoreState();
  // Copies the pairs into `other` when both keep them in memory; over the same range `other` also
  // takes the allocation position (and a persistent `other` keeps the file's pairs).
  void CloneTo(Pool& other);

  const common::IP& Gateway() const { return gateway_; }
  const common::IP& First() const { return first_; }
  const common::IP& Broadcast() const { return last_; }
  const common::Prefix& IPNet() const { return ipnet_; }
  bool Persistent() const { return persistent_; }

 private:
  Pool() = default;
  static common::Result<PoolPtr> Make(const common::Prefix& ipnet, int size,
                                      profile::cachefile::CacheFile* file);
  common::IP get(const std::string& host);
  void restoreState();
  // Runs the flush restoreState left for the first use.
  void Settle();
  common::Result<void> flush();

  common::IP gateway_;
  common::IP first_;
  common::IP last_;
  common::IP offset_;
  bool cycle_ = false;
  bool flush_pending_ = false;
  std::mutex mux_;
  common::Prefix ipnet_;
  std::unique_ptr<Store> store_;
  bool persistent_ = false;
};

}  // namespace component::fakeip
