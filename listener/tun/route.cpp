/*
 * Turns the options into policy rules and routes for IPv4 and IPv6, then installs, updates and
 * removes them over netlink. PlanRoutes only computes and changes nothing in the system. Apply
 * adds routes before rules, so no rule leads traffic to a table not yet filled, and Close works in
 * the opposite order. added_ records what was installed and drives both UpdateRoutes and Close.
 * UpdateRoutes leaves the rules as they were applied.
 */
#include "listener/tun/route.h"

#include <algorithm>

#include "listener/tun/netlink.h"

namespace listener::tun {

namespace {
constexpr uint8_t kAfInet = 2;
constexpr uint8_t kAfInet6 = 10;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

common::Prefix Default(uint8_t family) {
  return family == kAfInet ? common::Prefix(common::IP::V4(0, 0, 0, 0), 0)
                           : common::Prefix(common::IP::V6({}), 0);
}
}  // namespace

RoutePlan PlanRoutes(const Options& o, int index) {
  RoutePlan plan;
  if (!o.AutoRoute) return plan;
  const uint32_t table = static_cast<uint32_t>(o.IPRoute2TableIndex);
  // The kernel tries lower priorities first. With index 9000, exclusions sit at 9000 and look in
  // the main table, and the remaining traffic meets the rule at 9001 that leads to our table.
  const uint32_t prio = static_cast<uint32_t>(o.IPRoute2RuleIndex);
  for (uint8_t family : {kAfInet, kAfInet6}) {
    const bool v4 = family == kAfInet;
    const bool served = !(v4 ? o.Inet4Address : o.Inet6Address).empty();
    // A family without an address on the device is normally left alone. Under StrictRoute it goes
    // on to get unreachable rules, so the traffic they match fails instead of leaving by another
    // interface.
    if (!served && !o.StrictRoute) continue;

    auto rule = [&](uint32_t priority, uint8_t action, uint32_t to) {
      rtnl::Rule r;
      r.family = family;
      r.priority = priority;
      r.action = action;
      r.table = action == rtnl::kRuleToTable ? to : 0;
      return r;
    };
    if (served) {
      for (const auto& u : o.ExcludeUID) {
        auto r = rule(prio, rtnl::kRuleToTable, rtnl::kTableMain);
        r.uid_range = u;
        plan.rules.push_back(r);
      }
      for (const auto& p : o.ExcludeSrcPort) {
        auto r = rule(prio, rtnl::kRuleToTable, rtnl::kTableMain);
        r.sport_range = p;
        plan.rules.push_back(r);
      }
      for (const auto& p : o.ExcludeDstPort) {
        // Each range becomes one rule for TCP and one for UDP, so three ranges make six rules.
        for (uint8_t proto : {kTcp, kUdp}) {
          auto r = rule(prio, rtnl::kRuleToTable, rtnl::kTableMain);
          r.ip_proto = proto;
          r.dport_range = p;
          plan.rules.push_back(r);
        }
      }
      for (const auto& name : o.ExcludeInterface) {
        auto r = rule(prio, rtnl::kRuleToTable, rtnl::kTableMain);
        // An oif rule matches only traffic from local sockets bound to that interface, not packets
        // that routing would send there.
        r.oif = name;
        plan.rules.push_back(r);
      }
      if (o.AutoRedirectOutputMark) {
        auto r = rule(prio, rtnl::kRuleToTable, rtnl::kTableMain);
        r.fwmark = o.AutoRedirectOutputMark;
        // The full mask demands an equal mark; sharing some bits is not enough.
        r.fwmask = 0xffffffff;
        plan.rules.push_back(r);
      }
    }
    const uint8_t action = served ? rtnl::kRuleToTable : rtnl::kRuleUnreachable;
    // IncludeUID takes precedence: when it is filled, IncludeInterface is not read. With both
    // empty, a single rule without a selector takes all traffic of the family.
    if (!o.IncludeUID.empty()) {
      for (const auto& u : o.IncludeUID) {
        auto r = rule(prio + 1, action, table);
        r.uid_range = u;
        plan.rules.push_back(r);
      }
    } else if (!o.IncludeInterface.empty()) {
      for (const auto& name : o.IncludeInterface) {
        auto r = rule(prio + 1, action, table);
        r.iif = name;
        plan.rules.push_back(r);
      }
    } else {
      plan.rules.push_back(rule(prio + 1, action, table));
    }
    if (!served) continue;

    auto add = [&](const common::Prefix& d, uint8_t type) {
      rtnl::Route r;
      r.family = family;
      r.table = table;
      r.type = type;
      r.destination = d.Masked();
      // A throw route has no device: it ends the lookup in this table and lets the kernel go on to
      // the next rule.
      if (type == rtnl::kRouteUnicast) r.oif = index;
      // A prefix given twice (by a list and a rule-set) is one route.
      if (std::find(plan.routes.begin(), plan.routes.end(), r) == plan.routes.end()) plan.routes.push_back(r);
    };
    // The IPv4 routes may already be in the plan when IPv6 is handled, so the default route
    // depends on what was added since this point, not on the list being empty.
    const size_t first = plan.routes.size();
    for (const auto* list : {v4 ? &o.Inet4RouteAddress : &o.Inet6RouteAddress,
                             v4 ? &o.inet4_route_address_set : &o.inet6_route_address_set}) {
      for (const auto& d : *list) add(d, rtnl::kRouteUnicast);
    }
    if (plan.routes.size() == first && !o.route_address_set) add(Default(family), rtnl::kRouteUnicast);
    for (const auto* list : {v4 ? &o.Inet4RouteExcludeAddress : &o.Inet6RouteExcludeAddress,
                             v4 ? &o.inet4_route_exclude_address_set : &o.inet6_route_exclude_address_set}) {
      for (const auto& d : *list) add(d, rtnl::kRouteThrow);
    }
  }
  return plan;
}

common::Result<std::unique_ptr<AppliedRoutes>> AppliedRoutes::Apply(const RoutePlan& plan) {
  // Exists before the first change, and items are recorded only once added, so an early return
  // runs the destructor, which takes back just what was installed.
  std::unique_ptr<AppliedRoutes> applied(new AppliedRoutes);
  auto nl = Netlink::Open();
  if (!nl) return common::Unexpected(nl.error());
  for (const auto& r : plan.routes) {
    if (auto e = (*nl)->Do(rtnl::EncodeRoute(rtnl::kNewRoute, (*nl)->NextSeq(), r)); !e) {
      return common::Fail(
          common::Wrapf(e.error(), "add route {}: {}", r.destination.String(), e.error().Text()));
    }
    applied->added_.routes.push_back(r);
  }
  for (const auto& r : plan.rules) {
    if (auto e = (*nl)->Do(rtnl::EncodeRule(rtnl::kNewRule, (*nl)->NextSeq(), r)); !e) {
      return common::Fail(common::Wrapf(e.error(), "add rule {}: {}", r.priority, e.error().Text()));
    }
    applied->added_.rules.push_back(r);
  }
  return applied;
}

common::Result<void> AppliedRoutes::UpdateRoutes(const RoutePlan& plan) {
  auto nl = Netlink::Open();
  if (!nl) return common::Unexpected(nl.error());
  common::Result<void> result;
  // Routes in both sets are not touched, so their traffic is not interrupted. With A and B
  // installed and B and C planned, A is deleted, B stays, C is added, and B and C are recorded.
  std::vector<rtnl::Route> kept;
  for (const auto& r : added_.routes) {
    if (std::find(plan.routes.begin(), plan.routes.end(), r) != plan.routes.end()) {
      kept.push_back(r);
      continue;
    }
    // A non-zero errno, such as for a route already gone, is not an error here; only a failed
    // exchange keeps the route on record.
    auto e = (*nl)->DoErrno(rtnl::EncodeRoute(rtnl::kDelRoute, (*nl)->NextSeq(), r));
    if (!e) {
      result = common::Unexpected(e.error());
      kept.push_back(r);  // still there: removed on Close
    }
  }
  for (const auto& r : plan.routes) {
    if (std::find(kept.begin(), kept.end(), r) != kept.end()) continue;
    if (auto e = (*nl)->Do(rtnl::EncodeRoute(rtnl::kNewRoute, (*nl)->NextSeq(), r)); !e) {
      result = common::Fail(
          common::Wrapf(e.error(), "add route {}: {}", r.destination.String(), e.error().Text()));
      // The other routes are still tried, and this one stays unrecorded, so a later update that
      // plans it tries again.
      continue;
    }
    kept.push_back(r);
  }
  added_.routes = std::move(kept);
  return result;
}

common::Result<void> AppliedRoutes::Close() {
  common::Result<void> result;
  // With nothing recorded no socket is opened, so the destructor has no work after an explicit
  // Close.
  if (added_.rules.empty() && added_.routes.empty()) return result;
  auto nl = Netlink::Open();
  // added_ is still intact on this return, so a later call can try the removal again.
  if (!nl) return common::Unexpected(nl.error());
  // Rules go first, so traffic is no longer led to the table while its routes disappear.
  for (auto it = added_.rules.rbegin(); it != added_.rules.rend(); ++it) {
    auto e = (*nl)->DoErrno(rtnl::EncodeRule(rtnl::kDelRule, (*nl)->NextSeq(), *it));
    if (!e) result = common::Unexpected(e.error());
  }
  // Routes through the device go with it; throw routes and routes of an adopted device do not.
  for (auto it = added_.routes.rbegin(); it != added_.routes.rend(); ++it) {
    auto e = (*nl)->DoErrno(rtnl::EncodeRoute(rtnl::kDelRoute, (*nl)->NextSeq(), *it));
    if (!e) result = common::Unexpected(e.error());
  }
  // Cleared even when a removal failed, so a second Close does not repeat the requests; the caller
  // gets the last error.
  added_ = {};
  return result;
}

AppliedRoutes::~AppliedRoutes() { (void)Close(); }

}  // namespace listener::tun
