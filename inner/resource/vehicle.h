// Where a provider's content comes from: a local file, or a URL with a local cache file. Both write
// accepted content by replacing the file atomically, so a failed write leaves the old file intact.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/hash.h"
#include "constant/provider_iface.h"
#include "inner/http/request.h"

namespace component::profile::cachefile {
class CacheFile;
}

namespace inner::resource {

using common::Result;
using common::net::Task;
using common::utils::HashType;
using ReadResult = std::pair<std::vector<uint8_t>, HashType>;

// HTTP vehicles reading at once, process-wide; further reads wait for a place (bounded by their
// context, not by their time-out).
inline constexpr int kMaxFetchesInFlight = 4;

// Whether HTTP vehicles send and keep entity tags; true by default.
extern std::atomic<bool> ETagSupport;
void SetETag(bool on);

// Writes `content` to a temporary file beside `path` (the missing folders created with mode 0755),
// flushes it and renames it over `path`. A symbolic link is written through to its target.
Result<void> SafeWrite(const std::string& path, std::span<const uint8_t> content);

class FileVehicle final : public constant::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  // The whole file and its MD5; the context and the previous digest are not used.
  Task<Result<ReadResult>> Read(common::Context ctx, const HashType& previous) override;
  constant::VehicleType Type() const override { return constant::VehicleType::File; }
  std::string Url() const override { return {}; }
  Result<void> Write(std::span<const uint8_t> content) override { return SafeWrite(path_, content); }

 private:
  std::string path_;
};

class HTTPVehicle final : public constant::Vehicle {
 public:
  // Called with each response before its status is judged.
  using InRead = std::function<void(const component::http::Response&)>;

  // `timeout` bounds one whole read (<= 0: none); `sizeLimit` > 0 cuts the body (or fails the read, see
  // SetFailOverSizeLimit), otherwise bodies above http::kDefaultMaxBodyBytes (16 MiB) fail, so a read
  // holds at most the larger of the two. `cache` keeps the entity tags (null: the process-wide file).
  HTTPVehicle(std::string url, std::string path, std::string proxy, http::HeaderMap header,
              std::chrono::nanoseconds timeout, int64_t sizeLimit,
              component::profile::cachefile::CacheFile* cache = nullptr);

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  // New content with its MD5; on 304 (after If-None-Match) no bytes and `previous`. Any other
  // non-2xx status fails with the status line's code and reason.
  Task<Result<ReadResult>> Read(common::Context ctx, const HashType& previous) override;
  constant::VehicleType Type() const override { return constant::VehicleType::HTTP; }
  std::string Url() const override { return url_; }
  Result<void> Write(std::span<const uint8_t> content) override { return SafeWrite(path_, content); }

  // Install before the fetcher runs.
  void SetInRead(InRead f) { inRead_ = std::move(f); }
  // A body longer than the size limit fails the read instead of being cut. Set before the fetcher runs.
  void SetFailOverSizeLimit(bool fail) { failOverSizeLimit_ = fail; }

 private:
  component::profile::cachefile::CacheFile& Cache() const;

  std::string url_;
  std::string path_;
  std::string proxy_;
  http::HeaderMap header_;
  std::chrono::nanoseconds timeout_;
  int64_t sizeLimit_;
  bool failOverSizeLimit_ = false;
  InRead inRead_;
  component::profile::cachefile::CacheFile* cache_;
};

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path);
// The rule-set and proxy providers pass a timeout of 20 seconds.
std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            http::HeaderMap header, std::chrono::nanoseconds timeout,
                                            int64_t sizeLimit,
                                            component::profile::cachefile::CacheFile* cache = nullptr);

}  // namespace inner::resource
