// The faces through which the rest of the engine handles groups. Every group is an outbound (its
// `ProxyAdapter`) and also a `ProxyGroup`; the select, fallback and url-test groups are `SelectAble`
// too. Both are found on an outbound with AsProxyGroup and AsSelectAble.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/utils/ranges.h"
#include "constant/interfaces.h"
#include "constant/provider_iface.h"

namespace adapter::outboundgroup {

class ProxyGroup {
 public:
  virtual ~ProxyGroup() = default;

  virtual bool Hidden() const = 0;
  virtual const std::string& Icon() const = 0;
  // The member the group would use now.
  virtual std::string Now() const = 0;
  // The own-list provider first, when the group has one.
  virtual const std::vector<constant::ProxyProviderPtr>& Providers() const = 0;
  // The current members, without marking the providers as in use.
  virtual std::vector<constant::ProxyPtr> Proxies() const = 0;
  // Marks every provider as in use.
  virtual void Touch() const = 0;
  // Tests every member at once: member name -> delay in ms.
  virtual common::net::Task<common::Result<std::map<std::string, uint16_t>>> URLTest(
      common::Context ctx, std::string url, common::utils::IntRanges<uint16_t> expected) = 0;
};

// A group whose choice the user can fix.
class SelectAble {
 public:
  virtual ~SelectAble() = default;

  // Makes `name` the selection without any check; the empty name clears a fixed selection.
  virtual void ForceSet(const std::string& name) = 0;
  // Makes `name` the selection when a current member has exactly that name, else "proxy not exist".
  virtual common::net::Task<common::Result<void>> Set(std::string name) = 0;
};

// The group faces of an outbound (a health wrapper is looked through), or null.
ProxyGroup* AsProxyGroup(constant::ProxyAdapter* adapter);
SelectAble* AsSelectAble(constant::ProxyAdapter* adapter);

}  // namespace adapter::outboundgroup
