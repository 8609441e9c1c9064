// Provider content to proxies: a YAML `proxies` document or, when the content is no such document,
// a share-link subscription. Entries pass the type and name filters in the order of the filter
// patterns, are taken once per name, get the provider's dialer proxy and override, and are built
// with ParseProxy under the provider's name.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "adapter/provider/override.h"
#include "adapter/provider/pattern.h"
#include "common/error.h"
#include "common/structure/value.h"
#include "constant/interfaces.h"

namespace adapter::provider {

inline constexpr char kProxiesFieldMissing[] = "file must have a `proxies` field";
inline constexpr char kNoProxy[] = "file doesn't have any proxy";
inline constexpr char kFilterMatchesNothing[] = "doesn't match any proxy, please check your filter";

class ProxiesParser {
 public:
  // The content bytes of a file, a download or a payload document.
  common::Result<std::vector<constant::ProxyPtr>> operator()(std::span<const uint8_t> content) const;
  // A document already read: a map whose `proxies` member lists the entries.
  common::Result<std::vector<constant::ProxyPtr>> ParseDocument(const common::structure::Value& doc) const;

 private:
  friend common::Result<std::shared_ptr<const ProxiesParser>> NewProxiesParser(
      std::string name, std::string filter, std::string excludeFilter, std::string excludeType,
      std::string dialerProxy, overrideSchema override);
  common::Result<std::vector<constant::ProxyPtr>> Build(const common::structure::List& entries) const;

  std::string name_;
  bool has_filter_ = false;
  std::vector<Pattern> filters_;
  std::vector<Pattern> exclude_filters_;
  std::vector<std::string> exclude_types_;
  std::string dialer_proxy_;
  overrideSchema override_;
};
using ProxiesParserPtr = std::shared_ptr<const ProxiesParser>;

// Patterns are split at "`", types at "|"; a pattern that does not compile fails with "invalid
// filter regex: ..." or "invalid excludeFilter regex: ...".
common::Result<ProxiesParserPtr> NewProxiesParser(std::string name, std::string filter,
                                                  std::string excludeFilter, std::string excludeType,
                                                  std::string dialerProxy, overrideSchema override);

}  // namespace adapter::provider
