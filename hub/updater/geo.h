// The geo database updater: refreshes the GeoIP list, the country and ASN databases and the GeoSite
// list at their usual paths in the home directory from the `geox-url` addresses. A file is replaced
// only when the download differs from it and validates, and never written in place: the new bytes go
// to a temporary file beside it, which is flushed, checked and renamed over it, so a failed update
// leaves the old database answering.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"

namespace hub::updater {

// The most a geo or dashboard download holds in memory.
inline constexpr size_t kMaxDownloadBytes = size_t{128} << 20;

inline constexpr char kErrGeoUpdating[] = "GEO database is updating, skip";

// Every database the engine has used since it started, at the same time; the first error of any of
// them. A second call while one runs fails at once with kErrGeoUpdating.
common::net::Task<common::Result<void>> UpdateGeoDatabases();

// One database at its usual path. Errors: "can't download <kind> database file: ..." (also ": no
// data"), "invalid <kind> database file: ...", "can't save <kind> database file: ...".
common::net::Task<common::Result<void>> UpdateMMDB();
common::net::Task<common::Result<void>> UpdateASN();
common::net::Task<common::Result<void>> UpdateGeoIp();
common::net::Task<common::Result<void>> UpdateGeoSite();

// The body of a GET of `url`, whatever the status, within 90 seconds and kMaxDownloadBytes.
common::net::Task<common::Result<std::string>> downloadForBytes(std::string url);

}  // namespace hub::updater
