// The home directory model: where relative paths land, which paths may be used at all, and where the
// geo databases are.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace constant {

// The detail of an ErrNotSafePath error (As<NotSafePathError>()).
struct NotSafePathError {
  std::string Path;                    // the resolved path
  std::vector<std::string> SafePaths;  // the home directory, then the extra safe directories
};

struct PathSettings {
  std::string homeDir;
  bool allowUnsafePath = false;
  std::vector<std::string> safePaths;
};

// The process-wide path record. Every member may be called from any thread.
class PathRecord {
 public:
  explicit PathRecord(PathSettings settings);

  std::string HomeDir() const;
  // Replaces the home directory with `dir` as given (not cleaned, not checked).
  void SetHomeDir(std::string dir);
  // The configuration file name, "config.yaml".
  std::string Config() const;

  // An absolute path unchanged; otherwise joined to the home directory and cleaned.
  std::string Resolve(std::string_view path) const;
  // True when the resolved path lies inside the home directory or an extra safe directory (the base
  // itself included), compared element by element after lexical cleaning, with case. Symbolic links
  // are not followed.
  bool IsSafePath(std::string_view path) const;
  common::Error ErrNotSafePath(std::string_view path) const;

  // home/prefix/<md5 of key in hex>.
  std::string GetPathByHash(std::string_view prefix, std::string_view key) const;
  std::string Cache() const;
  std::string GetAssetLocation(std::string_view file_name) const;

  // Finders: the first entry of the home directory (in name order, directories skipped) whose name
  // matches an accepted name without regard to case; the empty text when the directory can't be read.
  std::string MMDB();
  std::string ASN();
  std::string GeoIP();
  std::string GeoSite();

  // The current geo file names, changed by the finders.
  std::string GeoIPName() const;
  std::string GeoSiteName() const;
  std::string ASNName() const;

  bool AllowUnsafePath() const { return allow_unsafe_path_; }
  const std::vector<std::string>& SafePaths() const { return safe_paths_; }

 private:
  enum class Finder { MMDB, ASN, GeoIP, GeoSite };
  std::string Find(Finder finder);

  mutable std::mutex mu_;
  std::string home_dir_;
  const bool allow_unsafe_path_;
  const std::vector<std::string> safe_paths_;
  std::string geoip_name_ = "GeoIP.dat";
  std::string geosite_name_ = "GeoSite.dat";
  std::string asn_name_ = "ASN.mmdb";
};

// The record, made from the environment on first use.
PathRecord& Path();

// The settings the environment gives: the default home directory, SKIP_SAFE_PATH_CHECK, SAFE_PATHS.
PathSettings PathSettingsFromEnvironment();

// $HOME/.config/korvex, or $XDG_CONFIG_HOME/korvex when the former does not exist and the variable is
// set (even empty).
std::string DefaultHomeDir();

// True only for "1", "t", "T", "TRUE", "true" and "True".
bool SwitchIsSet(std::string_view value);

// A path list split at ":", parts trimmed of white space, empty parts dropped.
std::vector<std::string> SplitPathList(std::string_view list);

// Lexical path helpers in the slash form.
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; empty when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);
// True when `path` is relative, non-empty and stays inside its base after cleaning.
bool IsLocalPath(std::string_view path);

}  // namespace constant
