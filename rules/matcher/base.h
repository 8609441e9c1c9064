// The part every rule record shares: rules that name no rule provider.
#pragma once

#include <string>
#include <vector>

#include "constant/rule_iface.h"

namespace rules::matcher {

class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

}  // namespace rules::matcher
