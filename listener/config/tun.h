// The TUN settings record: sorted and compared by the listener manager to decide whether a running
// TUN inbound may stay.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/netip.h"
#include "constant/tun.h"

namespace common::structure {
template <typename T>
class Fields;
}

namespace listener::config {

struct Tun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::UserSpace;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;

  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<common::Prefix> Inet4Address;
  std::vector<common::Prefix> Inet6Address;
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<common::IP> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<common::Prefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<common::Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int FileDescriptor = 0;

  std::vector<common::Prefix> Inet4RouteAddress;
  std::vector<common::Prefix> Inet6RouteAddress;
  std::vector<common::Prefix> Inet4RouteExcludeAddress;
  std::vector<common::Prefix> Inet6RouteExcludeAddress;

  bool RecvMsgX = false;
  bool SendMsgX = false;

  // Sorts the set-like lists ascending; LoopbackAddress and the exclude-port lists keep their order.
  void Sort();
  // Field by field, lists position by position (compare sorted records). The exclude-port lists count
  // too, so a change of only those restarts the inbound.
  bool Equal(const Tun& other) const;

  // Keys under the tag names "yaml" (each optional) and "json".
  static void Describe(common::structure::Fields<Tun>& f);
};

// Invalid prefixes first, then IPv4, then IPv6; within a family shorter prefixes first, then by address.
bool PrefixLess(const common::Prefix& a, const common::Prefix& b);

}  // namespace listener::config
