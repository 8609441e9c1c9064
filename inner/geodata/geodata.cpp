/*
 * Downloads, checks and loads the geo databases that rules match against: domain lists, country IP
 * lists and MaxMind files. The Init functions run under a mutex per database, fetch a missing
 * file, verify it once and fetch it again when it is invalid. A download is written beside its
 * target, validated and renamed over it, so a failure leaves the old file in place. The Load
 * functions parse an expression and take its matcher from process-wide tables, which build each
 * key once and must be cleared after the file behind them changes.
 */
#include "inner/geodata/geodata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>

#include "common/context.h"
#include "common/runtime.h"
#include "component/geodata/loader/loader.h"
#include "component/geodata/router/groups.h"
#include "component/mmdb/mmdb.h"
#include "constant/path.h"
#include "inner/http/request.h"
#include "log/log.h"

namespace inner::geodata {

namespace loader = component::geodata::loader;
namespace mmdb = component::mmdb;
namespace router = component::geodata::router;
using common::Fail;
using common::Result;
using router::DomainMatcher;
using router::IPMatcher;

namespace {

// Covers one call of DownloadToPath; an initialiser that downloads twice gets the full time twice.
constexpr std::chrono::seconds kDownloadTimeout{90};
// A database streams to its file, so it may be larger than what a request holds in memory.
constexpr size_t kMaxDownloadBytes = size_t{256} << 20;

// One mutex guards all the strings. They are read and written through Setting and Store, which
// take a pointer to the member.
struct Settings {
  std::mutex mu;
  std::string loader{loader::kMemConservativeLoader};
  std::string site_matcher = "succinct";
  std::string geoip_url, mmdb_url, geosite_url, asn_url;
};

// Built on first use, so it is ready even when another file's static initialiser calls a setter.
Settings& S() {
  static Settings s;
  return s;
}

std::atomic<bool> geodata_mode{false};
// Set when an initialiser is called, before it does any work, and not reset here: a database whose
// download failed still counts as used.
std::atomic<bool> geoip_used{false}, geosite_used{false}, asn_used{false};

// Returns a copy, so the caller holds no reference into the settings once the lock is released.
std::string Setting(std::string Settings::*field) {
  std::lock_guard lk(S().mu);
  return S().*field;
}

void Store(std::string Settings::*field, std::string value) {
  std::lock_guard lk(S().mu);
  S().*field = std::move(value);
}

// Results kept by key; the first caller of a key builds while later callers wait for its result.
// A failed build is forgotten, so the next request builds again.
template <typename V>
class Kept {
 public:
  // build() runs without the table's mutex, so other keys are served meanwhile and a build may
  // query another table. It must not ask this table for its own key: it would wait for itself.
  // `shared` tells whether the result went to more than one caller.
  Result<V> Get(const std::string& key, const std::function<Result<V>()>& build, bool* shared = nullptr) {
    std::unique_lock lk(mu_);
    if (auto it = table_.find(key); it != table_.end()) {
      // A copy of the shared pointer, so the entry survives a Clear while this caller is waiting.
      auto e = it->second;
      ++e->waiters;
      lk.unlock();
      if (shared) *shared = true;
      return e->result.get();
    }
    auto e = std::make_shared<Entry>();
    std::promise<Result<V>> promise;
    e->result = promise.get_future().share();
    table_.emplace(key, e);
    lk.unlock();
    Result<V> r = build();
    // Wakes the waiting callers before the lock is taken again; they hold the future and do not
    // need the table.
    promise.set_value(r);
    lk.lock();
    // For the building caller this is true when somebody joined up to this point.
    if (shared) *shared = e->waiters > 0;
    if (!r) {
      auto it = table_.find(key);
      // While the build ran, Clear may have emptied the table and another caller may have started
      // the same key anew. Comparing the entries keeps this failure from removing that newer one.
      if (it != table_.end() && it->second == e) table_.erase(it);
    }
    return r;
  }
  // A build under way is not stopped: its callers still get their result, but it is no longer
  // kept, and the next Get builds again.
  void Clear() {
    std::lock_guard lk(mu_);
    table_.clear();
  }

