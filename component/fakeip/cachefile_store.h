// The persistent fake-IP store: one bucket of the cache file. Writes land at once in a small overlay
// that reads consult first, and a task of the store's own commits them in order, many per transaction,
// so a lookup never waits for the disk. Writes the file refuses (a full disk) stay in the overlay, so
// the pool keeps working in memory, and are tried again with back-off until the file takes them; one
// warning is logged per run of failures. Past `keep_unsaved` such entries the oldest go first.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "component/fakeip/store.h"

namespace component::profile::cachefile {
class CacheFile;
}

namespace component::fakeip {

class CachefileStore final : public Store {
 public:
  // `file` must outlive every store on it; `keep_unsaved` bounds the entries kept after failed writes;
  // `retry_after` is the first pause before they are written again (doubling up to 30 s).
  CachefileStore(profile::cachefile::CacheFile& file, std::string bucket, size_t keep_unsaved,
                 std::chrono::milliseconds retry_after = std::chrono::seconds(1));
  // Waits for the writes still queued, trying the unsaved ones once more.
  ~CachefileStore() override;

  // Commits the queued writes (waiting for them): the file is the copy.
  void CloneTo(Store& other) override;
  void DelByIP(const common::IP& ip) override;
  bool Exist(const common::IP& ip) override;
  // Deletes the bucket, waiting for the verdict.
  common::Result<void> FlushFakeIP() override;
  std::optional<common::IP> GetByHost(const std::string& host) override;
  std::optional<std::string> GetByIP(const common::IP& ip) override;
  void PutByHost(const std::string& host, const common::IP& ip) override;
  void PutByIP(const common::IP& ip, const std::string& host) override;
  // Commits the queued writes, and tries the unsaved ones again, waiting for them.
  void Sync() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace component::fakeip
