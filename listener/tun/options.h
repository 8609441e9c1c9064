// What the TUN facility is given: the device, its addresses and the automatic routes and rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/netip.h"
#include "listener/tun/rtnetlink.h"

namespace listener::tun {

struct Options {
  std::string Name;
  std::vector<common::Prefix> Inet4Address;
  std::vector<common::Prefix> Inet6Address;
  uint32_t MTU = 0;
  // Packets carry virtio-net headers: checksums are left to the reader, and TCP comes and goes in
  // super-segments that the kernel cuts up.
  bool GSO = false;
  bool AutoRoute = false;
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  int fallback_rule_index = 0;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  std::vector<common::IP> inet4_loopback_address;
  std::vector<common::IP> inet6_loopback_address;
  bool StrictRoute = false;
  std::vector<common::Prefix> Inet4RouteAddress;
  std::vector<common::Prefix> Inet6RouteAddress;
  std::vector<common::Prefix> Inet4RouteExcludeAddress;
  std::vector<common::Prefix> Inet6RouteExcludeAddress;
  // The prefixes of the rule-sets named for routes (route_set.h). With sets named for routes, a
  // family none of whose prefixes is known gets no route rather than the default route.
  bool route_address_set = false;
  std::vector<common::Prefix> inet4_route_address_set;
  std::vector<common::Prefix> inet6_route_address_set;
  std::vector<common::Prefix> inet4_route_exclude_address_set;
  std::vector<common::Prefix> inet6_route_exclude_address_set;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<rtnl::Range> IncludeUID;
  std::vector<rtnl::Range> ExcludeUID;
  std::vector<rtnl::Range> ExcludeSrcPort;
  std::vector<rtnl::Range> ExcludeDstPort;
  std::vector<int> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;  // raw hardware bytes
  std::vector<std::string> ExcludeMACAddress;
  int FileDescriptor = 0;
  // Batched receive and send. A Linux TUN descriptor moves one packet per read and write (there is
  // no recvmmsg on it), and the read loop already drains every ready packet before it waits; so both
  // are carried only.
  bool RecvMsgX = false;
  bool SendMsgX = false;
};

}  // namespace listener::tun