 private:
  struct Entry {
    std::shared_future<Result<V>> result;
    // Guarded by the table's mutex, not atomic.
    int waiters = 0;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> table_;
};

// Unfiltered lists by name, so "cn" and "cn@ads" parse the file once between them.
Kept<std::shared_ptr<const std::vector<loader::Domain>>>& SiteLists() {
  static Kept<std::shared_ptr<const std::vector<loader::Domain>>> t;
  return t;
}
// Keyed by list and attributes, such as "google@ads,cn".
Kept<std::shared_ptr<const DomainMatcher>>& SiteMatchers() {
  static Kept<std::shared_ptr<const DomainMatcher>> t;
  return t;
}
// Keyed by the lower-case code without the "!".
Kept<std::shared_ptr<const IPMatcher>>& CountryMatchers() {
  static Kept<std::shared_ptr<const IPMatcher>> t;
  return t;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taking the character as unsigned keeps bytes above 127 from reaching tolower as negative
  // values, which is undefined behaviour.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result points into the argument's characters and is valid only as long as they are.
std::string_view Trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A view without a copy; the string must outlive it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The implementation is chosen at build time, so a changed setting affects later builds while
// matchers already kept stay as they are.
Result<std::shared_ptr<const DomainMatcher>> BuildGroup(const std::vector<loader::Domain>& domains) {
  if (Setting(&Settings::site_matcher) == "mph") return router::NewMphMatcherGroup(domains);
  return router::NewSuccinctMatcherGroup(domains);
}

// The checks a downloaded file must pass before it replaces the target: the lists must yield the
// "cn" entry, the databases must open.
using Validator = std::function<Result<void>(const std::string& temp_path)>;

Result<void> ValidateGeoIPList(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  auto l = loader::GetGeoDataLoader(loader::kStandardLoader);  // the one that reads from memory
  if (!l) return Fail(l.error());
  auto records = (*l)->LoadIPByBytes(Bytes(*bytes), "cn");
  if (!records) return Fail(records.error());
  // Finding the entry is not enough: the matcher is built too, so records it cannot accept reject
  // the file.
  auto m = router::NewGeoIPMatcher(*records);
  if (!m) return Fail(m.error());
  return {};
}

Result<void> ValidateGeoSiteList(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  auto l = loader::GetGeoDataLoader(loader::kStandardLoader);
  if (!l) return Fail(l.error());
  auto records = (*l)->LoadSiteByBytes(Bytes(*bytes), "cn");
  if (!records) return Fail(records.error());
  // Built with the implementation now configured, since that is the one the rules would use.
  auto m = BuildGroup(*records);
  if (!m) return Fail(m.error());
  return {};
}

Result<void> ValidateDatabase(const std::string& path) {
  // This is the database check of the mmdb component, not the Verify of this namespace, which
  // takes a list's name.
  if (!component::mmdb::Verify(path)) return Fail("not a MaxMind database");
  return {};
}

Result<void> WriteAll(int fd, std::string_view data) {
  // write may take less than it was given: if 4 of 10 bytes are written, the next round offers the
  // remaining 6. An interrupted call wrote nothing and is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> Sync(int fd) {
  if (::fsync(fd) != 0) return Fail(fmt::format("fsync: {}", std::strerror(errno)));
  return {};
}

// Where a download to a path stopped.
enum class Stage { Download, Validate, Save };

// GET url (routed by the rules), its body streamed into a temporary file beside `path`, validated and
// renamed over it. `failed` (when given) tells the stage of a failure.
Result<void> DownloadToPath(const std::string& url, const std::string& path, const Validator& validate,
                            Stage* failed = nullptr) {
  Stage unused{};
  // Gives the code below one variable to set, whether or not the caller wants the stage.
  Stage& stage = failed ? *failed : unused;
  stage = Stage::Save;
  // The same folder means the same filesystem, without which rename could not replace the target
  // in one step. mkstemp writes the final name into `temp` and creates the file readable by its
  // owner alone, hence the fchmod after it.
  std::string temp = path + ".download-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(fmt::format("create temporary file for {}: {}", path, std::strerror(errno)));
  ::fchmod(fd, 0644);
  stage = Stage::Download;
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), kDownloadTimeout);
  // Set on this loop's thread, read here after the request's future: a failed write is a save failure.
  auto write_failed = std::make_shared<std::atomic<bool>>(false);
  // The sink holds the bare descriptor. That works because fut.get() below waits for the request
  // to end before the file is closed.
  auto sink = [fd, write_failed](std::string_view piece) {
    auto w = WriteAll(fd, piece);
    if (!w) write_failed->store(true);
    return w;
  };
  std::vector<http::Option> options{http::WithMaxBody(kMaxDownloadBytes), http::WithBodySink(sink)};
  // The calling thread blocks until the request is done, so the loop has to be run by another
  // thread; called from the loop's only thread, this would wait forever.
  auto fut = boost::asio::co_spawn(common::CurrentLoop().get_executor(),
                                   http::HttpRequest(ctx, url, "GET", {}, {}, std::move(options)),
                                   boost::asio::use_future);
  Result<component::http::Response> resp = fut.get();
  cancel();
  Result<void> written;
  if (!resp) {
    // A failed write reaches this point as a failed request; the flag tells the two apart, so a
    // full disk is reported as a save error and not as a download error.
    if (write_failed->load()) stage = Stage::Save;
    written = Fail(resp.error());
  } else if (resp->status < 200 || resp->status > 299) {
    // Any status outside 200 to 299 fails with the stage still at Download, although its body has
    // already gone into the temporary file.
    written = Fail(fmt::format("bad HTTP status {} {}", resp->status, resp->reason));
  } else {
    stage = Stage::Save;
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on an incomplete file.
    written = Sync(fd);
  }
  ::close(fd);
  if (written) {
    stage = Stage::Validate;
    written = validate(temp);
    // Only the rename remains, so a failure from here on counts as saving.
    if (written) stage = Stage::Save;
  }
  // Replaces the target in one step: a reader finds the old file or the new one, and one that has
  // the old file open keeps reading it.
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = Fail(fmt::format("rename {}: {}", temp, std::strerror(errno)));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return Fail(written.error());
  }
  return {};
}

// An error while looking, such as a folder without access, counts as absent and does not throw.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string ErrText(const common::Error& e) { return e.Text(); }

// The list branch of the initialisers (GeoIP list in geodata mode, GeoSite list).
struct ListKind {
  std::string_view file;  // "GeoSite.dat"
  std::string Settings::*url;
  // Called for the path and also for its effect: it records the name of the file it found, which
  // `name` then returns.
  std::string (constant::PathRecord::*find)();
  std::string (constant::PathRecord::*name)() const;
  Validator validate;
  void (*clear)();
};

// `validated` reads and writes the kind's validation state; the caller holds the kind's mutex.
Result<void> InitList(const ListKind& k, bool& validated) {
  // On a first start the file is missing: it is downloaded, `validated` stays false, and the check
  // below loads it. A later call finds the file present and `validated` true and does nothing.
  std::string path = (constant::Path().*k.find)();
  if (!Exists(path)) {
    logging::Infoln("Can't find {}, start download", k.file);
    if (auto ok = DownloadToPath(Setting(k.url), path, k.validate); !ok) {
      return Fail(fmt::format("can't download {}: {}", k.file, ErrText(ok.error())));
    }
    logging::Infoln("Download {} finish", k.file);
    (constant::Path().*k.find)();  // records the downloaded file's name for the loaders
    // Results kept from an earlier file must go before the check, which would otherwise be
    // answered from them without reading the new file.
    k.clear();
    validated = false;
  }
  if (!validated) {
    // The download was validated with the standard loader; this check goes through the configured
    // one. The "cn" matcher it builds stays in the table for the rules.
    if (auto ok = Verify((constant::Path().*k.name)()); !ok) {
      logging::Warnln("{} invalid, remove and download: {}", k.file, ErrText(ok.error()));
      path = (constant::Path().*k.find)();
      if (auto dl = DownloadToPath(Setting(k.url), path, k.validate); !dl) {
        return Fail(fmt::format("can't download {}: {}", k.file, ErrText(dl.error())));
      }
      (constant::Path().*k.find)();
      // No second check follows, since the new file has passed the kind's validator on its way in.
      // What is kept from the rejected file still has to go.
      k.clear();
    }
    validated = true;
  }
  return {};
}

// One mutex for each database, so a slow download of one does not hold up the others. A caller
// arriving during a download waits, then finds the file in place.
std::mutex geoip_mu, geosite_mu, asn_mu;
// The list and the country database share one state because the mode selects one of them; after a
// change of mode the other is checked anew.
int geoip_state = 0;  // 0 nothing validated, 1 GeoIP list, 2 country database
bool geosite_validated = false;
bool asn_validated = false;

}  // namespace

