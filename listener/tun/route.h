// The automatic routes and policy rules of a TUN device: planned from the options (pure), then
// applied through rtnetlink, each step remembered so that closing removes exactly what was added.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"
#include "listener/tun/options.h"
#include "listener/tun/rtnetlink.h"

namespace listener::tun {

struct RoutePlan {
  std::vector<rtnl::Route> routes;
  std::vector<rtnl::Rule> rules;
};

// With table T and rule index P, per family that the device serves:
//   P    bypass rules to the main table: excluded uid ranges, source and destination port ranges,
//        excluded output interfaces and the output mark;
//   P+1  the capture rules to T: one per included uid range, else per included input interface,
//        else one for everything;
//   T    the route prefixes and those of the rule-sets (or, with neither, the default route unless
//        rule-sets are named) through the device; excluded prefixes as throw routes, so their
//        lookup goes on past T.
// With strict-route, a family the device has no address of gets the capture rules as unreachable
// rules instead, so that its traffic cannot leave around the device.
RoutePlan PlanRoutes(const Options& o, int index);

class AppliedRoutes {
 public:
  // Applies every route and rule; on a failure removes what it added and returns the error.
  static common::Result<std::unique_ptr<AppliedRoutes>> Apply(const RoutePlan& plan);
  ~AppliedRoutes();
  // Makes the routes those of `plan` (the rules stay): removes the ones it no longer has, adds the
  // new ones; returns the last failure, keeping track of what is in place.
  common::Result<void> UpdateRoutes(const RoutePlan& plan);
  // Removes the rules and routes in reverse order; returns the last failure.
  common::Result<void> Close();

 private:
  AppliedRoutes() = default;
  RoutePlan added_;
};

}  // namespace listener::tun
