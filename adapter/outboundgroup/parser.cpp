/*
 * Turns one decoded configuration entry into a proxy group. ParseProxyGroup decodes the settings,
 * Resolve turns the names into providers and fills in defaults, and the group type then selects
 * the constructor. Members listed directly are wrapped in a provider of the group's own, which is
 * registered under the group's name in the caller's provider map. Outbounds and providers are
 * looked up in the tables passed in, so whatever a group refers to must be there before it is
 * parsed.
 */
#include "adapter/outboundgroup/parser.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "adapter/outboundgroup/fallback.h"
#include "adapter/outboundgroup/group_option.h"
#include "adapter/outboundgroup/loadbalance.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/urltest.h"
#include "adapter/provider/compatible.h"
#include "adapter/provider/healthcheck.h"
#include "adapter/provider/pattern.h"
#include "common/structure/decoder.h"
#include "common/utils/ranges.h"
#include "constant/probe_url.h"
#include "log/log.h"

namespace adapter::outboundgroup {

using common::structure::Value;

const common::Error ErrFormat = common::Error::Sentinel("format error");
const common::Error ErrMissProxy = common::Error::Sentinel("`use` or `proxies` missing");
const common::Error ErrDuplicateProvider = common::Error::Sentinel("duplicate provider name");
const common::Error ErrUnsupportType = common::Error::Sentinel("unsupported type");

// Ties each member to its configuration key, which may differ from the member's name: TestTimeout,
// for one, is read from `timeout`. `strategy` and `tolerance` are not bound here; they are read
// from the raw entry for the types that use them.
void GroupCommonOption::Describe(common::structure::Fields<GroupCommonOption>& f) {
  using O = GroupCommonOption;
  f.Field("Name", &O::Name, R"(group:"name")")
      .Field("Type", &O::Type, R"(group:"type")")
      .Field("Proxies", &O::Proxies, R"(group:"proxies,omitempty")")
      .Field("Use", &O::Use, R"(group:"use,omitempty")")
      .Field("URL", &O::URL, R"(group:"url,omitempty")")
      .Field("Interval", &O::Interval, R"(group:"interval,omitempty")")
      .Field("TestTimeout", &O::TestTimeout, R"(group:"timeout,omitempty")")
      .Field("MaxFailedTimes", &O::MaxFailedTimes, R"(group:"max-failed-times,omitempty")")
      .Field("Lazy", &O::Lazy, R"(group:"lazy,omitempty")")
      .Field("DisableUDP", &O::DisableUDP, R"(group:"disable-udp,omitempty")")
      .Field("Filter", &O::Filter, R"(group:"filter,omitempty")")
      .Field("ExcludeFilter", &O::ExcludeFilter, R"(group:"exclude-filter,omitempty")")
      .Field("ExcludeType", &O::ExcludeType, R"(group:"exclude-type,omitempty")")
      .Field("ExpectedStatus", &O::ExpectedStatus, R"(group:"expected-status,omitempty")")
      .Field("IncludeAll", &O::IncludeAll, R"(group:"include-all,omitempty")")
      .Field("IncludeAllProxies", &O::IncludeAllProxies, R"(group:"include-all-proxies,omitempty")")
      .Field("IncludeAllProviders", &O::IncludeAllProviders, R"(group:"include-all-providers,omitempty")")
      .Field("Hidden", &O::Hidden, R"(group:"hidden,omitempty")")
      .Field("Icon", &O::Icon, R"(group:"icon,omitempty")");
}

namespace {

constexpr char kCompatibleName[] = "COMPATIBLE";
constexpr char kDefaultStrategy[] = "consistent-hashing";
constexpr int64_t kDefaultInterval = 300;

common::Error NotFound(std::string_view name) { return common::Errorf("'{}' not found", name); }

// Separated parts, empty ones kept; the empty text has none.
std::vector<std::string> Split(const std::string& text, char sep) {
  // For example, "a``b" gives "a", "" and "b", and "a`" gives "a" and "".
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t pos = 0;
  for (;;) {
    const size_t end = text.find(sep, pos);
    if (end == std::string::npos) {
      parts.push_back(text.substr(pos));
      return parts;
    }
    parts.push_back(text.substr(pos, end - pos));
    // May equal the text's length after a trailing separator; the search then finds nothing and
    // the last part is empty.
    pos = end + 1;
  }
}

// Stops at the first part that does not compile and names the setting in the error. Empty text
// gives an empty list, which Resolve reads as no filter.
common::Result<std::vector<provider::Pattern>> CompilePatterns(const std::string& text,
                                                               std::string_view what) {
  std::vector<provider::Pattern> out;
  for (const std::string& part : Split(text, '`')) {
    auto p = provider::Pattern::Compile(part);
    if (!p) return common::Fail(common::Wrapf(p.error(), "invalid {} regex: {}", what, p.error().Text()));
    out.push_back(std::move(*p));
  }
  return out;
}

// A count as the health check takes it: none for a negative one, the largest for one past the type.
template <typename U>
U Clamp(int64_t v) {
  // Negative values must go first, because the unsigned cast below would turn -1 into the largest
  // count. For a 32-bit type, 5000000000 becomes 4294967295.
  if (v < 0) return 0;
  if (static_cast<uint64_t>(v) > std::numeric_limits<U>::max()) return std::numeric_limits<U>::max();
  return static_cast<U>(v);
}

std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto space = [&](char c) { return kSpace.find(c) != std::string_view::npos; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The low 16 bits of an integer `tolerance`; any other kind of value sets nothing.
std::vector<URLTestOption> URLTestOptions(const Value& config) {
  const Value* v = config.Find("tolerance");
  if (v == nullptr) return {};
  // The cast wraps and does not clamp: 65586 becomes 50 and -1 becomes 65535.
  if (v->kind() == Value::Kind::Int) return {urlTestWithTolerance(static_cast<uint16_t>(v->AsInt()))};
  if (v->kind() == Value::Kind::Uint) return {urlTestWithTolerance(static_cast<uint16_t>(v->AsUint()))};
  return {};
}

// A missing or non-string value gives the default; an unknown name is passed on and refused by
// NewLoadBalance.
std::string Strategy(const Value& config) {
  const Value* v = config.Find("strategy");
  if (v != nullptr && v->kind() == Value::Kind::String) return v->AsString();
  return kDefaultStrategy;
}

// The steps after decoding whose errors carry the group's name.
common::Result<std::vector<constant::ProxyProviderPtr>> Resolve(
    GroupCommonOption& option, const std::map<std::string, constant::ProxyPtr>& proxies,
    std::map<std::string, constant::ProxyProviderPtr>& providers, const std::vector<std::string>& all_proxies,
    const std::vector<std::string>& all_providers) {
  auto filters = CompilePatterns(option.Filter, "filter");
  if (!filters) return common::Fail(filters.error());
  // Compiled only to report a bad pattern now; the group receives the text and applies the
  // exclusion itself.
  if (auto r = CompilePatterns(option.ExcludeFilter, "excludeFilter"); !r) return common::Fail(r.error());

  if (option.IncludeAll) {
    option.IncludeAllProxies = true;
    option.IncludeAllProviders = true;
  }
  // Replaces the providers listed in `use`, whereas included proxies below are added to those
  // already listed.
  if (option.IncludeAllProviders) option.Use = all_providers;
  if (option.IncludeAllProxies) {
    for (const std::string& name : all_proxies) {
      // One matching pattern is enough. The filter is applied to included names here because the
      // group does not filter its own list; names written under `proxies` are kept whatever they
      // are called. A name both listed and included appears twice: `a` listed with `a` and `b`
      // included gives a, a, b.
      const bool keep =
          filters->empty() || std::any_of(filters->begin(), filters->end(),
                                          [&](const provider::Pattern& p) { return p.Search(name); });
      if (keep) option.Proxies.push_back(name);
    }
    // When the filter leaves nothing, the group gets a placeholder member and not the
    // missing-proxies error. That name is looked up below like any other, so the table must hold
    // it.
    if (option.Proxies.empty() && option.Use.empty()) option.Proxies = {kCompatibleName};
  }
  if (option.Proxies.empty() && option.Use.empty()) return common::Fail(ErrMissProxy);

  auto expected = common::utils::NewUnsignedRanges<uint16_t>(option.ExpectedStatus);
  // The ranges are parsed from the text as written, so the "*" put in below is only what the group
  // stores and shows.
  if (!expected) return common::Fail(expected.error());
  option.ExpectedStatus = TrimSpace(option.ExpectedStatus);
  if (option.ExpectedStatus.empty()) option.ExpectedStatus.push_back('*');  // any status

  std::vector<constant::ProxyProviderPtr> used;
  for (const std::string& name : option.Use) {
    auto it = providers.find(name);
    if (it == providers.end()) return common::Fail(NotFound(name));
    // Groups register their own lists under this kind, so `use` cannot name another group's list.
    if (it->second->VehicleType() == constant::VehicleType::Compatible) {
      return common::Fail(common::Errorf("proxy group {} can't contains in `use`", name));
    }
    used.push_back(it->second);
  }
  if (!used.empty()) {
    if (!option.URL.empty()) {
      for (const constant::ProxyProviderPtr& p : used) {
        // The interval goes out as configured: the default of 300 is applied further down and only
        // for the group's own list, so an unset interval arrives here as 0.
        p->RegisterHealthCheckTask(option.URL, *expected, option.Filter, Clamp<unsigned>(option.Interval));
      }
    } else {
      // Without a URL of its own the group takes the first non-empty one among its providers, in
      // the order of `use`, and falls back to the default probe address when none has one.
      for (const constant::ProxyProviderPtr& p : used) {
        option.URL = p->HealthCheckURL();
        if (!option.URL.empty()) break;
      }
      if (option.URL.empty()) option.URL = constant::DefaultProbeURL();
    }
  }
  // A group built only from `use` ends here: it registers no provider under its name and its
  // interval stays as configured.
  if (option.Proxies.empty()) return used;

  std::vector<constant::ProxyPtr> members;
  members.reserve(option.Proxies.size());
  for (const std::string& name : option.Proxies) {
    // Only outbounds made before this group are in the table: its own name cannot denote it there,
    // and a table entry under that name is refused too, so no group ever holds itself.
    auto it = name == option.Name ? proxies.end() : proxies.find(name);
    if (it == proxies.end()) return common::Fail(NotFound(name));
    members.push_back(it->second);
  }
  // The group's own list is about to take this name in the map, and overwriting an entry would
  // swap a provider that other groups may look up.
  if (providers.contains(option.Name)) return common::Fail(ErrDuplicateProvider);
  // Reached with an empty URL only when no providers are used; otherwise the block above has
  // already set one.
  if (option.URL.empty()) option.URL = constant::DefaultProbeURL();
  // Only an interval of exactly 0 is replaced. A negative one stays and is clamped to 0 below, and
  // a select group keeps its 0.
  if (option.Type != "select" && option.Type != "relay" && option.Interval == 0) {
    option.Interval = kDefaultInterval;
  }
  // Must be built before the next statement, which moves the member list away.
  auto hc = provider::NewHealthCheck(members, option.URL, Clamp<uint32_t>(option.TestTimeout),
                                     Clamp<unsigned>(option.Interval), option.Lazy, *expected);
  auto own = provider::NewCompatibleProvider(option.Name, std::move(members), std::move(hc));
  if (!own) return common::Fail(own.error());
  std::vector<constant::ProxyProviderPtr> list;
  list.reserve(used.size() + 1);
  // The group's own members come first, ahead of those from `use`, whichever order the entry wrote
  // them in.
  list.push_back(*own);
  list.insert(list.end(), used.begin(), used.end());
  // Entered only once the provider exists. Later calls with the same map then see the name, which
  // is what the duplicate check and the `use` check above rely on.
  providers[option.Name] = *own;
  return list;
}

}  // namespace

common::Result<constant::ProxyAdapterPtr> ParseProxyGroup(
    const Value& config, const std::map<std::string, constant::ProxyPtr>& proxies,
    std::map<std::string, constant::ProxyProviderPtr>& providers, const std::vector<std::string>& all_proxies,
    const std::vector<std::string>& all_providers) {
  GroupCommonOption option;
  // The decoder's own message is dropped; callers get the plain format error, without the group's
  // name.
  if (!common::structure::GroupDecoder().Decode(config, &option)) return common::Fail(ErrFormat);
  if (option.Name.empty() || option.Type.empty()) return common::Fail(ErrFormat);

  // Keys that were group settings once: logged, otherwise ignored.
  if (config.Find("routing-mark") != nullptr) {
    logging::Errorln(
        "The group [{}] with routing-mark configuration was removed, please set it directly on the proxy "
        "instead",
        option.Name);
  }
  if (config.Find("interface-name") != nullptr) {
    logging::Errorln(
        "The group [{}] with interface-name configuration was removed, please set it directly on the proxy "
        "instead",
        option.Name);
  }
  if (config.Find("dialer-proxy") != nullptr) {
    logging::Errorln(
        "The group [{}] with dialer-proxy configuration is not allowed, please set it directly on the proxy "
        "instead",
        option.Name);
  }

  // Works on `option` in place, so the constructors below see the final URL, interval and expected
  // status and must not run before it.
  auto list = Resolve(option, proxies, providers, all_proxies, all_providers);
  // Puts the group's name in front of the text and keeps the cause, so callers can still test for
  // errors such as ErrMissProxy.
  if (!list) return common::Fail(common::Wrapf(list.error(), "{}: {}", option.Name, list.error().Text()));

  if (option.Type == "select") return constant::ProxyAdapterPtr(NewSelector(option, std::move(*list)));
  if (option.Type == "fallback") return constant::ProxyAdapterPtr(NewFallback(option, std::move(*list)));
  if (option.Type == "url-test") {
    return constant::ProxyAdapterPtr(NewURLTest(option, std::move(*list), URLTestOptions(config)));
  }
  if (option.Type == "load-balance") {
    // Unlike the other kinds this constructor can fail, since the strategy name is checked only
    // there.
    auto lb = NewLoadBalance(option, std::move(*list), Strategy(config));
    if (!lb) return common::Fail(lb.error());
    return constant::ProxyAdapterPtr(*lb);
  }
  if (option.Type == "relay") {
    // Relay has its own message, but it is reached only after the names have resolved; an unknown
    // member is reported first.
    return common::Fail(common::Wrapf(
        ErrUnsupportType, "{}: The group [{}] with relay type was removed, please using dialer-proxy instead",
        ErrUnsupportType.Text(), option.Name));
  }
  return common::Fail(common::Wrapf(ErrUnsupportType, "{}: {}", ErrUnsupportType.Text(), option.Type));
}

}  // namespace adapter::outboundgroup