void SetGeodataMode(bool on) { geodata_mode = on; }
bool GeodataMode() { return geodata_mode; }

// Names other than "memc" are stored unchecked; an unknown one shows up as an error when a list is
// loaded.
void SetLoader(std::string name) {
  Store(&Settings::loader, name == "memc" ? std::string(loader::kMemConservativeLoader) : std::move(name));
}
std::string LoaderName() { return Setting(&Settings::loader); }

// Reduced to two values: "hybrid" reads back as "mph", and an unknown name as "succinct".
void SetSiteMatcher(std::string name) {
  Store(&Settings::site_matcher, name == "mph" || name == "hybrid" ? "mph" : "succinct");
}
std::string SiteMatcher() { return Setting(&Settings::site_matcher); }

// The URLs are read when a download starts, so a change has no effect on files already present.
void SetGeoIpUrl(std::string url) { Store(&Settings::geoip_url, std::move(url)); }
void SetMmdbUrl(std::string url) { Store(&Settings::mmdb_url, std::move(url)); }
void SetGeoSiteUrl(std::string url) { Store(&Settings::geosite_url, std::move(url)); }
void SetASNUrl(std::string url) { Store(&Settings::asn_url, std::move(url)); }
std::string GeoIpUrl() { return Setting(&Settings::geoip_url); }
std::string MmdbUrl() { return Setting(&Settings::mmdb_url); }
std::string GeoSiteUrl() { return Setting(&Settings::geosite_url); }
std::string ASNUrl() { return Setting(&Settings::asn_url); }

