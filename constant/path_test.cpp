/*
 * Exercises the path helpers, the safety check, the environment settings and the finders. The
 * lexical tests use made-up paths and need no files, while the settings and finder tests work in
 * temporary directories. Tests build their own PathRecord instead of using the shared one, so no
 * home directory or found name carries over between them. EnvGuard does the same for environment
 * variables.
 */
#include "constant/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "test/kit/temp_dir.h"

namespace constant {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    Save(name);
    // A null value unsets the variable, which the code under test tells apart from an empty one.
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvGuard() {
    // Undone newest first, so a variable set several times ends at its oldest saved state:
    // SKIP_SAFE_PATH_CHECK goes from "T" back to "yes", then to what it was before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
    }
  }

 private:
  void Save(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PathTest, CleanJoinAndLocal) {
  struct Case {
    std::string_view in, clean;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/a/../../b", "/b"},
      {"a/../..", ".."},
      {"../a/b/..", "../a"},
      {"/home/k/../etc", "/home/etc"},
      {"a\\b", "a\\b"},
  };
  // The rooted "/a/../../b" stops at the root, while the relative "a/../.." keeps one "..". A
  // backslash is an ordinary character, not a separator.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;

  EXPECT_EQ(JoinPath({"/home/u", ".config", "korvex"}), "/home/u/.config/korvex");
  // An empty first element adds no slash, so the result stays relative.
  EXPECT_EQ(JoinPath({"", "korvex"}), "korvex");
  EXPECT_EQ(JoinPath({"", ""}), "");

  EXPECT_TRUE(IsLocalPath("."));
  EXPECT_TRUE(IsLocalPath("a/../b"));
  EXPECT_FALSE(IsLocalPath(""));
  EXPECT_FALSE(IsLocalPath("/a"));
  EXPECT_FALSE(IsLocalPath(".."));
  // The first ".." cancels a and the second leaves the base, giving "../b".
  EXPECT_FALSE(IsLocalPath("a/../../b"));
}

TEST(PathTest, SwitchesAndPathLists) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(SwitchIsSet(v)) << v;
  // Spellings are compared exactly, so mixed case and a leading space both fail.
  for (const char* v : {"", "yes", "0", "f", "false", "tRUE", " 1"}) EXPECT_FALSE(SwitchIsSet(v)) << v;
  // The doubled colon yields an empty part, which is dropped; the spaces around the other two are
  // trimmed.
  EXPECT_EQ(SplitPathList(" /data ::  /x"), (std::vector<std::string>{"/data", "/x"}));
  EXPECT_EQ(SplitPathList(""), std::vector<std::string>{});
}

TEST(PathTest, IsSafePath) {
  PathRecord p({.homeDir = "/srv/korvex", .allowUnsafePath = false, .safePaths = {"/data", "rel"}});
  struct Case {
    std::string_view path;
    bool safe;
  } cases[] = {
      {"sub/file.yaml", true},
      {"/srv/korvex", true},
      {"/srv/korvex/", true},
      {"/srv/korvex/a/../b.yaml", true},
      {"", true},  // the home directory itself
      {"/srv/korvex/../evil.yaml", false},
      {"../etc/passwd", false},
      {"sub/../../etc", false},
      {"/srv/korvexx/file.yaml", false},
      {"/srv/KORVEX/file.yaml", false},  // names compare with case
      {"/data/geo.dat", true},
      {"/data2/geo.dat", false},
      {"/etc/passwd", false},
      {"/rel/x", false},  // a relative safe directory never holds an absolute path
  };
  // "/srv/korvexx" and "/data2" fail because whole elements are compared, so sharing leading
  // characters with a safe directory is not enough.
  for (const auto& c : cases) EXPECT_EQ(p.IsSafePath(c.path), c.safe) << c.path;

  // With a relative home, "a.yaml" resolves to "korvex/a.yaml" and is inside. "../a.yaml" resolves
  // to "a.yaml", one level above, and a rooted path has no relative form from this base.
  PathRecord relative({.homeDir = "korvex", .allowUnsafePath = false, .safePaths = {}});
  EXPECT_TRUE(relative.IsSafePath("a.yaml"));
  EXPECT_FALSE(relative.IsSafePath("/korvex/a.yaml"));
  EXPECT_FALSE(relative.IsSafePath("../a.yaml"));

  PathRecord unchecked({.homeDir = "/srv/korvex", .allowUnsafePath = true, .safePaths = {}});
  EXPECT_TRUE(unchecked.IsSafePath("/etc/passwd"));
}

