/*
 * Cleans path text and decides by lexical comparison alone which paths are allowed. Path() reads
 * the environment once, on its first call, to build the shared record. That record guards the home
 * directory and the geo file names with one mutex, while the safety switch and the extra
 * directories are const and read without it. IsSafePath resolves a path first, then measures it
 * against the allowed bases through RelativePath. The finders list the home directory and store
 * the name they matched.
 */
#include "constant/path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "common/utils/hash.h"

namespace constant {

namespace {

constexpr std::string_view kName = "korvex";

// Empty elements are dropped, so "/a//b/" gives a and b. The views point into the text behind
// `path`, which must outlive the result.
std::vector<std::string_view> SplitElements(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The result is never empty: no elements give "/" when rooted and "." otherwise.
std::string JoinElements(const std::vector<std::string_view>& elems, bool rooted) {
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elems[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

// The relative path from `base` to `target`, both cleaned lexically; nullopt when one is absolute and
// the other is not, or when the way back out of `base` can't be known (it holds ".." past the common
// part).
std::optional<std::string> RelativePath(std::string_view base, std::string_view target) {
  // Both strings must live until the return, since the element lists and rel hold views into them.
  std::string b = CleanPath(base);
  std::string t = CleanPath(target);
  if (b == t) return ".";
  // front() is valid because CleanPath never returns an empty text.
  if ((b.front() == '/') != (t.front() == '/')) return std::nullopt;
  // A "." left in place would count as a real element and cost a "..": from "." to "a" the answer
  // has to be "a".
  if (b == ".") b.clear();
  if (t == ".") t.clear();
  auto be = SplitElements(b);
  auto te = SplitElements(t);
  std::size_t k = 0;
  while (k < be.size() && k < te.size() && be[k] == te[k]) ++k;
  std::vector<std::string_view> rel;
  // Each base element after the common part costs one "..": from "/srv/korvex" to "/srv/korvexx/f"
  // only srv is shared, which gives "../korvexx/f".
  for (std::size_t i = k; i < be.size(); ++i) {
    if (be[i] == "..") return std::nullopt;
    rel.push_back("..");
  }
  rel.insert(rel.end(), te.begin() + static_cast<std::ptrdiff_t>(k), te.end());
  return JoinElements(rel, false);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so a mere prefix is no match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return lower(x) == lower(y);
  });
}

// Entry names of `dir` in name order, directories left out; nullopt when it can't be listed.
std::optional<std::vector<std::string>> ListFiles(const std::string& dir) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems leave the type out of the entry, so it is asked for here. lstat does not
    // follow links, so a link to a directory stays in the list, just as it does when the entry
    // reports its type.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      std::string full = JoinPath({dir, name});
      if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    if (type == DT_DIR) continue;
    names.emplace_back(name);
  }
  closedir(d);
  // readdir promises no order; sorting makes the first match in Find repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view e : SplitElements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      // A ".." cancels the element before it unless that is itself a kept "..": "../a/b/.."
      // becomes "../a", but "../.." keeps both.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);  // a relative path may lead out of its start; a rooted one stops at "/"
      }
      continue;
    }
    out.push_back(e);
  }
  return JoinElements(out, rooted);
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    // A leading slash in a later element does not restart the path: "/h" and "/x" join as "/h//x",
    // which cleans to "/h/x".
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  // Answered before CleanPath, which would turn the empty text into ".".
  return joined.empty() ? std::string() : CleanPath(joined);
}

bool IsLocalPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::string clean = CleanPath(path);
  // The slash in "../" matters: a plain name such as "..a" is still local.
  return clean != ".." && !clean.starts_with("../");
}

bool SwitchIsSet(std::string_view value) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) return true;
  }
  return false;
}

std::vector<std::string> SplitPathList(std::string_view list) {
  std::vector<std::string> out;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t j = list.find(':', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view part = list.substr(i, j - i);
    std::size_t a = part.find_first_not_of(kSpace);
    if (a != std::string_view::npos) {
      std::size_t b = part.find_last_not_of(kSpace);
      out.emplace_back(part.substr(a, b - a + 1));
    }
    i = j + 1;
  }
  return out;
}

std::string DefaultHomeDir() {
  std::string user_home;
  // An empty HOME counts as unset. If the working directory can't be read either, the candidate
  // becomes the relative ".config/korvex".
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    user_home = h;
  } else if (char* cwd = getcwd(nullptr, 0)) {
    user_home = cwd;
    std::free(cwd);
  }
  std::string candidate = JoinPath({user_home, ".config", kName});
  struct stat st {};
  // Any stat failure leads here, not just a missing directory; denied access to a parent has the
  // same effect.
  if (stat(candidate.c_str(), &st) != 0) {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) return JoinPath({xdg, kName});
  }
  return candidate;
}

PathSettings PathSettingsFromEnvironment() {
  PathSettings s;
  s.homeDir = DefaultHomeDir();
  const char* skip = std::getenv("SKIP_SAFE_PATH_CHECK");
  s.allowUnsafePath = skip != nullptr && SwitchIsSet(skip);
  if (const char* list = std::getenv("SAFE_PATHS")) s.safePaths = SplitPathList(list);
  return s;
}