bool GeoIpEnable() { return geoip_used; }
bool GeoSiteEnable() { return geosite_used; }
bool ASNEnable() { return asn_used; }

Result<void> InitGeoSite() {
  geosite_used = true;
  std::lock_guard lk(geosite_mu);
  static const ListKind kind{"GeoSite.dat",
                             &Settings::geosite_url,
                             &constant::PathRecord::GeoSite,
                             &constant::PathRecord::GeoSiteName,
                             ValidateGeoSiteList,
                             ClearGeoSiteCache};
  return InitList(kind, geosite_validated);
}

Result<void> InitGeoIP() {
  geoip_used = true;
  std::lock_guard lk(geoip_mu);
  if (geodata_mode) {
    static const ListKind kind{"GeoIP.dat",
                               &Settings::geoip_url,
                               &constant::PathRecord::GeoIP,
                               &constant::PathRecord::GeoIPName,
                               ValidateGeoIPList,
                               ClearGeoIPCache};
    // InitList works on a flag, so the state is translated. Coming from the country database (2),
    // the flag starts false and the list is checked.
    bool validated = geoip_state == 1;
    auto ok = InitList(kind, validated);
    // If InitList clears the flag and then fails, state 1 falls back to 0 and the next call checks
    // again. State 2 is kept on failure, since it speaks of the other database.
    if (validated)
      geoip_state = 1;
    else if (geoip_state == 1)
      geoip_state = 0;
    return ok;
  }
  std::string path = constant::Path().MMDB();
  if (!Exists(path)) {
    logging::Infoln("Can't find MMDB, start download");
    if (auto ok = DownloadToPath(Setting(&Settings::mmdb_url), path, ValidateDatabase); !ok) {
      return Fail(fmt::format("can't download MMDB: {}", ErrText(ok.error())));
    }
    // Comes after the rename, so that the reload finds the new file.
    component::mmdb::ReloadIP();
  }
  // A file just downloaded is checked once more here unless the state was already 2, in which case
  // its validator's verdict stands.
  if (geoip_state != 2) {
    if (!component::mmdb::Verify(path)) {
      logging::Warnln("MMDB invalid, remove and download");
      if (auto ok = DownloadToPath(Setting(&Settings::mmdb_url), path, ValidateDatabase); !ok) {
        return Fail(fmt::format("can't download MMDB: {}", ErrText(ok.error())));
      }
      component::mmdb::ReloadIP();
    }
    geoip_state = 2;
  }
  return {};
}

