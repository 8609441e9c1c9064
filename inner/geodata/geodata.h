// The geodata service: the process-wide geo settings, the four database files of the home directory
// (GeoIP list, GeoSite list, country database, ASN database) and the matchers built from the lists.
//
// An initialiser makes sure its file is present and valid, downloading it when missing and replacing
// it when damaged. A download must answer 2xx; it is written to a temporary file beside the target,
// validated there and only then renamed over the target, so a failed download leaves the old file.
// Matchers are built once per key and kept until the cache is cleared; concurrent requests for one
// key share one build.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "component/geodata/router/domain_matcher.h"
#include "component/geodata/router/ip_matcher.h"

namespace inner::geodata {

// Settings, read at call time.
void SetGeodataMode(bool on);
bool GeodataMode();
// "memc" is stored as "memconservative", any other text unchanged.
void SetLoader(std::string name);
std::string LoaderName();
// "mph" and "hybrid" store "mph", anything else "succinct".
void SetSiteMatcher(std::string name);
std::string SiteMatcher();
void SetGeoIpUrl(std::string url);
void SetMmdbUrl(std::string url);
void SetGeoSiteUrl(std::string url);
void SetASNUrl(std::string url);
std::string GeoIpUrl();
std::string MmdbUrl();
std::string GeoSiteUrl();
std::string ASNUrl();

// Whether an initialiser of the kind has been called.
bool GeoIpEnable();
bool GeoSiteEnable();
bool ASNEnable();

// Present and validated files of the kind, downloaded when missing. They block the calling thread
// while a download runs (at most 90 seconds each); call them outside the engine's executor threads.
common::Result<void> InitGeoIP();
common::Result<void> InitGeoSite();
common::Result<void> InitASN();

// One database downloaded from its URL setting to `path` (its folder must exist), which is replaced
// only once the download validates. Errors: "can't download <kind> database file: ...", "invalid
// <kind> database file: ...", "can't save <kind> database file: ..." with <kind> MMDB, ASN, GeoIP or
// GeoSite. The country and ASN databases are reopened on next use; the kept lists stay. They block
// like the initialisers.
common::Result<void> UpdateMMDBWithPath(const std::string& path);
common::Result<void> UpdateASNWithPath(const std::string& path);
common::Result<void> UpdateGeoIpWithPath(const std::string& path);
common::Result<void> UpdateGeoSiteWithPath(const std::string& path);

// Loads "cn" from the recorded GeoSite or GeoIP list name; "not support name" for any other name.
common::Result<void> Verify(std::string_view name);

// "name", "!name" or "name@attr@attr".
common::Result<std::shared_ptr<const component::geodata::router::DomainMatcher>> LoadGeoSiteMatcher(
    std::string_view expr);
// "code" or "!code".
common::Result<std::shared_ptr<const component::geodata::router::IPMatcher>> LoadGeoIPMatcher(
    std::string_view expr);

void ClearGeoSiteCache();
void ClearGeoIPCache();

}  // namespace inner::geodata
