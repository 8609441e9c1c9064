// The `override` block of a proxy provider: options forced into every entry it loads, and name
// rewriting (rules, then prefix and suffix) before the proxies are built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/provider/pattern.h"
#include "common/error.h"
#include "common/structure/decoder.h"
#include "common/structure/value.h"

namespace adapter::provider {

// A name pattern compiled when the provider entry is decoded.
struct NamePattern {
  std::optional<Pattern> pattern;
  static common::Result<NamePattern> Parse(std::string_view text);
};

struct overrideProxyNameSchema {
  NamePattern Pattern;
  std::string Target;
  static void Describe(common::structure::Fields<overrideProxyNameSchema>& f);
};

struct overrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTcp;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<int> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::optional<std::vector<overrideProxyNameSchema>> ProxyName;

  static void Describe(common::structure::Fields<overrideSchema>& f);

  // Rewrites `entry` (a proxies entry whose `name` is text) in place.
  common::Result<void> Apply(common::structure::Map& entry) const;
};

// Replaces the value of `key` in `entry`, or appends it.
void SetKey(common::structure::Map& entry, std::string_view key, common::structure::Value value);

}  // namespace adapter::provider
