/*
 * Turns the raw `dns` section of the configuration into the checked `DNS` record. parseDNS drives
 * the work: it copies the plain settings, then sends each server list through parseNameServer and
 * each policy map through parseNameServerPolicy, which itself uses parseNameServer for its values.
 * A server text is first normalised to URL form, then split by ParseUrl, then shaped by the
 * upstream kind of its scheme. Fake-ip pools with their skipper, and the fallback filters, are
 * built last because they depend on the lists and ranges parsed before them. The first error ends
 * the parse and is returned as the result, so no partly filled record gets out.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/utils/slice.h"
#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"
#include "config/sections.h"
#include "dns/upstream_kind.h"
#include "log/log.h"
#include "rules/matcher/geoip.h"
#include "rules/matcher/geosite.h"
#include "rules/matcher/payload.h"
#include "rules/parser.h"

namespace config {

namespace {

using common::Fail;
using common::Unexpected;

// Passed to the rule-set and geosite matchers of a policy as the place they are used from.
constexpr std::string_view kPolicyPlace = "dns.nameserver-policy";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7f have where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The parts of a URL as the name-server texts use them.
struct Url {
  // Lower-cased by ParseUrl; the other parts keep the case in which they were written.
  std::string scheme;
  std::string user;  // user information, without the "@"
  std::string host;  // may hold the port; IPv6 in brackets as written
  std::string path;
  std::string fragment;
};

common::Result<Url> ParseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("parse \"{}\": {}", text, why)); };
  Url u;
  auto sep = text.find("://");
  // An empty scheme, as in "://h", is refused along with a text that has no "://" at all.
  if (sep == std::string_view::npos || sep == 0) return bad("missing protocol scheme");
  u.scheme = Lower(text.substr(0, sep));
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return bad("first path segment in URL cannot contain colon");
    }
  }
  std::string_view rest = text.substr(sep + 3);
  // The fragment has to come off first, so that a "?", "/" or "@" inside it is not taken for the
  // start of a query, a path or the end of the user part.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string_view authority = rest;
  // The path keeps its leading slash, which lets parseNameServer append it straight after the
  // port. Without a slash the path stays empty.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    u.path = std::string(rest.substr(slash));
  }
  // The last "@" is the divider, so "a@b@h" has user "a@b" and host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.user = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  // Refuses control bytes, the space and a set of delimiters. Bytes from 0x80 up pass, so a host
  // in UTF-8 is accepted.
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}' || static_cast<unsigned char>(c) == 0x7f) {
      return bad(fmt::format("invalid character {:?} in host name", std::string(1, c)));
    }
  }
  u.host = std::string(authority);
  return u;
}

// The host without brackets and port, as a URL reader reports it.
std::string UrlHostname(std::string_view host) {
  // For "[ab]:53" the bracket closes at index 3, so two characters from index 1 give "ab". If the
  // closing bracket is absent, everything after the opening one is returned.
  if (StartsWith(host, "[")) {
    auto end = host.find(']');
    return std::string(host.substr(1, end == std::string_view::npos ? host.npos : end - 1));
  }
  // A port is cut only when there is exactly one colon. A text with several colons and no brackets
  // is an IPv6 address, whose last group would otherwise be lost.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

// The space is tested separately, before the trie's own syntax check; a policy key such as "a.b,
// c.d" is refused for the space in front of its second piece.
bool ValidDomainPattern(std::string_view d) {
  if (d.find(' ') != std::string_view::npos) return false;
  return component::trie::ValidAndSplitDomain(d).has_value();
}

bool IsIP(std::string_view s) { return common::IP::Parse(s).has_value(); }

}  // namespace

// Gives each server text a scheme so that ParseUrl can read it, with udp as the default. The IP
// test comes before the "://" test, and a bare IPv6 address gets brackets, because its colons
// could not be told from a port separator later on.
std::string parsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = common::IP::Parse(server)) {
    if (ip->Is4()) return fmt::format("udp://{}", server);
    return fmt::format("udp://[{}]", server);
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return fmt::format("udp://{}", server);
}

// Keeps a port that is present and adds the default only when the split fails for lack of one:
// "a.b" with "53" becomes "a.b:53", while "a.b:54" stays as it is. The case is recognised by the
// text of the error, so that wording in SplitHostPort must not change without this line. Other
// errors are returned untouched.
common::Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view default_port) {
  auto split = common::SplitHostPort(host);
  if (!split) {
    if (split.error().Text().find("missing port in address") == std::string::npos)
      return Unexpected(split.error());
    split = common::SplitHostPort(fmt::format("{}:{}", host, default_port));
    if (!split) return Unexpected(split.error());
  }
  return common::JoinHostPort(split->first, split->second);
}

// Converts a list of server texts in order and drops repeats. One bad entry fails the whole list,
// with its zero-based index in the message. An empty list gives an empty result, and callers that
// need at least one server check that themselves.
common::Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers,
                                                             bool respect_rules, bool prefer_h3) {
  std::vector<dns::NameServer> out;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto format_error = [&](const std::string& text) {
      return Fail(fmt::format("DNS NameServer[{}] format error: {}", i, text));
    };
    auto u = ParseUrl(parsePureDNSServer(servers[i]));
    if (!u) return format_error(u.error().Text());

    dns::NameServer ns;
    // The fragment is a list joined by "&". A piece with "=" becomes a parameter and a piece
    // without one names the proxy: "p1&k=v" sets ProxyName to "p1" and Params["k"] to "v". Empty
    // pieces are skipped, and when a name or key is repeated the last one wins.
    if (!u->fragment.empty()) {
      std::size_t start = 0;
      for (;;) {
        auto amp = u->fragment.find('&', start);
        std::string piece =
            u->fragment.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // Splits at the first "=", so the value may hold further ones.
        if (auto eq = piece.find('='); eq != std::string::npos) {
          ns.Params[piece.substr(0, eq)] = piece.substr(eq + 1);
        } else if (!piece.empty()) {
          ns.ProxyName = piece;
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
    }

    const std::string& scheme = u->scheme;
    // Wraps a failed port split in the same indexed message as the other format errors, so the
    // switch below can hand the error on as it is.
    auto with_port = [&](std::string_view port) -> common::Result<std::string> {
      auto hp = hostWithDefaultPort(u->host, port);
      if (!hp) return format_error(hp.error().Text());
      return hp;
    };
    // The kind decides both the Net value and which parts of the URL end up in Addr. A null
    // pointer means the scheme is unknown and must be ruled out before the switch reads the kind.
    const dns::UpstreamKind* kind = dns::UpstreamKindOfScheme(scheme);
    if (kind == nullptr) return Fail(fmt::format("DNS NameServer[{}] unsupport scheme: {}", i, scheme));
    ns.Net = kind->net;
    switch (kind->address) {
      case dns::UpstreamAddress::kHostPort: {
        auto hp = with_port(kind->default_port);
        if (!hp) return Unexpected(hp.error());
        ns.Addr = *hp;
        break;
      }
      // Puts the address together again with an explicit port: host "a.b", path "/q" and default
      // port 443 end in "a.b:443/q". The query and fragment are not carried over; what the
      // fragment held is already in ns.
      case dns::UpstreamAddress::kUrl: {
        auto hp = with_port(kind->default_port);
        if (!hp) return Unexpected(hp.error());
        std::string user = u->user.empty() ? std::string() : u->user + "@";
        ns.Addr = fmt::format("{}://{}{}{}", scheme, user, *hp, u->path);
        break;
      }
      // Takes everything after "://" from the normalised text instead of the split host. The find
      // cannot miss here, since ParseUrl has already accepted the same text.
      case dns::UpstreamAddress::kInterface: {
        std::string rest = parsePureDNSServer(servers[i]);
        rest = rest.substr(rest.find("://") + 3);
        if (rest == "system") {
          ns.Net = "system";
        } else {
          ns.Addr = rest;
        }
        break;
      }
      case dns::UpstreamAddress::kNone:
        break;
      // The host names a response code. A port or path is ignored, and an unknown code is refused
      // now, not at query time.
      case dns::UpstreamAddress::kRcode: {
        std::string host = UrlHostname(u->host);
        if (!dns::RcodeOf(host)) return format_error(fmt::format("unsupported RCode type: {}", host));
        ns.Addr = host;
        break;
      }
    }

    // Fills in "RULES" only where the fragment named no proxy, so an explicit choice wins. It
    // happens before the comparison below so that entries are compared in their final form.
    if (respect_rules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    ns.PreferH3 = prefer_h3;
    // Compares with each server kept so far, which preserves the order of the list and keeps the
    // first of equal entries.
    bool dup = std::any_of(out.begin(), out.end(), [&](const dns::NameServer& o) { return o.Equal(ns); });
    if (!dup) out.push_back(std::move(ns));
  }
  return out;
}

// Expands each key of the map into one or more policies, in map order, that share the key's server
// list. A null map means no policy. Server lists are parsed before the key is looked at, so a bad
// server is reported ahead of a bad domain.
common::Result<std::vector<dns::Policy>> parseNameServerPolicy(const common::orderedmap::ValueMapPtr& policy,
                                                               const RuleProviderMap& providers,
                                                               bool respect_rules, bool prefer_h3) {
  std::vector<dns::Policy> out;
  if (!policy) return out;
  for (const auto& pair : *policy) {
    auto list = common::utils::ToStringSlice(pair.Value);
    if (!list) return Unexpected(list.error());
    auto servers = parseNameServer(*list, respect_rules, prefer_h3);
    if (!servers) return Unexpected(servers.error());

    const std::string& key = pair.Key;
    // The lower-cased copy serves only to recognise the prefix. Names are cut from the original
    // key, so their case is kept.
    std::string k = Lower(key);
    std::vector<std::string> domains;
    bool prefixed = StartsWith(k, "geosite:") || StartsWith(k, "rule-set:");
    if (k.find(',') != std::string::npos) {
      // One prefix covers the whole list: "GeoSite:CN,us" becomes "geosite:CN" and "geosite:us".
      if (prefixed) {
        std::string prefix = k.substr(0, k.find(':') + 1);
        std::string rest = key.substr(key.find(':') + 1);
        // Text from a second colon on is dropped, so "geosite:a,b:c" yields only a and b.
        if (auto colon = rest.find(':'); colon != std::string::npos) rest = rest.substr(0, colon);
        std::size_t start = 0;
        for (;;) {
          auto comma = rest.find(',', start);
          domains.push_back(
              prefix + rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      } else {
        // Pieces are taken as written, without trimming. Each is classified on its own further
        // down, so "a.b,geosite:cn" gives one domain policy and one geosite policy.
        std::size_t start = 0;
        for (;;) {
          auto comma = key.find(',', start);
          domains.push_back(
              key.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    } else if (prefixed) {
      // Only the prefix is lower-cased, because the loop below compares it case-sensitively.
      auto colon = key.find(':');
      domains.push_back(Lower(key.substr(0, colon + 1)) + key.substr(colon + 1));
    } else {
      domains.push_back(key);
    }

    // Each policy gets either a Matcher or a Domain, not both. The offsets 9 and 8 are the lengths
    // of "rule-set:" and "geosite:".
    for (auto& d : domains) {
      dns::Policy p;
      p.NameServers = *servers;
      if (StartsWith(d, "rule-set:")) {
        auto m = parseDomainRuleSet(d.substr(9), kPolicyPlace, providers);
        if (!m) return Unexpected(m.error());
        p.Matcher = std::move(*m);
      } else if (StartsWith(d, "geosite:")) {
        auto m = rules::matcher::NewGEOSITE(d.substr(8), std::string(kPolicyPlace));
        if (!m) return Unexpected(m.error());
        p.Matcher = std::move(*m);
      } else {
        if (!ValidDomainPattern(d)) return Fail(fmt::format("DNS ResoverRule invalid domain: {}", d));
        p.Domain = d;
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Reads fake-ip-filter lines in rule syntax, where the target is the action. The order of the
// lines is kept in the result, and the first bad line fails the whole list.
common::Result<constant::RuleList> parseFakeIPRules(const std::vector<std::string>& lines,
                                                    const RuleProviderMap& providers) {
  constant::RuleList out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto p = rules::matcher::ParseRulePayload(line, true);
    // Lower-casing lets "Fake-IP" pass, and the lower-case form is also what the rule receives as
    // its target.
    std::string action = Lower(p.target);
    if (action != component::fakeip::TargetFakeIP && action != component::fakeip::TargetRealIP) {
      return Fail(fmt::format(
          "dns.fake-ip-filter[{}] [{}] error: invalid action '{}', must be 'fake-ip' or 'real-ip'", i, line,
          action));
    }
    // The provider is checked before the rule is built, so that a missing set or one of pure IP
    // ranges gets its own message. A classical set may mix rule types, so it is accepted with a
    // warning.
    if (p.keyword == "RULE-SET") {
      auto it = providers.find(p.payload);
      if (it == providers.end()) {
        return Fail(
            fmt::format("dns.fake-ip-filter[{}] [{}] error: rule-set '{}' not found", i, line, p.payload));
      }
      auto behavior = it->second->Behavior();
      if (behavior == constant::RuleBehavior::IPCIDR) {
        return Fail(fmt::format(
            "dns.fake-ip-filter[{}] [{}] error: rule-set behavior is {}, must be domain or classical", i,
            line, constant::String(behavior)));
      }
      if (behavior == constant::RuleBehavior::Classical) {
        logging::Warnln("{} provider is {}, only matching domain rules in fake-ip-filter", it->second->Name(),
                        constant::String(behavior));
      }
    }
    auto rule = rules::ParseRule(p.keyword, p.payload, action, p.params, nullptr);
    if (!rule)
      return Fail(fmt::format("dns.fake-ip-filter[{}] [{}] error: {}", i, line, rule.error().Text()));
    // Works as an allow-list on the type of the finished rule: a rule type added later is refused
    // here until it is listed.
    switch ((*rule)->RuleType()) {
      case constant::RuleType::Domain:
      case constant::RuleType::DomainSuffix:
      case constant::RuleType::DomainKeyword:
      case constant::RuleType::DomainRegex:
      case constant::RuleType::DomainWildcard:
      case constant::RuleType::GeoSite:
      case constant::RuleType::RuleSet:
      case constant::RuleType::Match:
        break;
      default:
        return Fail(
            fmt::format("dns.fake-ip-filter[{}] [{}] error: rule type '{}' not supported, only domain-based "
                        "rules allowed",
                        i, line, p.keyword));
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

// Checks and converts the whole section. Most of it is parsed even when Enable is false, so a
// malformed server list is an error in a disabled section too.
common::Result<DNS> parseDNS(const RawConfig& cfg, const RuleProviderMap& providers) {
  const RawDNS& raw = cfg.DNS;
  // Treats an absent list like an empty one. It returns a copy, so the result may outlive the
  // option it came from.
  auto list = [](const OptList<std::string>& l) { return l ? *l : std::vector<std::string>{}; };
  if (raw.Enable && list(raw.NameServer).empty()) {
    return Fail("if DNS configuration is turned on, NameServer cannot be empty");
  }
  if (raw.RespectRules && list(raw.ProxyServerNameserver).empty()) {
    return Fail(
        "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty");
  }
  DNS d;
  d.Enable = raw.Enable;
  d.Listen = raw.Listen;
  d.PreferH3 = raw.PreferH3;
  d.IPv6Timeout = raw.IPv6Timeout;
  d.IPv6 = raw.IPv6;
  d.UseHosts = raw.UseHosts;
  d.UseSystemHosts = raw.UseSystemHosts;
  d.EnhancedMode = raw.EnhancedMode;
  d.CacheAlgorithm = raw.CacheAlgorithm;
  d.CacheMaxSize = raw.CacheMaxSize;

  // Moves a good result into its field or passes the error on, leaving the field untouched in that
  // case.
  auto assign = [](auto& field, auto result) -> common::Result<void> {
    if (!result) return Unexpected(result.error());
    field = std::move(*result);
    return {};
  };
  if (auto r = assign(d.NameServer, parseNameServer(list(raw.NameServer), raw.RespectRules, raw.PreferH3));
      !r)
    return Unexpected(r.error());
  if (auto r = assign(d.Fallback, parseNameServer(list(raw.Fallback), raw.RespectRules, raw.PreferH3)); !r)
    return Unexpected(r.error());
  if (auto r = assign(d.NameServerPolicy,
                      parseNameServerPolicy(raw.NameServerPolicy, providers, raw.RespectRules, raw.PreferH3));
      !r) {
    return Unexpected(r.error());
  }
  // With false for respect_rules, a server without a named proxy keeps an empty ProxyName whatever
  // the section says. The same holds for the proxy policy, the direct servers and the default
  // servers below.
  if (auto r = assign(d.ProxyServerNameserver,
                      parseNameServer(list(raw.ProxyServerNameserver), false, raw.PreferH3));
      !r)
    return Unexpected(r.error());
  if (auto r = assign(d.ProxyServerPolicy,
                      parseNameServerPolicy(raw.ProxyServerNameserverPolicy, providers, false, raw.PreferH3));
      !r) {
    return Unexpected(r.error());
  }
  if (!d.ProxyServerPolicy.empty() && d.ProxyServerNameserver.empty()) {
    return Fail("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  }
  if (auto r = assign(d.DirectNameServer, parseNameServer(list(raw.DirectNameServer), false, raw.PreferH3));
      !r)
    return Unexpected(r.error());
  d.DirectFollowPolicy = raw.DirectNameServerFollowPolicy;

  // Required regardless of Enable, unlike the main server list.
  if (list(raw.DefaultNameserver).empty())
    return Fail("default nameserver should have at least one nameserver");
  if (auto r = assign(d.DefaultNameserver, parseNameServer(list(raw.DefaultNameserver), false, raw.PreferH3));
      !r)
    return Unexpected(r.error());
  // Addr can be "host:port" or a full URL. The first form is read directly; ParseUrl fails on it
  // for want of a scheme, so only a URL replaces the host. Anything but a literal IP is refused,
  // since a host name would itself need resolving.
  for (const auto& ns : d.DefaultNameserver) {
    if (ns.Net == "system") continue;
    std::string host = UrlHostname(ns.Addr);
    if (auto u = ParseUrl(ns.Addr); u && !u->host.empty()) host = UrlHostname(u->host);
    if (!IsIP(host)) return Fail("default nameserver should be pure IP");
  }

  // An empty text leaves the range unset, and a range of the wrong address family is refused.
  // Whether a range is needed at all is decided in the fake-ip block.
  if (!raw.FakeIPRange.empty()) {
    auto p = common::Prefix::Parse(raw.FakeIPRange);
    if (!p) return Unexpected(p.error());
    if (!p->Addr().Is4()) return Fail("dns.fake-ip-range must be a IPv4 prefix");
    d.FakeIPRange = *p;
  }
  if (!raw.FakeIPRange6.empty()) {
    auto p = common::Prefix::Parse(raw.FakeIPRange6);
    if (!p) return Unexpected(p.error());
    if (p->Addr().Is4()) return Fail("dns.fake-ip-range6 must be a IPv6 prefix");
    d.FakeIPRange6 = *p;
  }

  if (raw.EnhancedMode == constant::DNSMode::FakeIP) {
    DomainTrieSet host;
    for (const auto& ns : d.Fallback) {
      if (!IsIP(ns.Addr)) (void)host.Insert(ns.Addr, true);
    }
    auto skipper = std::make_shared<component::fakeip::Skipper>();
    skipper->Mode = raw.FakeIPFilterMode;
    // The mode selects how the same list is read: as rules with an action each, or as plain domain
    // entries that are joined with the trie filled above.
    if (raw.FakeIPFilterMode == constant::FilterMode::Rule) {
      auto r = parseFakeIPRules(list(raw.FakeIPFilter), providers);
      if (!r) return Unexpected(r.error());
      skipper->Rules = std::move(*r);
    } else {
      auto r = parseDomain(list(raw.FakeIPFilter), &host, "dns.fake-ip-filter", providers);
      if (!r) return Unexpected(r.error());
      skipper->Host = std::move(*r);
    }
    d.FakeIPSkipper = std::move(skipper);
    d.FakeIPTTL = raw.FakeIPTTL;
    // Each range that is set gets its own pool, and one of the two is enough. Both pools share the
    // persistence choice from the profile.
    if (d.FakeIPRange) {
      auto pool = component::fakeip::Pool::New(*d.FakeIPRange, 1000, cfg.Profile.StoreFakeIP);
      if (!pool) return Unexpected(pool.error());
      d.FakeIPPool = std::move(*pool);
    }
    if (d.FakeIPRange6) {
      auto pool = component::fakeip::Pool::New(*d.FakeIPRange6, 1000, cfg.Profile.StoreFakeIP);
      if (!pool) return Unexpected(pool.error());
      d.FakeIPPool6 = std::move(*pool);
    }
    if (!d.FakeIPPool && !d.FakeIPPool6) {
      return Fail("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
    }
  }

  // Without fallback servers the filters would have nothing to decide, so they are neither built
  // nor checked.
  if (!list(raw.Fallback).empty()) {
    const RawFallbackFilter& ff = raw.FallbackFilter;
    if (ff.GeoIP) {
      auto g = rules::matcher::NewGEOIP(ff.GeoIPCode, "dns.fallback-filter.geoip", false, true);
      if (!g) return Fail(fmt::format("load GeoIP dns fallback filter error, {}", g.error().Text()));
      d.FallbackIPFilter.push_back(std::make_shared<rules::matcher::DNSFallbackFilter>(std::move(*g)));
    }
    if (!list(ff.IPCIDR).empty()) {
      auto set = std::make_shared<component::cidr::IpCidrSet>();
      const auto cidrs = list(ff.IPCIDR);
      for (std::size_t i = 0; i < cidrs.size(); ++i) {
        if (auto r = set->AddIpCidrForString(cidrs[i]); !r) {
          return Fail(fmt::format("DNS FallbackIP[{}] format error: {}", i, r.error().Text()));
        }
      }
      // Merge runs once, after the last range is added and before the set is handed over as a
      // filter.
      if (auto r = set->Merge(); !r) return Unexpected(r.error());
      d.FallbackIPFilter.push_back(std::move(set));
    }
    if (!list(ff.Domain).empty()) {
      DomainTrieSet trie;
      const auto domains = list(ff.Domain);
      for (std::size_t i = 0; i < domains.size(); ++i) {
        if (auto r = trie.Insert(domains[i], true); !r) {
          return Fail(fmt::format("DNS FallbackDomain[{}] format error: {}", i, r.error().Text()));
        }
      }
      // The matcher is made from the trie only after all domains are in it.
      d.FallbackDomainFilter.push_back(NewDomainSetMatcher(trie));
    }
    if (!list(ff.GeoSite).empty()) {
      logging::Warnln(
          "replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
      const auto sites = list(ff.GeoSite);
      // Each site becomes a separate matcher, next to the one built from the domain list.
      for (std::size_t i = 0; i < sites.size(); ++i) {
        auto m = rules::matcher::NewGEOSITE(sites[i], "dns.fallback-filter.geosite");
        if (!m) return Fail(fmt::format("DNS FallbackGeosite[{}] format error: {}", i, m.error().Text()));
        d.FallbackDomainFilter.push_back(std::move(*m));
      }
    }
  }
  return d;
}

}  // namespace config
