// The named TUN inbound: a `listeners` entry of type `tun`, turned into the TUN settings record and
// run by the TUN listener. The common `listen` and `port` keys are checked but open nothing.
#pragma once

#include <memory>

#include "listener/config/tun.h"
#include "listener/inbound/base.h"

namespace listener::tun {
// Declared only by name, which is enough for a unique_ptr member as long as the constructor and
// destructor of Tun are defined where the full type is known, as they are in tun.cpp.
class Listener;
}

namespace listener::inbound {

// The keys a user can set for this inbound, on top of those in BaseOption. A new member needs four
// edits to take full effect: the member itself, its line in Describe, its copy in ToSettings and
// its key in Serialize.
struct TunOption : BaseOption {
  std::string Device;
  // The user-space stack is used unless the `stack` key says otherwise.
  constant::TUNStack Stack = constant::TUNStack::UserSpace;
  std::vector<std::string> DNSHijack = {"0.0.0.0:53"};  // replaced by an explicit list, even an empty one
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  // Zero is passed on as it stands; no default MTU is put in its place on the way to the settings
  // record.
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  // Held as parsed prefixes, one list per address family, so Serialize has to turn them back into
  // text.
  std::vector<common::Prefix> Inet4Address;
  std::vector<common::Prefix> Inet6Address;
  // The two index members and the fallback rule index further down are signed, while the marks are
  // unsigned 32-bit values; the settings record receives them without a range check here.
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int AutoRedirectIPRoute2FallbackRuleIndex = 0;
  // Single addresses with no prefix length, unlike the address and route lists around it.
  std::vector<common::IP> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<common::Prefix> RouteAddress;
  // Names held as text, unlike the prefixes in RouteAddress. They are copied and serialized
  // without being looked up, so an unknown name is not noticed at this stage.
  std::vector<std::string> RouteAddressSet;
  std::vector<common::Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  // Ranges stay as text beside the list of single numbers and are not parsed or merged with it
  // here; a malformed range therefore passes through ToSettings unnoticed.
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  // The 16-bit type limits single ports to 0 through 65535; the text ranges below have no such
  // limit from their type.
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
  // Copied into the settings as a plain number, with no conversion of units.
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int FileDescriptor = 0;
  // These four lists by address family travel beside RouteAddress and RouteExcludeAddress. Nothing
  // here merges them, so the settings record carries both forms when both are given.
  std::vector<common::Prefix> Inet4RouteAddress;
  std::vector<common::Prefix> Inet6RouteAddress;
  std::vector<common::Prefix> Inet4RouteExcludeAddress;
  std::vector<common::Prefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;