PathRecord& Path() {
  // Never deleted, so the reference stays valid while other static objects are destroyed. Later
  // changes to the environment have no effect on it.
  static PathRecord* record = new PathRecord(PathSettingsFromEnvironment());
  return *record;
}

PathRecord::PathRecord(PathSettings settings)
    : home_dir_(std::move(settings.homeDir)),
      allow_unsafe_path_(settings.allowUnsafePath),
      safe_paths_(std::move(settings.safePaths)) {}

std::string PathRecord::HomeDir() const {
  std::lock_guard lk(mu_);
  return home_dir_;
}

void PathRecord::SetHomeDir(std::string dir) {
  std::lock_guard lk(mu_);
  home_dir_ = std::move(dir);
}

std::string PathRecord::Config() const { return "config.yaml"; }

std::string PathRecord::Resolve(std::string_view path) const {
  // Returned with any ".." still in it; IsSafePath depends on RelativePath to clean it before
  // comparing.
  if (!path.empty() && path.front() == '/') return std::string(path);
  return JoinPath({HomeDir(), path});
}

bool PathRecord::IsSafePath(std::string_view path) const {
  if (allow_unsafe_path_) return true;
  std::string resolved = Resolve(path);
  // For home "/srv/korvex", "/srv/korvex/../evil.yaml" cleans to "/srv/evil.yaml", whose relative
  // path "../evil.yaml" is not local, so it is refused. A base that yields no relative path counts
  // as not containing it.
  auto inside = [&](const std::string& base) {
    auto rel = RelativePath(base, resolved);
    return rel && IsLocalPath(*rel);
  };
  if (inside(HomeDir())) return true;
  return std::any_of(safe_paths_.begin(), safe_paths_.end(), inside);
}

common::Error PathRecord::ErrNotSafePath(std::string_view path) const {
  NotSafePathError detail{std::string(path), {HomeDir()}};
  detail.SafePaths.insert(detail.SafePaths.end(), safe_paths_.begin(), safe_paths_.end());
  std::string text =
      fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]",
                  detail.Path, fmt::join(detail.SafePaths, " "));
  // The text is formatted before this point because detail is moved away here.
  return common::Error::WithDetail(std::move(text), std::move(detail));
}

std::string PathRecord::GetPathByHash(std::string_view prefix, std::string_view key) const {
  return JoinPath({HomeDir(), prefix, common::utils::MakeHash(key).String()});
}

std::string PathRecord::Cache() const { return JoinPath({HomeDir(), "cache.db"}); }

std::string PathRecord::GetAssetLocation(std::string_view file_name) const {
  return JoinPath({HomeDir(), file_name});
}

std::string PathRecord::Find(Finder finder) {
  // HomeDir() takes mu_, which is not recursive, so it must be called before the lock below.
  // Listing the directory first also keeps disk access outside the lock.
  std::string home = HomeDir();
  auto names = ListFiles(home);
  if (!names) return {};
  std::vector<std::string_view> accepted;
  switch (finder) {
    case Finder::MMDB:
      accepted = {"Country.mmdb", "geoip.db", "geoip.quorvdb"};
      break;
    case Finder::ASN:
      accepted = {"ASN.mmdb"};
      break;
    case Finder::GeoIP:
      accepted = {"GeoIP.dat"};
      break;
    case Finder::GeoSite:
      accepted = {"GeoSite.dat"};
      break;
  }
  std::lock_guard lk(mu_);
  // MMDB and GeoIP share geoip_name_, so the one that matched last decides what GeoIPName()
  // returns.
  std::string* current = finder == Finder::GeoSite ? &geosite_name_
                         : finder == Finder::ASN   ? &asn_name_
                                                   : &geoip_name_;
  // Directory order outranks the order of the accepted names. Names sort by byte, capitals first,
  // so "GEOIP.DB" is taken before "country.mmdb".
  for (const std::string& name : *names) {
    for (std::string_view a : accepted) {
      if (EqualFoldAscii(name, a)) {
        *current = name;
        return JoinPath({home, name});
      }
    }
  }
  // Without a match the stored names stay as they were and the returned path need not exist. ASN
  // falls back to its stored name, possibly from an earlier find; the others use a fixed one.
  switch (finder) {
    case Finder::MMDB:
      return JoinPath({home, "geoip.quorvdb"});
    case Finder::ASN:
      return JoinPath({home, asn_name_});
    case Finder::GeoIP:
      return JoinPath({home, "GeoIP.dat"});
    case Finder::GeoSite:
      return JoinPath({home, "GeoSite.dat"});
  }
  return {};
}

std::string PathRecord::MMDB() { return Find(Finder::MMDB); }
std::string PathRecord::ASN() { return Find(Finder::ASN); }
std::string PathRecord::GeoIP() { return Find(Finder::GeoIP); }
std::string PathRecord::GeoSite() { return Find(Finder::GeoSite); }

// The name getters return copies, since a finder on another thread may replace the string once the
// lock is released.
std::string PathRecord::GeoIPName() const {
  std::lock_guard lk(mu_);
  return geoip_name_;
}

std::string PathRecord::GeoSiteName() const {
  std::lock_guard lk(mu_);
  return geosite_name_;
}

std::string PathRecord::ASNName() const {
  std::lock_guard lk(mu_);
  return asn_name_;
}

}  // namespace constant
