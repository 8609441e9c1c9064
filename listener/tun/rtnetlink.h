// The rtnetlink messages the TUN facility speaks: links, addresses, routes and policy rules. Pure
// encode/decode over bytes; the socket lives in netlink_linux.cpp. Every length read from a message
// is checked against the bytes that hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/netip.h"

namespace listener::tun::rtnl {

// Message types and flags, as the kernel numbers them (linux/rtnetlink.h, linux/netlink.h).
inline constexpr uint16_t kDone = 3;
inline constexpr uint16_t kError = 2;
inline constexpr uint16_t kNewLink = 16;
inline constexpr uint16_t kDelLink = 17;
inline constexpr uint16_t kGetLink = 18;
inline constexpr uint16_t kNewAddr = 20;
inline constexpr uint16_t kDelAddr = 21;
inline constexpr uint16_t kGetAddr = 22;
inline constexpr uint16_t kNewRoute = 24;
inline constexpr uint16_t kDelRoute = 25;
inline constexpr uint16_t kGetRoute = 26;
inline constexpr uint16_t kNewRule = 32;
inline constexpr uint16_t kDelRule = 33;
inline constexpr uint16_t kGetRule = 34;

inline constexpr uint16_t kFlagRequest = 0x1;
inline constexpr uint16_t kFlagMulti = 0x2;
inline constexpr uint16_t kFlagAck = 0x4;
inline constexpr uint16_t kFlagDump = 0x300;
inline constexpr uint16_t kFlagReplace = 0x100;
inline constexpr uint16_t kFlagExcl = 0x200;
inline constexpr uint16_t kFlagCreate = 0x400;

inline constexpr uint32_t kTableMain = 254;

// Route types.
inline constexpr uint8_t kRouteUnicast = 1;
inline constexpr uint8_t kRouteUnreachable = 7;
inline constexpr uint8_t kRouteThrow = 9;
// Rule actions.
inline constexpr uint8_t kRuleToTable = 1;
inline constexpr uint8_t kRuleGoto = 2;
inline constexpr uint8_t kRuleUnreachable = 7;

struct Range {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const Range&) const = default;
};

struct Link {
  int index = 0;
  std::string name;
  uint32_t mtu = 0;
  uint32_t flags = 0;  // IFF_*
  bool operator==(const Link&) const = default;
};

struct Address {
  int index = 0;
  common::Prefix prefix;
  bool operator==(const Address&) const = default;
};

struct Route {
  uint8_t family = 0;  // AF_INET or AF_INET6
  uint32_t table = kTableMain;
  uint8_t type = kRouteUnicast;
  common::Prefix destination;  // 0.0.0.0/0 or ::/0 for a default route
  int oif = 0;                 // 0: none
  std::optional<common::IP> gateway;
  uint32_t priority = 0;
  bool operator==(const Route&) const = default;
};

struct Rule {
  uint8_t family = 0;
  uint32_t priority = 0;
  uint8_t action = kRuleToTable;
  uint32_t table = 0;
  bool invert = false;
  std::string iif;
  std::string oif;
  std::optional<uint32_t> fwmark;
  std::optional<uint32_t> fwmask;
  std::optional<Range> uid_range;
  std::optional<Range> sport_range;  // 16-bit values
  std::optional<Range> dport_range;
  uint8_t ip_proto = 0;
  uint32_t suppress_prefixlen = UINT32_MAX;  // UINT32_MAX: not set
  std::optional<common::Prefix> source;
  std::optional<common::Prefix> destination;
  bool operator==(const Rule&) const = default;
};

// One message read back: its header and the bytes after the header.
struct Message {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  std::span<const uint8_t> body;
};

// Requests, each one whole message with the given sequence number.
std::vector<uint8_t> EncodeDump(uint16_t type, uint8_t family, uint32_t seq);
std::vector<uint8_t> EncodeSetLink(uint32_t seq, int index, uint32_t mtu, bool up);
std::vector<uint8_t> EncodeAddress(uint16_t type, uint32_t seq, const Address& a);
std::vector<uint8_t> EncodeRoute(uint16_t type, uint32_t seq, const Route& r);
std::vector<uint8_t> EncodeRule(uint16_t type, uint32_t seq, const Rule& r);

// Splits a buffer of messages. A header whose length runs past the buffer or is shorter than a
// header is an error.
common::Result<std::vector<Message>> Split(std::span<const uint8_t> data);
// The errno of an error message (0 for an acknowledgement).
common::Result<int> DecodeError(const Message& m);
common::Result<Link> DecodeLink(const Message& m);
common::Result<Address> DecodeAddress(const Message& m);
common::Result<Route> DecodeRoute(const Message& m);
common::Result<Rule> DecodeRule(const Message& m);

}  // namespace listener::tun::rtnl