  // Must write each setting that can differ between two configurations, since a setting left out
  // makes two different option sets look the same in the text.
  void Serialize(nlohmann::ordered_json& out) const override;
  // Ties each configuration key to the member that receives it. The keys are spelled the same as
  // in Serialize, so a key renamed in one place has to be renamed in the other.
  static void Describe(common::structure::Fields<TunOption>& f) {
    // Brings in the keys of BaseOption, so that they can stand beside the TUN keys in one entry.
    f.Base<BaseOption>("BaseOption")
        .Field("Device", &TunOption::Device, R"(inbound:"device,omitempty")")
        .Field("Stack", &TunOption::Stack, R"(inbound:"stack,omitempty")")
        .Field("DNSHijack", &TunOption::DNSHijack, R"(inbound:"dns-hijack,omitempty")")
        .Field("AutoRoute", &TunOption::AutoRoute, R"(inbound:"auto-route,omitempty")")
        .Field("AutoDetectInterface", &TunOption::AutoDetectInterface,
               R"(inbound:"auto-detect-interface,omitempty")")
        .Field("MTU", &TunOption::MTU, R"(inbound:"mtu,omitempty")")
        .Field("GSO", &TunOption::GSO, R"(inbound:"gso,omitempty")")
        .Field("GSOMaxSize", &TunOption::GSOMaxSize, R"(inbound:"gso-max-size,omitempty")")
        .Field("Inet4Address", &TunOption::Inet4Address, R"(inbound:"inet4-address,omitempty")")
        .Field("Inet6Address", &TunOption::Inet6Address, R"(inbound:"inet6-address,omitempty")")
        .Field("IPRoute2TableIndex", &TunOption::IPRoute2TableIndex,
               R"(inbound:"iproute2-table-index,omitempty")")
        .Field("IPRoute2RuleIndex", &TunOption::IPRoute2RuleIndex,
               R"(inbound:"iproute2-rule-index,omitempty")")
        .Field("AutoRedirect", &TunOption::AutoRedirect, R"(inbound:"auto-redirect,omitempty")")
        .Field("AutoRedirectInputMark", &TunOption::AutoRedirectInputMark,
               R"(inbound:"auto-redirect-input-mark,omitempty")")
        .Field("AutoRedirectOutputMark", &TunOption::AutoRedirectOutputMark,
               R"(inbound:"auto-redirect-output-mark,omitempty")")
        .Field("AutoRedirectIPRoute2FallbackRuleIndex", &TunOption::AutoRedirectIPRoute2FallbackRuleIndex,
               R"(inbound:"auto-redirect-iproute2-fallback-rule-index,omitempty")")
        .Field("LoopbackAddress", &TunOption::LoopbackAddress, R"(inbound:"loopback-address,omitempty")")
        .Field("StrictRoute", &TunOption::StrictRoute, R"(inbound:"strict-route,omitempty")")
        .Field("RouteAddress", &TunOption::RouteAddress, R"(inbound:"route-address,omitempty")")
        .Field("RouteAddressSet", &TunOption::RouteAddressSet, R"(inbound:"route-address-set,omitempty")")
        .Field("RouteExcludeAddress", &TunOption::RouteExcludeAddress,
               R"(inbound:"route-exclude-address,omitempty")")
        .Field("RouteExcludeAddressSet", &TunOption::RouteExcludeAddressSet,
               R"(inbound:"route-exclude-address-set,omitempty")")
        .Field("IncludeInterface", &TunOption::IncludeInterface, R"(inbound:"include-interface,omitempty")")
        .Field("ExcludeInterface", &TunOption::ExcludeInterface, R"(inbound:"exclude-interface,omitempty")")
        .Field("IncludeUID", &TunOption::IncludeUID, R"(inbound:"include-uid,omitempty")")
        .Field("IncludeUIDRange", &TunOption::IncludeUIDRange, R"(inbound:"include-uid-range,omitempty")")
        .Field("ExcludeUID", &TunOption::ExcludeUID, R"(inbound:"exclude-uid,omitempty")")
        .Field("ExcludeUIDRange", &TunOption::ExcludeUIDRange, R"(inbound:"exclude-uid-range,omitempty")")
        .Field("ExcludeSrcPort", &TunOption::ExcludeSrcPort, R"(inbound:"exclude-src-port,omitempty")")
        .Field("ExcludeSrcPortRange", &TunOption::ExcludeSrcPortRange,
               R"(inbound:"exclude-src-port-range,omitempty")")
        .Field("ExcludeDstPort", &TunOption::ExcludeDstPort, R"(inbound:"exclude-dst-port,omitempty")")
        .Field("ExcludeDstPortRange", &TunOption::ExcludeDstPortRange,
               R"(inbound:"exclude-dst-port-range,omitempty")")
        .Field("IncludeAndroidUser", &TunOption::IncludeAndroidUser,
               R"(inbound:"include-android-user,omitempty")")
        .Field("IncludePackage", &TunOption::IncludePackage, R"(inbound:"include-package,omitempty")")
        .Field("ExcludePackage", &TunOption::ExcludePackage, R"(inbound:"exclude-package,omitempty")")
        .Field("IncludeMACAddress", &TunOption::IncludeMACAddress,
               R"(inbound:"include-mac-address,omitempty")")
        .Field("ExcludeMACAddress", &TunOption::ExcludeMACAddress,
               R"(inbound:"exclude-mac-address,omitempty")")
        .Field("EndpointIndependentNat", &TunOption::EndpointIndependentNat,
               R"(inbound:"endpoint-independent-nat,omitempty")")
        .Field("UDPTimeout", &TunOption::UDPTimeout, R"(inbound:"udp-timeout,omitempty")")
        .Field("DisableICMPForwarding", &TunOption::DisableICMPForwarding,
               R"(inbound:"disable-icmp-forwarding,omitempty")")
        .Field("FileDescriptor", &TunOption::FileDescriptor, R"(inbound:"file-descriptor,omitempty")")
        .Field("Inet4RouteAddress", &TunOption::Inet4RouteAddress,
               R"(inbound:"inet4-route-address,omitempty")")
        .Field("Inet6RouteAddress", &TunOption::Inet6RouteAddress,
               R"(inbound:"inet6-route-address,omitempty")")
        .Field("Inet4RouteExcludeAddress", &TunOption::Inet4RouteExcludeAddress,
               R"(inbound:"inet4-route-exclude-address,omitempty")")
        .Field("Inet6RouteExcludeAddress", &TunOption::Inet6RouteExcludeAddress,
               R"(inbound:"inet6-route-exclude-address,omitempty")")
        .Field("RecvMsgX", &TunOption::RecvMsgX, R"(inbound:"recvmsgx,omitempty")")
        .Field("SendMsgX", &TunOption::SendMsgX, R"(inbound:"sendmsgx,omitempty")");
  }
};

// Owns the settings and the running listener. The life cycle is construct, Listen, Close;
// destruction closes whatever is still running.
class Tun final : public Base {
 public:
  // Only prepares the settings record; no device is opened until Listen runs.
  Tun(Base base, std::shared_ptr<TunOption> option);
  ~Tun() override;
  // The tunnel is taken by reference and used inside a coroutine, so it must stay alive at least
  // until the returned task has finished.
  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  // The running TUN listener's description; empty when nothing runs.
  std::string Address() const override;
  // May be called repeatedly, and before Listen; with no listener present it returns success.
  common::Result<void> Close() override;
  // Refers to the record inside this object, so a caller that needs the settings after this Tun is
  // gone must copy them.
  const config::Tun& Settings() const { return tun_; }

 private:
  // Must stay declared before tun_: members are initialized in declaration order, and tun_ is
  // computed from *option_.
  std::shared_ptr<TunOption> option_;
  // A snapshot from construction time; changing the option object later does not alter it.
  config::Tun tun_;
  // Null until Listen succeeds and again after Close.
  std::unique_ptr<tun::Listener> l_;
};

// Takes the option by value, so the caller's copy is independent of the one the inbound keeps.
common::Result<std::shared_ptr<Tun>> NewTun(TunOption option);

}  // namespace listener::inbound
