// Turns one entry of a proxy list into a live Proxy: the entry's `type` picks the option record and
// the constructor; the result is wrapped to close after its last user and held in the health wrapper.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/structure/value.h"
#include "constant/interfaces.h"

namespace adapter {

extern const common::Error ErrMissingType;  // "missing type"

struct proxyOption {
  std::string ProviderName;
};
using ProxyOption = std::function<void(proxyOption&)>;

ProxyOption WithProviderName(std::string name);
proxyOption applyProxyOptions(const std::vector<ProxyOption>& options);

// Every keyword of the type table is recognised; one whose client is not built yet fails like an
// unknown one, with "unsupport proxy type: <keyword>".
common::Result<constant::ProxyPtr> ParseProxy(const common::structure::Value& mapping,
                                              const std::vector<ProxyOption>& options = {});

}  // namespace adapter
