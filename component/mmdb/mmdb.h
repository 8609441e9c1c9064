// Country and ASN databases in the MaxMind DB format. One shared reader per database is opened on
// first use and kept until a reload; its layout is told by the database type in the file's metadata.
// A database that cannot be opened is an error for the caller (logged here at error level) and the
// next call tries again; it never ends the process. Lookups never fail: a missing or odd record gives
// the empty answer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace component::mmdb {

inline constexpr std::string_view kSingGeoIPType = "sing-geoip";
inline constexpr std::string_view kQuorvGeoIPType = "Quorv-geoip0";
inline constexpr std::string_view kGeoLite2ASNType = "GeoLite2-ASN";
inline constexpr std::string_view kDBIPASNType = "DBIP-ASN-Lite (compat=GeoLite2-ASN)";
inline constexpr std::string_view kIPInfoASNType = "ipinfo generic_asn_free.mmdb";

// The layouts of a country database.
enum class IPLayout : int {
  MaxMind = 0,  // country -> iso_code
  Sing = 1,     // the code text itself
  Quorv = 2,    // one code text or a list of them
};

class Database;

// Answers from any number of threads at once without locks.
class IPReader {
 public:
  static common::Result<std::shared_ptr<const IPReader>> Open(const std::string& path);
  ~IPReader();

  // The country codes of an address given as 4 or 16 bytes: lower-cased for the MaxMind layout, as
  // stored for the others; empty when the database has nothing for it.
  std::vector<std::string> LookupCode(std::span<const uint8_t> ip) const;
  IPLayout Layout() const { return layout_; }

 private:
  IPReader(std::unique_ptr<Database> db, IPLayout layout);
  std::unique_ptr<Database> db_;
  IPLayout layout_;
};

class ASNReader {
 public:
  static common::Result<std::shared_ptr<const ASNReader>> Open(const std::string& path);
  ~ASNReader();

  // The AS number as decimal text and the organisation's name; two empty texts (and a warning) for a
  // database of a type it does not know.
  std::pair<std::string, std::string> LookupASN(std::span<const uint8_t> ip) const;
  std::string DatabaseType() const;

 private:
  explicit ASNReader(std::unique_ptr<Database> db);
  std::unique_ptr<Database> db_;
};

// True when the file opens as a MaxMind database; it is closed again at once.
bool Verify(const std::string& path);

// The process-wide readers of the country and ASN databases of the home-directory model. The first
// call after start or after a reload opens the file (concurrent callers wait for it); a failure is
// logged ("Can't load MMDB: %s", "Can't load ASN: %s") and returned, and the next call tries again.
common::Result<std::shared_ptr<const IPReader>> IPInstance();
common::Result<std::shared_ptr<const ASNReader>> ASNInstance();

// The next IPInstance / ASNInstance opens the file again; readers already handed out stay usable.
void ReloadIP();
void ReloadASN();

}  // namespace component::mmdb
