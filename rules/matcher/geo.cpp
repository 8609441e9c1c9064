// The geo and ASN rules: GEOIP, GEOSITE and ASN.
#include <algorithm>

#include "component/mmdb/mmdb.h"
#include "component/resolver/resolver.h"
#include "component/trie/text.h"
#include "inner/geodata/geodata.h"
#include "log/log.h"
#include "rules/matcher/geoip.h"
#include "rules/matcher/geosite.h"
#include "rules/matcher/ipasn.h"

namespace rules::matcher {

using common::Fail;
using common::Result;
using component::geodata::router::DomainMatcher;
using component::geodata::router::IPMatcher;
using constant::Metadata;
using constant::RuleMatchHelper;

namespace {

// Asks for a lookup only for a destination rule without no-resolve, and reads the address
// afterwards so that one set by the lookup is seen. The result refers into `metadata` and may be
// invalid, so callers check IsValid().
const common::IP& ChosenIP(Metadata& metadata, const RuleMatchHelper& helper, bool source, bool no_resolve) {
  if (!no_resolve && !source && helper.ResolveIP) helper.ResolveIP();
  return source ? metadata.SrcIP : metadata.DstIP;
}

// A view without a copy: the address must outlive the span.
std::span<const uint8_t> IPBytes(const common::IP& ip) {
  std::string_view b = ip.Bytes();
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

bool Holds(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The database's codes for an address; nullopt when the database can't be opened (logged by the
// reader), so that the next lookup tries again.
std::optional<std::vector<std::string>> LookupCodes(const common::IP& ip) {
  auto reader = component::mmdb::IPInstance();
  if (!reader) return std::nullopt;
  return (*reader)->LookupCode(IPBytes(ip));
}

}  // namespace

bool IsLanIP(const common::IP& ip) {
  return ip.IsPrivate() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() ||
         ip.IsLinkLocalUnicast() || component::resolver::IsFakeBroadcastIP(ip);
}

Result<std::shared_ptr<const IPMatcher>> GEOIP::GetIPMatcher() const {
  if (!inner::geodata::GeodataMode()) return Fail("not geodata mode");
  auto m = inner::geodata::LoadGeoIPMatcher(country_);
  if (!m) return Fail(common::Error::Wrap("[GeoIP] " + m.error().Text(), m.error()));
  return *m;
}

std::pair<bool, std::string> GEOIP::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const common::IP& ip = ChosenIP(metadata, helper, is_source_ip_, no_resolve_ip_);
  if (!ip.IsValid()) return {false, adapter_};
  // Answered from the address alone, so this country needs no database and leaves the stored codes
  // untouched.
  if (country_ == kLanCountry) return {IsLanIP(ip), adapter_};
  // A reference into the connection's metadata: codes stored here are reused by later GEOIP rules
  // for the same side.
  std::optional<std::vector<std::string>>& codes = is_source_ip_ ? metadata.SrcGeoIP : metadata.DstGeoIP;
  if (inner::geodata::GeodataMode()) {
    // In geodata mode the list holds the countries that earlier rules have proved, not all of
    // them. A code that is absent is therefore untested rather than a miss, and the matcher has to
    // be asked.
    if (codes && Holds(*codes, country_)) return {true, adapter_};
    auto m = GetIPMatcher();
    if (!m || !(*m)->Match(ip)) return {false, adapter_};
    if (!codes) codes.emplace();
    codes->push_back(country_);
    return {true, adapter_};
  }
  // Outside geodata mode one lookup gives the full list, so an absent code is a miss. After a
  // failed lookup the list stays unset, and the next rule tries again.
  if (!codes) {
    codes = LookupCodes(ip);
    if (!codes) return {false, adapter_};
  }
  return {Holds(*codes, country_), adapter_};
}

// The same decision for a bare address: no host is resolved and no codes are kept.
bool GEOIP::MatchIp(const common::IP& ip) const {
  if (!ip.IsValid()) return false;
  if (country_ == kLanCountry) return IsLanIP(ip);
  if (inner::geodata::GeodataMode()) {
    auto m = GetIPMatcher();
    return m && (*m)->Match(ip);
  }
  auto codes = LookupCodes(ip);
  return codes && Holds(*codes, country_);
}

// Gives 0 outside geodata mode too, because GetIPMatcher fails there.
int GEOIP::GetRecodeSize() const {
  if (country_ == kLanCountry) return 0;
  auto m = GetIPMatcher();
  return m ? (*m)->Count() : 0;
}

// The reverse of GEOIP: true for an address outside the country. LAN and invalid addresses are
// false, and so is any address when the data can't be loaded, since a failed lookup proves nothing
// about the country.
bool DNSFallbackFilter::MatchIp(const common::IP& ip) const {
  if (!ip.IsValid() || IsLanIP(ip)) return false;
  const std::string& country = geoip_->Country();
  // LAN addresses were ruled out above, so whatever is left lies outside.
  if (country == kLanCountry) return true;
  if (inner::geodata::GeodataMode()) {
    auto m = geoip_->GetIPMatcher();
    return m && !(*m)->Match(ip);
  }
  auto codes = LookupCodes(ip);
  return codes && !Holds(*codes, country);
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool source,
                                        bool no_resolve) {
  auto rule =
      std::make_shared<GEOIP>(component::trie::ToLowerText(country), std::move(adapter), source, no_resolve);
  // Returns before InitGeoIP, so a LAN rule can be built without geo data.
  if (rule->Country() == kLanCountry) return rule;
  if (auto ok = inner::geodata::InitGeoIP(); !ok) {
    logging::Errorln("can't initial GeoIP: {}", ok.error().Text());
    return Fail(ok.error());
  }
  if (inner::geodata::GeodataMode()) {
    // Loading the matcher now turns a country that can't be loaded into a parse error instead of a
    // rule that silently never matches.
    auto m = rule->GetIPMatcher();
    if (!m) return Fail(m.error());
    logging::Infoln("Finished initial GeoIP rule {} => {}, records: {}", rule->Country(), rule->Adapter(),
                    (*m)->Count());
  }
  return rule;
}

Result<std::shared_ptr<const DomainMatcher>> GEOSITE::GetDomainMatcher() const {
  auto m = inner::geodata::LoadGeoSiteMatcher(country_);
  if (!m) return Fail(common::Error::Wrap("load GeoSite data error, " + m.error().Text(), m.error()));
  return *m;
}

std::pair<bool, std::string> GEOSITE::Match(Metadata& metadata, const RuleMatchHelper&) {
  return {MatchDomain(metadata.SniffHost.empty() ? metadata.Host : metadata.SniffHost), adapter_};
}

bool GEOSITE::MatchDomain(std::string_view domain) const {
  // A connection without a host matches no site list.
  if (domain.empty()) return false;
  auto m = GetDomainMatcher();
  return m && (*m)->ApplyDomain(domain);
}

int GEOSITE::GetRecodeSize() const {
  auto m = GetDomainMatcher();
  return m ? (*m)->Count() : 0;
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view name, std::string adapter) {
  if (auto ok = inner::geodata::InitGeoSite(); !ok) {
    logging::Errorln("can't initial GeoSite: {}", ok.error().Text());
    return Fail(ok.error());
  }
  // The name is kept as written, while NewGEOIP lower-cases its country.
  auto rule = std::make_shared<GEOSITE>(std::string(name), std::move(adapter));
  auto m = rule->GetDomainMatcher();
  if (!m) return Fail(m.error());
  logging::Infoln("Finished initial GeoSite rule {} => {}, records: {}", rule->Payload(), rule->Adapter(),
                  (*m)->Count());
  return rule;
}

std::pair<bool, std::string> ASN::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const common::IP& ip = ChosenIP(metadata, helper, is_source_ip_, no_resolve_ip_);
  if (!ip.IsValid()) return {false, adapter_};
  std::pair<std::string, std::string> found;
  // Without a database both strings stay empty. The pair is written to the metadata on a miss as
  // well, and each ASN rule for the same side overwrites it.
  if (auto reader = component::mmdb::ASNInstance(); reader) found = (*reader)->LookupASN(IPBytes(ip));
  (is_source_ip_ ? metadata.SrcIPASN : metadata.DstIPASN) = found.first + " " + found.second;
  // Compared as text, so 064500 would not equal 64500.
  return {found.first == asn_, adapter_};
}

Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string adapter, bool source,
                                      bool no_resolve) {
  if (auto ok = inner::geodata::InitASN(); !ok) {
    logging::Errorln("can't initial ASN: {}", ok.error().Text());
    return Fail(ok.error());
  }
  return std::make_shared<ASN>(std::string(asn), std::move(adapter), source, no_resolve);
}

}  // namespace rules::matcher
