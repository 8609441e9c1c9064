/*
 * Finds one list entry per call and keeps it for the life of the loader. Table looks for a kept
 * entry first; failing that, it scans the file for the entry's bytes and decodes only those, and
 * it reads and searches the whole file when the scan cannot follow the framing. MemConservative
 * holds one table for each kind of list and passes every by-path result through finish, which puts
 * the file name into the error.
 */
#include "component/geodata/loader/memconservative.h"

#include <malloc.h>

#include <mutex>
#include <unordered_map>

#include "component/geodata/loader/scan.h"
#include "component/geodata/loader/standard.h"
#include "component/trie/text.h"
#include "constant/path.h"
#include "log/log.h"

namespace component::geodata::loader {
namespace {

using common::Result;

// Only these errors lead to the full read. Any other scan error, apart from a missing code, goes
// back to the caller as it is.
bool IsFramingError(const common::Error& e) {
  return e.Is(ErrFailedToReadBytes) || e.Is(ErrFailedToReadExpectedLenBytes) || e.Is(ErrInvalidGeodataFile) ||
         e.Is(ErrInvalidGeodataVarintLength);
}

// What tells the GeoIP form from the GeoSite form.
struct IPKind {
  using Entry = GeoIP;
  // The three slots take the code, " not found in " and the file name, as in "country code xx not
  // found in GeoIP.dat".
  static constexpr std::string_view kNotFound = "country code {}{}{}";
  static constexpr std::string_view kFallback = "failed to decode geoip file: {}{}";
  static Result<GeoIP> DecodeEntry(std::span<const uint8_t> b) { return DecodeGeoIP(b); }
  static Result<std::optional<GeoIP>> FindEntry(std::span<const uint8_t> b, std::string_view code) {
    return FindGeoIP(b, code);
  }
  static const std::vector<CIDR>& Items(const GeoIP& e) { return e.cidr; }
};

struct SiteKind {
  using Entry = GeoSite;
  static constexpr std::string_view kNotFound = "list {}{}{}";
  static constexpr std::string_view kFallback = "failed to decode geosite file: {}{}";
  static Result<GeoSite> DecodeEntry(std::span<const uint8_t> b) { return DecodeGeoSite(b); }
  static Result<std::optional<GeoSite>> FindEntry(std::span<const uint8_t> b, std::string_view code) {
    return FindGeoSite(b, code);
  }
  static const std::vector<Domain>& Items(const GeoSite& e) { return e.domain; }
};

template <typename Kind>
class Table {
 public:
  using Entry = typename Kind::Entry;
  using Items = std::decay_t<decltype(Kind::Items(std::declval<const Entry&>()))>;

  Result<Items> Load(std::string_view file_name, std::string_view code) {
    const std::string path = constant::Path().GetAssetLocation(file_name);
    // Lower-casing lets "cn" and "CN" share one kept entry, and the path keeps equal codes from
    // different files apart.
    const std::string key = trie::ToLowerText(path + ":" + std::string(code));
    {
      // The lock is dropped before the file is read, so a slow load does not hold up other
      // lookups. Two threads may therefore load the same key at once.
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) return Kind::Items(it->second);
    }
    auto entry = find(path, file_name, code);
    // Failures are not kept, so the next call tries the file again.
    if (!entry) return common::Unexpected(entry.error());
    std::lock_guard lock(mu_);
    // emplace leaves an existing entry alone, so if another thread stored the key first, both
    // callers return that entry. The copy is made while the lock is still held.
    auto [it, _] = entries_.emplace(key, std::move(*entry));
    return Kind::Items(it->second);
  }

 private:
  static common::Error notFound(std::string_view code, std::string_view file_name) {
    return common::Error(fmt::format(fmt::runtime(Kind::kNotFound), code, " not found in ", file_name));
  }

  static Result<Entry> find(const std::string& path, std::string_view file_name, std::string_view code) {
    auto bytes = Decode(path, code);
    // Once the scan has found the entry, a decode error is final and does not lead to the full
    // read.
    if (bytes) return Kind::DecodeEntry(*bytes);
    if (bytes.error().Is(ErrCodeNotFound)) return common::Fail(notFound(code, file_name));
    if (!IsFramingError(bytes.error())) return common::Unexpected(bytes.error());
    logging::Warnln(fmt::runtime(Kind::kFallback), file_name, ", fallback to the original ReadFile method");
    auto all = ReadFile(path);
    if (!all) return common::Unexpected(all.error());
    auto found = Kind::FindEntry(*all, code);
    if (!found) return common::Unexpected(found.error());
    // The outer result tells whether the list decoded, the inner optional whether the code was in
    // it.
    if (!*found) return common::Fail(notFound(code, file_name));
    return std::move(**found);
  }

  std::mutex mu_;
  // Nothing is ever removed, so an instance goes on giving the entry it first loaded even if the
  // file changes.
  std::unordered_map<std::string, Entry> entries_;
};

class MemConservative final : public LoaderImplementation {
 public:
  Result<std::vector<CIDR>> LoadIPByPath(std::string_view file_name, std::string_view code) override {
    return finish(ips_.Load(file_name, code), file_name);
  }
  Result<std::vector<CIDR>> LoadIPByBytes(std::span<const uint8_t>, std::string_view) override {
    return common::Fail("memConservative do not support LoadIPByBytes");
  }
  Result<std::vector<Domain>> LoadSiteByPath(std::string_view file_name, std::string_view list) override {
    return finish(sites_.Load(file_name, list), file_name);
  }
  Result<std::vector<Domain>> LoadSiteByBytes(std::span<const uint8_t>, std::string_view) override {
    return common::Fail("memConservative do not support LoadSiteByBytes");
  }

 private:
  template <typename T>
  static Result<T> finish(Result<T> r, std::string_view file_name) {
    // The file's bytes and the decode's scratch are freed by now; hand them back at once.
    ::malloc_trim(0);
    if (!r) {
      return common::Fail(common::Error::Wrap(
          fmt::format("failed to decode geodata file: {}, base error: {}", file_name, r.error()), r.error()));
    }
    return r;
  }

  Table<IPKind> ips_;
  Table<SiteKind> sites_;
};

}  // namespace

std::unique_ptr<LoaderImplementation> NewMemConservativeLoader() {
  return std::make_unique<MemConservative>();
}

}  // namespace component::geodata::loader
