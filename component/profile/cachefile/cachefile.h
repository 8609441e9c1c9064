// The cache file: state carried from one run to the next (group selections, fake-IP mappings, ETags
// of downloads, subscription info), in one LMDB file with a named database per bucket.
//
// Reads are synchronous: an LMDB read transaction never waits for a writer. Writes are awaitables run
// by the store's own writer thread, which combines the writes queued meanwhile into one transaction
// and commits it durably; the awaiting coroutine resumes on its own executor once its write is
// committed, so an engine thread never waits for the disk. Writes are committed in the order they are
// awaited.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/netip.h"
#include "common/utils/hash.h"

namespace component::profile::cachefile {

inline constexpr char BucketSelected[] = "selected";
inline constexpr char BucketFakeip[] = "fakeip";
inline constexpr char BucketFakeip6[] = "fakeip6";
inline constexpr char BucketETag[] = "etag";
inline constexpr char BucketSubscriptionInfo[] = "subscriptioninfo";

// How long opening waits for another process to release the file.
inline constexpr std::chrono::seconds FileLockTimeout{1};

// Gates the "selected" bucket; set from the profile's store-selected on every apply.
extern std::atomic<bool> StoreSelected;

struct EtagWithHash {
  common::utils::HashType Hash;  // MD5 of the downloaded content
  std::string ETag;
  std::chrono::system_clock::time_point Time{};
  bool operator==(const EtagWithHash&) const = default;
};

// The MessagePack form: a map {"Hash": bin 8 of 16 bytes, "ETag": str, "Time": timestamp ext -1}.
std::string EncodeEtagWithHash(const EtagWithHash& e);
// Fields decoded before a fault are kept, the rest stay zero.
EtagWithHash DecodeEtagWithHash(std::string_view data);

class CacheFile;

class FakeIpStore {
 public:
  FakeIpStore(CacheFile* file, std::string bucket) : file_(file), bucket_(std::move(bucket)) {}
  std::optional<common::IP> GetByHost(std::string_view host) const;
  boost::asio::awaitable<void> PutByHost(std::string_view host, const common::IP& ip);
  std::optional<std::string> GetByIP(const common::IP& ip) const;
  boost::asio::awaitable<void> PutByIP(const common::IP& ip, std::string_view host);
  boost::asio::awaitable<void> DelByIP(const common::IP& ip);
  boost::asio::awaitable<common::Result<void>> FlushFakeIP();

 private:
  CacheFile* file_;
  std::string bucket_;
};

class CacheFile {
 public:
  // Opens (creating) the file at `path`, replacing a damaged or foreign file. A file that cannot be
  // opened gives an object without a store: writes do nothing and reads find nothing.
  static std::unique_ptr<CacheFile> Open(const std::string& path);
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  bool HasDB() const { return db_ != nullptr; }
  const std::string& Path() const { return path_; }

  // The writes copy their arguments before they return, so the awaitable may outlive them.
  boost::asio::awaitable<void> SetSelected(std::string_view group, std::string_view proxy);
  std::optional<std::map<std::string, std::string>> SelectedMap() const;
  boost::asio::awaitable<void> SetETagWithHash(std::string_view url, const EtagWithHash& e);
  EtagWithHash GetETagWithHash(std::string_view url) const;
  boost::asio::awaitable<void> SetSubscriptionInfo(std::string_view name, std::string_view info);
  std::string GetSubscriptionInfo(std::string_view name) const;
  class FakeIpStore FakeIpStore();
  class FakeIpStore FakeIpStore6();
  // Finishes the writes already started, then closes the store (blocking the caller meanwhile).
  common::Result<void> Close();

  // Raw bucket access for the stores above.
  std::optional<std::string> Get(std::string_view bucket, std::string_view key) const;
  // `work` runs on the writer thread inside one write transaction, possibly together with other
  // writers' work and possibly more than once; it returns the transaction's verdict for its own part.
  // The awaitable gives that verdict once the transaction is committed (or has failed).
  struct Txn;
  boost::asio::awaitable<common::Result<void>> Update(std::function<common::Result<void>(Txn&)> work);
  // The same, logging a failure instead of returning it.
  boost::asio::awaitable<void> UpdateLogged(std::function<common::Result<void>(Txn&)> work);

  struct DB;

 private:
  CacheFile() = default;
  std::string path_;
  std::unique_ptr<DB> db_;
};

// Operations inside a write transaction.
struct CacheFile::Txn {
  virtual ~Txn() = default;
  virtual std::optional<std::string> Get(std::string_view bucket, std::string_view key) = 0;
  virtual common::Result<void> Put(std::string_view bucket, std::string_view key, std::string_view value) = 0;
  virtual common::Result<void> Delete(std::string_view bucket, std::string_view key) = 0;
  virtual common::Result<void> DeleteBucket(std::string_view bucket) = 0;
};

// The process-wide cache file at the home directory's cache.db, opened on first use.
CacheFile& DefaultCacheFile();

}  // namespace component::profile::cachefile
