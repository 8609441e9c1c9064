/*
 * Builds a rule provider from one configuration entry. The entry is decoded into a schema, its
 * behavior, format and type are checked, and an inline entry becomes a provider at once. For the
 * other types the local path is settled first, then a vehicle and its source factory are made and
 * handed to RuleSetProvider::New. Nothing here calls Initial or Update, so loading is left to the
 * caller.
 */
#include "rules/provider/parse_rule_provider.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "common/structure/decoder.h"
#include "constant/path.h"
#include "inner/resource/vehicle.h"
#include "rules/provider/fetcher_source.h"
#include "rules/provider/provider.h"

namespace rules::provider {

namespace {

using common::Fail;

struct RuleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int Interval = 0;
  int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  std::map<std::string, std::vector<std::string>> Header;

  // A key whose tag lacks `omitempty` must be present: an entry without `behavior` fails in the
  // decoder. The others keep the member's default.
  static void Describe(common::structure::Fields<RuleProviderSchema>& f) {
    f.Field("Type", &RuleProviderSchema::Type, R"(provider:"type")")
        .Field("Behavior", &RuleProviderSchema::Behavior, R"(provider:"behavior")")
        .Field("Path", &RuleProviderSchema::Path, R"(provider:"path,omitempty")")
        .Field("URL", &RuleProviderSchema::URL, R"(provider:"url,omitempty")")
        .Field("Proxy", &RuleProviderSchema::Proxy, R"(provider:"proxy,omitempty")")
        .Field("Format", &RuleProviderSchema::Format, R"(provider:"format,omitempty")")
        .Field("Interval", &RuleProviderSchema::Interval, R"(provider:"interval,omitempty")")
        .Field("SizeLimit", &RuleProviderSchema::SizeLimit, R"(provider:"size-limit,omitempty")")
        .Field("Payload", &RuleProviderSchema::Payload, R"(provider:"payload,omitempty")")
        .Field("Header", &RuleProviderSchema::Header, R"(provider:"header,omitempty")");
  }
};

const common::structure::Decoder& SchemaDecoder() {
  // The option's name matches the `provider:` prefix of the tags in Describe; the two must change
  // together.
  static const common::structure::Decoder decoder(common::structure::Option{"provider", true, {}});
  return decoder;
}

// The source of a file or HTTP provider reading `path` (and, for HTTP, the schema's URL and request
// settings).
RuleSourceFactory FetcherSource(RuleProviderSchema& schema, const std::string& path) {
  inner::resource::VehiclePtr vehicle;
  if (schema.Type == "file") {
    vehicle = inner::resource::NewFileVehicle(path);
  } else {
    // Moves the URL, proxy and headers out of the schema, so a cache path derived from the URL
    // must already exist.
    vehicle =
        inner::resource::NewHTTPVehicle(std::move(schema.URL), path, std::move(schema.Proxy),
                                        std::move(schema.Header), kRuleSetHTTPTimeout, schema.SizeLimit);
  }
  return FetcherSourceFactory(std::move(vehicle), std::chrono::seconds(schema.Interval));
}

}  // namespace

common::Result<constant::RuleProviderPtr> ParseRuleProvider(std::string_view name,
                                                            const common::structure::Value& options,
                                                            constant::ParseRuleFunc parse,
                                                            constant::ProviderTunnel* view) {
  RuleProviderSchema schema;
  if (auto r = SchemaDecoder().Decode(options, &schema); !r) return Fail(r.error());
  auto behavior = constant::ParseBehavior(schema.Behavior);
  if (!behavior) return Fail(behavior.error());
  // Parsed before the type is looked at, so a bad format fails an inline entry too.
  auto format = constant::ParseRuleFormat(schema.Format);
  if (!format) return Fail(format.error());

  if (schema.Type == "inline") {
    return NewInlineProvider(std::string(name), *behavior, std::move(schema.Payload), std::move(parse));
  }
  if (schema.Type != "file" && schema.Type != "http")
    return Fail(fmt::format(kUnsupportedVehicleType, schema.Type));

  constant::PathRecord& paths = constant::Path();
  std::string path;
  if (schema.Type == "http" && schema.Path.empty()) {
    path = paths.GetPathByHash("rules", schema.URL);
  } else {
    // Resolving comes first so the check sees the final location: `../../../outside.yaml` is
    // refused. A path given for an HTTP entry is held to the same rule.
    path = paths.Resolve(schema.Path);
    if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
  }
  // Argument evaluation order is unspecified and FetcherSource moves members out of the schema, so
  // it must leave Payload alone.
  return RuleSetProvider::New(std::string(name), *behavior, *format, schema.Payload, std::move(parse),
                              FetcherSource(schema, path), view);
}

}  // namespace rules::provider
