/*
 * Downloads geo databases, validates them and swaps them into place, then makes the engine drop
 * what it had loaded. One routine, driven by a constant record per database, serves both the
 * single updates and the combined one. It hashes the current file, fetches with that hash, stops
 * if nothing changed, and otherwise checks and replaces the file on a blocking-work thread. The
 * combined update runs the databases in use concurrently and lets one such run through at a time;
 * single updates do not consult that flag.
 */
#include "hub/updater/geo.h"

#include <malloc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "common/blocking.h"
#include "common/context.h"
#include "common/utils/hash.h"
#include "component/geodata/loader/loader.h"
#include "component/mmdb/mmdb.h"
#include "constant/path.h"
#include "hub/updater/files.h"
#include "inner/geodata/geodata.h"
#include "inner/http/request.h"
#include "inner/resource/vehicle.h"
#include "log/log.h"

namespace hub::updater {

namespace asio = boost::asio;
namespace loader = component::geodata::loader;
using common::Fail;
using common::Result;
using common::net::Task;

namespace {

constexpr std::chrono::seconds kDownloadTimeout{90};

// True while UpdateGeoDatabases runs. It is process-wide, so callers on different executors
// exclude each other too.
std::atomic<bool> updating{false};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Parsing alone is not enough: the "cn" entry must load, so a well-formed list that holds only
// "JP" is refused.
Result<void> CheckIPList(std::string_view bytes) {
  auto l = loader::GetGeoDataLoader(loader::kStandardLoader);
  if (!l) return Fail(l.error());
  auto records = (*l)->LoadIPByBytes(Bytes(bytes), "cn");
  if (!records) return Fail(records.error());
  return {};
}

Result<void> CheckSiteList(std::string_view bytes) {
  auto l = loader::GetGeoDataLoader(loader::kStandardLoader);
  if (!l) return Fail(l.error());
  auto records = (*l)->LoadSiteByBytes(Bytes(bytes), "cn");
  if (!records) return Fail(records.error());
  return {};
}

// libmaxminddb opens files only: the database is checked as the temporary file it is written to.
Result<void> CheckDatabaseFile(const std::string& temp_path) {
  if (!component::mmdb::Verify(temp_path)) return Fail("not a MaxMind database");
  return {};
}

// What differs between the databases. A record sets either check_bytes or database: the first
// check runs on the downloaded bytes before anything is written, the second on the temporary file
// inside ReplaceFile. url and path are functions, so each update uses the settings current at that
// moment.
struct Kind {
  const char* what;  // "MMDB", "ASN", "GeoIP", "GeoSite"
  std::string (*url)();
  std::string (constant::PathRecord::*path)();
  Result<void> (*check_bytes)(std::string_view);  // lists: checked in memory
  bool database;                                  // databases: checked as a file
  void (*after)();
};

const Kind kMMDB{"MMDB", inner::geodata::MmdbUrl,  &constant::PathRecord::MMDB, nullptr,
                 true,   component::mmdb::ReloadIP};
const Kind kASN{"ASN", inner::geodata::ASNUrl,    &constant::PathRecord::ASN, nullptr,
                true,  component::mmdb::ReloadASN};
const Kind kGeoIP{"GeoIP", inner::geodata::GeoIpUrl,       &constant::PathRecord::GeoIP, CheckIPList,
                  false,   inner::geodata::ClearGeoIPCache};
const Kind kGeoSite{
    "GeoSite", inner::geodata::GeoSiteUrl,       &constant::PathRecord::GeoSite, CheckSiteList,
    false,     inner::geodata::ClearGeoSiteCache};

// A missing or unreadable file gives the default hash instead of an error, so a first download
// goes ahead like any other.
common::utils::HashType FileHash(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return {};
  return common::utils::MakeHash(*bytes);
}

// The coroutine keeps a reference to `k` across its suspensions, so the record must outlive it;
// the namespace-level constants do.
Task<Result<void>> UpdateAtUsualPath(const Kind& k) {
  const std::string url = k.url();
  auto find = [&k] { return (constant::Path().*k.path)(); };
  const std::string path = co_await common::Blocking(find);
  auto vehicle = inner::resource::NewHTTPVehicle(url, path, "", {}, kDownloadTimeout,
                                                 static_cast<int64_t>(kMaxDownloadBytes));
  vehicle->SetFailOverSizeLimit(true);
  auto hash_of = [&path] { return FileHash(path); };
  const common::utils::HashType previous = co_await common::Blocking(hash_of);
  common::Context background = common::Context::Background();
  auto read = co_await vehicle->Read(background, previous);
  if (!read)
    co_return Fail(
        common::Wrapf(read.error(), "can't download {} database file: {}", k.what, read.error().Text()));
  // Comes before the empty-body test on purpose: a result that carries the previous hash is a
  // success even if it brings no bytes, and the file keeps its content and time.
  if (read->second == previous) co_return Result<void>{};
  if (read->first.empty()) co_return Fail(fmt::format("can't download {} database file: no data", k.what));
  // A view into the buffer that `read` owns. Both stay in the coroutine frame until the blocking
  // call below has finished, so the lambda may capture them by reference.
  std::string_view body(reinterpret_cast<const char*>(read->first.data()), read->first.size());
  auto replace = [&]() -> Result<void> {
    if (k.check_bytes) {
      if (auto ok = k.check_bytes(body); !ok)
        return Fail(common::Wrapf(ok.error(), "invalid {} database file: {}", k.what, ok.error().Text()));
    }
    ReplaceFailure why{};
    FileCheck check;
    if (k.database) check = CheckDatabaseFile;
    // `why` separates a rejected download from a failed save, which get different messages below.
    // The reload or cache clearing that follows runs after failures as well; the path then still
    // holds the old file, so the old data is loaded again.
    auto ok = ReplaceFile(path, body, true, 0644, check, &why);
    // The open reader keeps the old file until it is reopened; the cached lists are forgotten.
    k.after();
    if (ok) return {};
    if (why == ReplaceFailure::Check)
      return Fail(common::Wrapf(ok.error(), "invalid {} database file: {}", k.what, ok.error().Text()));
    return Fail(common::Wrapf(ok.error(), "can't save {} database file: {}", k.what, ok.error().Text()));
  };
  co_return co_await common::Blocking(replace);
}

}  // namespace

Task<Result<void>> UpdateMMDB() { return UpdateAtUsualPath(kMMDB); }
Task<Result<void>> UpdateASN() { return UpdateAtUsualPath(kASN); }
Task<Result<void>> UpdateGeoIp() { return UpdateAtUsualPath(kGeoIP); }
Task<Result<void>> UpdateGeoSite() { return UpdateAtUsualPath(kGeoSite); }

Task<Result<void>> UpdateGeoDatabases() {
  logging::Infoln("[GEO] Start updating GEO database");
  // exchange returns the earlier value: the first caller gets false and goes on, an overlapping
  // one gets true and leaves. The guard must come after this test, or a refused call would clear
  // the flag of the running one.
  if (updating.exchange(true)) co_return Fail(kErrGeoUpdating);
  struct Clear {
    ~Clear() { updating.store(false); }
  } clear;
  logging::Infoln("[GEO] Updating GEO database");
  std::vector<const Kind*> kinds;
  // GeoIP rules use one source at a time, so the mode picks either the list or the country
  // database, never both.
  if (inner::geodata::GeoIpEnable()) kinds.push_back(inner::geodata::GeodataMode() ? &kGeoIP : &kMMDB);
  if (inner::geodata::ASNEnable()) kinds.push_back(&kASN);
  if (inner::geodata::GeoSiteEnable()) kinds.push_back(&kGeoSite);

  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, UpdateAtUsualPath(kMMDB), asio::deferred));
  std::vector<Op> ops;
  // Deferred operations do not start here; the group launches them together when it is awaited.
  for (const Kind* k : kinds) ops.push_back(asio::co_spawn(ex, UpdateAtUsualPath(*k), asio::deferred));
  Result<void> first;
  if (!ops.empty()) {
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, errors, results] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // `order` lists indices by completion, so `first` is the earliest failure in time, not in
    // `kinds`. With order {2, 0, 1} and failures at 0 and 1, index 2 passes, 0 is stored and 1 is
    // skipped.
    for (size_t i : order) {
      // An exception from a child is passed on to the caller; `clear` still resets the flag while
      // unwinding.
      if (errors[i]) std::rethrow_exception(errors[i]);
      if (first && !results[i]) first = results[i];
    }
  }
  ::malloc_trim(0);
  if (!first) {
    logging::Errorln("[GEO] update GEO database error: {}", first.error().Text());
    co_return first;
  }
  co_return Result<void>{};
}

Task<Result<std::string>> downloadForBytes(std::string url) {
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), kDownloadTimeout);
  // Cancels the context on every way out, so its timer does not linger for the rest of the 90
  // seconds after a quick answer.
  struct Cancel {
    common::CancelFunc f;
    ~Cancel() { f(); }
  } on_exit{cancel};
  // The limit is 128 << 20, or 134217728 bytes.
  std::vector<inner::http::Option> options{inner::http::WithMaxBody(kMaxDownloadBytes)};
  inner::http::HeaderMap header;
  std::string body;
  auto res = co_await inner::http::HttpRequest(ctx, std::move(url), "GET", std::move(header), std::move(body),
                                               std::move(options));
  if (!res) co_return Fail(res.error());
  co_return std::move(res->body);
}

}  // namespace hub::updater
