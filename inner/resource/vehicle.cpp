/*
 * Reads provider content from a file or over HTTP, returning it whole with its digest, and
 * replaces files on disk in one step. The caller passes the digest of the content it holds; an
 * HTTP read uses it to decide whether the tag stored for the URL may be sent. A confirmed tag
 * comes back as an empty body with the caller's own digest, so callers tell unchanged content by
 * the digest and not by the body. HTTP reads share one process-wide limit and one process-wide tag
 * switch.
 */
#include "inner/resource/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/sync/semaphore.h"
#include "component/fswatch/watched.h"
#include "component/profile/cachefile/cachefile.h"

namespace inner::resource {

namespace fs = std::filesystem;
using component::profile::cachefile::CacheFile;

std::atomic<bool> ETagSupport{true};
void SetETag(bool on) { ETagSupport.store(on); }

namespace {

common::Error Errno(std::string_view what, const fs::path& path) {
  return common::Errorf("{} {}: {}", what, path.string(), std::strerror(errno));
}

// HTTP reads in flight at once, across all vehicles: each may hold its body whole.
common::sync::Semaphore& Fetches() {
  // Never destroyed, so a read that ends during static destruction can still give its place back.
  static auto* s = new common::sync::Semaphore(kMaxFetchesInFlight);
  return *s;
}

// A write may take only part of the span, so the loop goes on with the rest; zero counts as
// failure, which keeps it from spinning.
bool WriteAll(int fd, std::span<const uint8_t> b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b = b.subspan(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<void> SafeWrite(const std::string& path, std::span<const uint8_t> content) {
  std::error_code ec;
  fs::path target(path);
  // Renaming over a link would replace the link itself, so the file it points to becomes the
  // target.
  if (fs::is_symlink(target, ec)) {
    auto real = fs::weakly_canonical(target, ec);
    if (!ec) target = real;
  }
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (!fs::exists(dir, ec)) {
    fs::path partial;
    for (const auto& part : dir) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
        return common::Fail(Errno("mkdir", partial));
    }
  }
  // A fresh name in the same folder, so the rename stays on one file system.
  static std::atomic<uint64_t> counter{0};
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name that is already there, such as a leftover; the next try takes the next
  // counter value.
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmp = (dir / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1)))
              .string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return common::Fail(Errno("open", tmp));
  }
  if (fd < 0) return common::Fail(Errno("open", tmp));
  // A replaced file keeps its permissions.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) (void)::fchmod(fd, st.st_mode & 07777);
  bool ok = WriteAll(fd, content);
  if (!ok) {
    // The error is built before close and unlink, which may overwrite errno.
    auto err = Errno("write", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return common::Fail(err);
  }
  // Flushed before the rename, so that a crash does not leave the final name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) {
    auto err = Errno("fsync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return common::Fail(err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto err = Errno("rename", target.string());
    ::unlink(tmp.c_str());
    return common::Fail(err);
  }
  return {};
}

Task<Result<ReadResult>> FileVehicle::Read(common::Context, const HashType&) {
  auto content = component::fswatch::ReadFile(path_);
  if (!content) co_return common::Fail(content.error());
  HashType h = common::utils::MakeHash(*content);
  co_return ReadResult{std::vector<uint8_t>(content->begin(), content->end()), h};
}

HTTPVehicle::HTTPVehicle(std::string url, std::string path, std::string proxy, http::HeaderMap header,
                         std::chrono::nanoseconds timeout, int64_t sizeLimit, CacheFile* cache)
    : url_(std::move(url)),
      path_(std::move(path)),
      proxy_(std::move(proxy)),
      header_(std::move(header)),
      timeout_(timeout),
      sizeLimit_(sizeLimit),
      cache_(cache) {}

CacheFile& HTTPVehicle::Cache() const {
  return cache_ ? *cache_ : component::profile::cachefile::DefaultCacheFile();
}

Task<Result<ReadResult>> HTTPVehicle::Read(common::Context ctx, const HashType& previous_ref) {
  // Copied before the first suspension, because the caller's object need not outlive it.
  const HashType previous = previous_ref;
  // The wait for a place is not part of the read's time-out.
  auto place = co_await Fetches().Acquire(ctx);
  if (!place) co_return common::Fail(place.error());
  // Declared only after a successful acquire, so a failed one releases nothing, while every later
  // exit gives the place back.
  struct Place {
    ~Place() { Fetches().Release(); }
  } release_place;
  common::Context rctx = ctx;
  common::CancelFunc cancel = [] {};
  if (timeout_.count() > 0) {
    auto [c, f] = common::Context::WithTimeout(
        ctx, std::chrono::duration_cast<common::Context::Clock::duration>(timeout_));
    rctx = c;
    cancel = f;
  }
  struct Cancel {
    common::CancelFunc f;
    ~Cancel() { f(); }
  } on_exit{cancel};

  const bool etag = ETagSupport.load();
  http::HeaderMap header = header_;
  bool sent_tag = false;
  if (etag && previous.IsValid()) {
    auto record = Cache().GetETagWithHash(url_);
    // The tag is sent only when it belongs to the content the caller holds. After a download that
    // was rejected, the record has the new digest and the caller the old one, so the next read is
    // a full one.
    if (record.Hash == previous && !record.ETag.empty()) {
      std::erase_if(header,
                    [](const auto& kv) { return component::http::EqualFold(kv.first, "If-None-Match"); });
      header["If-None-Match"] = {record.ETag};
      sent_tag = true;
    }
  }

  std::vector<http::Option> options{http::WithSpecialProxy(proxy_)};
  if (sizeLimit_ > 0) {
    const auto limit = static_cast<size_t>(sizeLimit_);
    options.push_back(failOverSizeLimit_ ? http::WithMaxBody(limit) : http::WithBodyCut(limit));
  }
  std::string no_body;
  auto res = co_await http::HttpRequest(rctx, url_, "GET", std::move(header), std::move(no_body),
                                        std::move(options));
  if (!res) co_return common::Fail(res.error());
  if (inRead_) inRead_(*res);

  if (res->status >= 200 && res->status <= 299) {
    HashType h = common::utils::MakeHash(res->body);
    if (etag) {
      component::profile::cachefile::EtagWithHash record;
      record.Hash = h;
      // A reply without a tag stores an empty one, which replaces the older record and leaves the
      // next read no tag to send.
      record.ETag = std::string(res->header.Get("ETag").value_or(""));
      record.Time = std::chrono::system_clock::now();
      co_await Cache().SetETagWithHash(url_, record);
    }
    co_return ReadResult{std::vector<uint8_t>(res->body.begin(), res->body.end()), h};
  }
  // A 304 counts only as the answer to the tag set here; one caused by a configured header falls
  // through to the error.
  if (res->status == 304 && sent_tag) co_return ReadResult{{}, previous};
  std::string status = std::to_string(res->status);
  if (!res->reason.empty()) status += " " + res->reason;
  co_return common::Fail(std::move(status));
}

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path) {
  return std::make_shared<FileVehicle>(std::move(path));
}

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            http::HeaderMap header, std::chrono::nanoseconds timeout,
                                            int64_t sizeLimit, CacheFile* cache) {
  return std::make_shared<HTTPVehicle>(std::move(url), std::move(path), std::move(proxy), std::move(header),
                                       timeout, sizeLimit, cache);
}

}  // namespace inner::resource
