/*
 * Turns one decoded configuration mapping into a proxy provider. The mapping fills a schema, from
 * which the health check and the entry parser are built for every type; the type then decides
 * whether entries come through a file or HTTP vehicle or straight from the inline payload. Errors
 * are returned at the first step that fails, so nothing is handed out half built. Several schema
 * fields are moved into their consumers, which makes the order of the steps matter.
 */
#include "adapter/provider/parse_provider.h"

#include <map>
#include <vector>

#include "adapter/provider/override.h"
#include "adapter/provider/provider.h"
#include "common/structure/decoder.h"
#include "constant/path.h"
#include "inner/resource/vehicle.h"

namespace adapter::provider {

namespace {

// The initial values serve as defaults for omitted keys: checks are off, and lazy once enabled.
struct healthCheckSchema {
  bool Enable = false;
  std::string URL;
  int Interval = 0;
  int TestTimeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
  static void Describe(common::structure::Fields<healthCheckSchema>& f) {
    f.Field("Enable", &healthCheckSchema::Enable, R"(provider:"enable,omitempty")")
        .Field("URL", &healthCheckSchema::URL, R"(provider:"url,omitempty")")
        .Field("Interval", &healthCheckSchema::Interval, R"(provider:"interval,omitempty")")
        .Field("TestTimeout", &healthCheckSchema::TestTimeout, R"(provider:"timeout,omitempty")")
        .Field("Lazy", &healthCheckSchema::Lazy, R"(provider:"lazy,omitempty")")
        .Field("ExpectedStatus", &healthCheckSchema::ExpectedStatus,
               R"(provider:"expected-status,omitempty")");
  }
};

struct proxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  // Kept as undecoded values; the providers receive it together with the parser.
  common::structure::List Payload;
  healthCheckSchema HealthCheck;
  overrideSchema Override;
  std::map<std::string, std::vector<std::string>> Header;

  static void Describe(common::structure::Fields<proxyProviderSchema>& f) {
    f.Field("Type", &proxyProviderSchema::Type, R"(provider:"type")")
        .Field("Path", &proxyProviderSchema::Path, R"(provider:"path,omitempty")")
        .Field("URL", &proxyProviderSchema::URL, R"(provider:"url,omitempty")")
        .Field("Proxy", &proxyProviderSchema::Proxy, R"(provider:"proxy,omitempty")")
        .Field("Interval", &proxyProviderSchema::Interval, R"(provider:"interval,omitempty")")
        .Field("Filter", &proxyProviderSchema::Filter, R"(provider:"filter,omitempty")")
        .Field("ExcludeFilter", &proxyProviderSchema::ExcludeFilter, R"(provider:"exclude-filter,omitempty")")
        .Field("ExcludeType", &proxyProviderSchema::ExcludeType, R"(provider:"exclude-type,omitempty")")
        .Field("DialerProxy", &proxyProviderSchema::DialerProxy, R"(provider:"dialer-proxy,omitempty")")
        .Field("SizeLimit", &proxyProviderSchema::SizeLimit, R"(provider:"size-limit,omitempty")")
        .Field("Payload", &proxyProviderSchema::Payload, R"(provider:"payload,omitempty")")
        .Field("HealthCheck", &proxyProviderSchema::HealthCheck, R"(provider:"health-check,omitempty")")
        .Field("Override", &proxyProviderSchema::Override, R"(provider:"override,omitempty")")
        .Field("Header", &proxyProviderSchema::Header, R"(provider:"header,omitempty")");
  }
};

// A local static is built on the first call and then shared, and the language makes that first
// construction thread-safe.
const common::structure::Decoder& SchemaDecoder() {
  static const common::structure::Decoder decoder(common::structure::Option{"provider", true, {}});
  return decoder;
}

}  // namespace

common::Result<constant::ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                                              const common::structure::Value& mapping) {
  proxyProviderSchema schema;
  if (auto r = SchemaDecoder().Decode(mapping, &schema); !r) return common::Fail(r.error());
  // Parsed even when checks are disabled, so a malformed status range fails the provider either
  // way.
  auto expected = common::utils::NewUnsignedRanges<uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!expected) return common::Fail(expected.error());

  // Disabled means a period of zero, which a later registration on the health check can still
  // fill. When enabled, a zero or negative interval falls back to the default.
  unsigned interval = 0;
  if (schema.HealthCheck.Enable) {
    interval = schema.HealthCheck.Interval > 0 ? static_cast<unsigned>(schema.HealthCheck.Interval)
                                               : kDefaultHealthCheckInterval;
  }
  // Zero makes the health check use its own default of 5000 ms. Negative values are mapped to it
  // too, since casting -1 to uint32_t would give a timeout of 4294967295 ms.
  const uint32_t timeout =
      schema.HealthCheck.TestTimeout > 0 ? static_cast<uint32_t>(schema.HealthCheck.TestTimeout) : 0;
  // Starts without proxies, so its check() returns at once until setProxies() supplies some.
  auto hc = NewHealthCheck({}, schema.HealthCheck.URL, timeout, interval, schema.HealthCheck.Lazy, *expected);

  // Built before the type is looked at, so a filter that the parser refuses is reported for inline
  // providers as well. The override block is moved out of the schema here.
  auto parser = NewProxiesParser(name, schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                                 schema.DialerProxy, std::move(schema.Override));
  if (!parser) return common::Fail(parser.error());

  if (schema.Type == "file" || schema.Type == "http") {
    constant::PathRecord& paths = constant::Path();
    std::string path;
    // Only an http provider may leave the path out; it then gets one derived from its URL. This
    // reads schema.URL, so it has to stay ahead of the move into the vehicle.
    if (schema.Type == "http" && schema.Path.empty()) {
      path = paths.GetPathByHash(kProxiesFolder, schema.URL);
    } else {
      // A configured path is resolved first, and the check then applies to the resolved form. A
      // file provider without a path also comes this way.
      path = paths.Resolve(schema.Path);
      if (!paths.IsSafePath(path)) return common::Fail(paths.ErrNotSafePath(path));
    }
    inner::resource::VehiclePtr vehicle;
    if (schema.Type == "file") {
      vehicle = inner::resource::NewFileVehicle(path);
    } else {
      // Kept in its own variable until the size option is set, and only then converted to the
      // general vehicle pointer.
      auto http =
          inner::resource::NewHTTPVehicle(std::move(schema.URL), path, std::move(schema.Proxy),
                                          std::move(schema.Header), kProviderHTTPTimeout, schema.SizeLimit);
      // A cut list must never replace a whole one.
      http->SetFailOverSizeLimit(true);
      vehicle = std::move(http);
    }
    // This interval belongs to the provider itself and is separate from the health check period
    // computed above.
    auto p = NewProxySetProvider(name, std::chrono::seconds(schema.Interval), schema.Payload, *parser,
                                 std::move(vehicle), std::move(hc));
    if (!p) return common::Fail(p.error());
    return constant::ProxyProviderPtr(std::move(*p));
  }
  // No vehicle is made for this type, so path, URL, proxy, header and size limit are ignored.
  if (schema.Type == "inline") {
    auto p = NewInlineProvider(name, schema.Payload, *parser, std::move(hc));
    if (!p) return common::Fail(p.error());
    return constant::ProxyProviderPtr(std::move(*p));
  }
  // Reached by any other type text, but only after the status range and filters were accepted, so
  // an error in those is reported first.
  return common::Fail(common::Errorf("{}: {}", kUnsupportVehicleType, schema.Type));
}

}  // namespace adapter::provider