TEST(PathTest, ResolveAndJoins) {
  PathRecord p({.homeDir = "/srv/korvex", .allowUnsafePath = false, .safePaths = {}});
  // An absolute path keeps even its doubled slash; the relative one below is cleaned while being
  // joined.
  EXPECT_EQ(p.Resolve("/etc//passwd"), "/etc//passwd");
  EXPECT_EQ(p.Resolve("rules/./a.yaml"), "/srv/korvex/rules/a.yaml");
  EXPECT_EQ(p.Config(), "config.yaml");
  EXPECT_EQ(p.Cache(), "/srv/korvex/cache.db");
  EXPECT_EQ(p.GetAssetLocation("GeoIP.dat"), "/srv/korvex/GeoIP.dat");
  EXPECT_EQ(p.GetPathByHash("rules", ""), "/srv/korvex/rules/d41d8cd98f00b204e9800998ecf8427e");
  p.SetHomeDir("/other//");
  // The home directory is stored as given, and its extra slashes vanish only when a path is joined
  // to it.
  EXPECT_EQ(p.HomeDir(), "/other//");
  EXPECT_EQ(p.Cache(), "/other/cache.db");
}

TEST(PathTest, ErrNotSafePathText) {
  PathRecord p({.homeDir = "/srv/korvex", .allowUnsafePath = false, .safePaths = {"/data", "/x"}});
  common::Error err = p.ErrNotSafePath("/etc/passwd");
  EXPECT_EQ(err.Text(),
            "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: "
            "[/srv/korvex /data /x]");
  const auto* detail = err.As<NotSafePathError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Path, "/etc/passwd");
  EXPECT_EQ(detail->SafePaths, (std::vector<std::string>{"/srv/korvex", "/data", "/x"}));
}

TEST(PathTest, SettingsFromEnvironment) {
  TempDir user;
  EnvGuard env;
  env.Set("HOME", user.Path().string().c_str());
  env.Set("XDG_CONFIG_HOME", "/xdg");
  env.Set("SAFE_PATHS", " /data ::  /x");
  // Not an accepted spelling, so the check stays on.
  env.Set("SKIP_SAFE_PATH_CHECK", "yes");

  PathSettings s = PathSettingsFromEnvironment();
  EXPECT_EQ(s.homeDir, "/xdg/korvex");  // the default candidate does not exist
  EXPECT_FALSE(s.allowUnsafePath);
  EXPECT_EQ(s.safePaths, (std::vector<std::string>{"/data", "/x"}));
  EXPECT_FALSE(PathRecord(s).IsSafePath("/etc/passwd"));

  env.Set("SKIP_SAFE_PATH_CHECK", "T");
  EXPECT_TRUE(PathSettingsFromEnvironment().allowUnsafePath);

  // Set but empty still selects the XDG branch, where JoinPath skips the empty element and leaves
  // the bare name.
  env.Set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(DefaultHomeDir(), "korvex");
  env.Set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(DefaultHomeDir(), user.File(".config/korvex"));

  // Once the default candidate exists it wins, even with XDG_CONFIG_HOME set.
  fs::create_directories(user.File(".config/korvex"));
  env.Set("XDG_CONFIG_HOME", "/xdg");
  EXPECT_EQ(DefaultHomeDir(), user.File(".config/korvex"));
}

TEST(PathTest, Finders) {
  TempDir home;
  for (const char* name : {"geoip.DB", "Country.mmdb", "GEOIP.dat", "asn.MMDB"}) {
    std::ofstream(home.File(name)) << "x";
  }
  fs::create_directory(home.File("GeoSite.dat"));  // directories are skipped
  PathRecord p({.homeDir = home.Path().string(), .allowUnsafePath = false, .safePaths = {}});

  // Both "Country.mmdb" and "geoip.DB" are acceptable here; the capital C sorts first.
  EXPECT_EQ(p.MMDB(), home.File("Country.mmdb"));
  EXPECT_EQ(p.GeoIPName(), "Country.mmdb");
  EXPECT_EQ(p.GeoIP(), home.File("GEOIP.dat"));
  // Replaces the name the MMDB finder left, since the two share one field.
  EXPECT_EQ(p.GeoIPName(), "GEOIP.dat");
  // The only entry of this name is a directory, so this path is the fallback rather than a match.
  EXPECT_EQ(p.GeoSite(), home.File("GeoSite.dat"));
  EXPECT_EQ(p.GeoSiteName(), "GeoSite.dat");
  EXPECT_EQ(p.ASN(), home.File("asn.MMDB"));
  EXPECT_EQ(p.ASNName(), "asn.MMDB");

  fs::remove(home.File("asn.MMDB"));
  fs::remove(home.File("Country.mmdb"));
  fs::remove(home.File("geoip.DB"));
  EXPECT_EQ(p.ASN(), home.File("asn.MMDB"));  // falls back to the current ASN name
  // "GEOIP.dat" is still there but is no accepted MMDB name, so the fixed fallback is returned.
  EXPECT_EQ(p.MMDB(), home.File("geoip.quorvdb"));

  // A directory that can't be listed gives the empty text, unlike a readable one without a match,
  // which gives a fallback path.
  PathRecord missing({.homeDir = home.File("none"), .allowUnsafePath = false, .safePaths = {}});
  EXPECT_EQ(missing.GeoIP(), "");
  EXPECT_EQ(missing.MMDB(), "");
}

}  // namespace
}  // namespace constant