Result<void> InitASN() {
  asn_used = true;
  std::lock_guard lk(asn_mu);
  std::string path = constant::Path().ASN();
  if (!Exists(path)) {
    logging::Infoln("Can't find ASN.mmdb, start download");
    if (auto ok = DownloadToPath(Setting(&Settings::asn_url), path, ValidateDatabase); !ok) {
      return Fail(fmt::format("can't download ASN.mmdb: {}", ErrText(ok.error())));
    }
    logging::Infoln("Download ASN.mmdb finish");
    component::mmdb::ReloadASN();
    // The new file has to be checked even if its predecessor had passed.
    asn_validated = false;
  }
  if (!asn_validated) {
    if (!component::mmdb::Verify(path)) {
      logging::Warnln("ASN invalid, remove and download");
      if (auto ok = DownloadToPath(Setting(&Settings::asn_url), path, ValidateDatabase); !ok) {
        return Fail(fmt::format("can't download ASN: {}", ErrText(ok.error())));
      }
      component::mmdb::ReloadASN();
    }
    asn_validated = true;
  }
  return {};
}

// Checks a list by building the matcher of its "cn" entry with the configured loader. A matcher
// already kept answers without touching the file, so the caller clears the table after replacing
// it.
Result<void> Verify(std::string_view name) {
  if (name == constant::Path().GeoSiteName()) {
    auto m = LoadGeoSiteMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  if (name == constant::Path().GeoIPName()) {
    auto m = LoadGeoIPMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  return Fail("not support name");
}

// "!Google@ads@cn" gives negate, the list "google", the attributes "ads" and "cn", and the key
// "google@ads,cn". The "!" stays out of the key, so "cn" and "!cn" share one matcher.
Result<std::shared_ptr<const DomainMatcher>> LoadGeoSiteMatcher(std::string_view expr) {
  if (expr.empty() || expr == "!") return Fail("country code could not be empty");
  const bool negate = expr.front() == '!';
  if (negate) expr.remove_prefix(1);
  const std::string lowered = Lower(expr);
  std::vector<std::string> attrs;
  std::string list;
  {
    std::string_view rest = lowered;
    size_t at = rest.find('@');
    // Without an "@" the position is npos, and substr takes the whole expression.
    list = std::string(Trim(rest.substr(0, at)));
    while (at != std::string_view::npos) {
      rest.remove_prefix(at + 1);
      at = rest.find('@');
      std::string_view a = Trim(rest.substr(0, at));
      // Empty attributes are dropped, so "cn@" is looked up under the same key as "cn".
      if (!a.empty()) attrs.emplace_back(a);
    }
  }
  if (list.empty()) return Fail(fmt::format("empty listname in rule: {}", lowered));
  std::string key = list;
  // Attributes keep their order, so "cn@a@b" and "cn@b@a" are built separately though they select
  // the same domains.
  for (size_t i = 0; i < attrs.size(); ++i) key += (i == 0 ? "@" : ",") + attrs[i];

  auto matcher = SiteMatchers().Get(key, [&]() -> Result<std::shared_ptr<const DomainMatcher>> {
    logging::Infoln("Load GeoSite rule: {}", key);
    // A nested lookup in a different table, allowed because Get holds no lock while building. The
    // list is kept whole, and the attributes are applied to it below.
    auto records = SiteLists().Get(list, [&]() -> Result<std::shared_ptr<const std::vector<loader::Domain>>> {
      auto l = loader::GetGeoDataLoader(Setting(&Settings::loader));
      if (!l) return Fail(l.error());
      auto d = (*l)->LoadGeoSite(list);
      if (!d) return Fail(d.error());
      return std::make_shared<const std::vector<loader::Domain>>(std::move(*d));
    });
    if (!records) return Fail(records.error());
    if (attrs.empty()) {
      if (lowered.find('@') != std::string::npos) logging::Warnln("empty attribute list: {}", lowered);
      return BuildGroup(**records);
    }
    std::vector<loader::Domain> kept;
    for (const loader::Domain& d : **records) {
      // A domain must carry all the wanted attributes, compared without regard to case; one
      // missing attribute excludes it.
      bool all = std::all_of(attrs.begin(), attrs.end(), [&](const std::string& want) {
        return std::any_of(d.attribute.begin(), d.attribute.end(), [&](const loader::Domain::Attribute& a) {
          return loader::EqualFold(a.key, want);
        });
      });
      if (all) kept.push_back(d);
    }
    // Not an error here: the empty selection is still handed to BuildGroup, and the warning is
    // what shows a mistyped attribute.
    if (kept.empty()) logging::Warnln("attribute match no rule: geosite: {}", lowered);
    return BuildGroup(kept);
  });
  if (!matcher) return Fail(matcher.error());
  // The wrapper is made anew on each call around the kept matcher.
  if (negate) return router::NewNotDomainMatcherGroup(*matcher);
  return *matcher;
}

Result<std::shared_ptr<const IPMatcher>> LoadGeoIPMatcher(std::string_view expr) {
  if (expr.empty()) return Fail("country code could not be empty");
  const bool negate = expr.front() == '!';
  if (negate) expr.remove_prefix(1);
  const std::string code = Lower(expr);
  bool shared = false;
  auto matcher = CountryMatchers().Get(
      code,
      [&]() -> Result<std::shared_ptr<const IPMatcher>> {
        logging::Infoln("Load GeoIP rule: {}", code);
        auto l = loader::GetGeoDataLoader(Setting(&Settings::loader));
        if (!l) return Fail(l.error());
        auto records = (*l)->LoadGeoIP(code);
        if (!records) return Fail(records.error());
        return router::NewGeoIPMatcher(*records);
      },
      &shared);
  if (!matcher) {
    // Logged only when a single caller was involved; the error itself goes to each caller either
    // way.
    if (!shared) logging::Warnln("Load GeoIP rule: {}", code);
    return Fail(matcher.error());
  }
  if (negate) return router::NewNotIpMatcherGroup(*matcher);
  return *matcher;
}

// Both tables hold data from the file, so clearing the matchers alone would rebuild them from old
// lists. The lists go first: a matcher built from an old list in between is then dropped by the
// second call.
void ClearGeoSiteCache() {
  SiteLists().Clear();
  SiteMatchers().Clear();
}

void ClearGeoIPCache() { CountryMatchers().Clear(); }

namespace {

// One database from its URL setting to `path`, the errors named after `what` by the failing stage.
Result<void> UpdateWithPath(std::string_view what, std::string Settings::*url, const std::string& path,
                            const Validator& validate) {
  // Filled in by DownloadToPath; on failure it picks the message, so a 404 reads "can't download"
  // and a file that will not open reads "invalid".
  Stage stage = Stage::Download;
  auto ok = DownloadToPath(Setting(url), path, validate, &stage);
  if (ok) return {};
  switch (stage) {
    case Stage::Download:
      return Fail(fmt::format("can't download {} database file: {}", what, ok.error().Text()));
    case Stage::Validate:
      return Fail(fmt::format("invalid {} database file: {}", what, ok.error().Text()));
    case Stage::Save:
      break;
  }
  return Fail(fmt::format("can't save {} database file: {}", what, ok.error().Text()));
}

}  // namespace

Result<void> UpdateMMDBWithPath(const std::string& path) {
  auto r = UpdateWithPath("MMDB", &Settings::mmdb_url, path, ValidateDatabase);
  // The reload runs after a failure too; the previous file, if there was one, is then still at
  // `path`.
  component::mmdb::ReloadIP();
  return r;
}

Result<void> UpdateASNWithPath(const std::string& path) {
  auto r = UpdateWithPath("ASN", &Settings::asn_url, path, ValidateDatabase);
  component::mmdb::ReloadASN();
  return r;
}

// Replaces the file only: matchers already kept go on answering from the old list until
// ClearGeoIPCache is called.
Result<void> UpdateGeoIpWithPath(const std::string& path) {
  return UpdateWithPath("GeoIP", &Settings::geoip_url, path, ValidateGeoIPList);
}

// As with the IP list, the new file takes effect for lists already loaded after ClearGeoSiteCache.
Result<void> UpdateGeoSiteWithPath(const std::string& path) {
  return UpdateWithPath("GeoSite", &Settings::geosite_url, path, ValidateGeoSiteList);
}

}  // namespace inner::geodata
