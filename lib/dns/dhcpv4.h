// The DHCPv4 message (RFC 2131) with its options (RFC 2132): pure encode and decode over bytes.
// Options that appear more than once are joined into one, as RFC 3396 asks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace lib::dns {

inline constexpr uint8_t DHCPOpRequest = 1;
inline constexpr uint8_t DHCPOpReply = 2;

// Message types (option 53).
inline constexpr uint8_t DHCPDiscover = 1;
inline constexpr uint8_t DHCPOffer = 2;
inline constexpr uint8_t DHCPRequest = 3;
inline constexpr uint8_t DHCPAck = 5;

inline constexpr uint8_t DHCPOptionSubnetMask = 1;
inline constexpr uint8_t DHCPOptionRouter = 3;
inline constexpr uint8_t DHCPOptionDomainNameServer = 6;
inline constexpr uint8_t DHCPOptionDomainName = 15;
inline constexpr uint8_t DHCPOptionMessageType = 53;
inline constexpr uint8_t DHCPOptionParameterRequestList = 55;

// The fixed header and the magic cookie.
inline constexpr size_t DHCPv4MinSize = 240;

struct DHCPv4 {
  uint8_t op = DHCPOpRequest;
  uint8_t htype = 1;  // Ethernet
  uint8_t hlen = 6;
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;  // 0x8000: broadcast
  std::array<uint8_t, 4> ciaddr{}, yiaddr{}, siaddr{}, giaddr{};
  std::array<uint8_t, 16> chaddr{};
  std::array<uint8_t, 64> sname{};
  std::array<uint8_t, 128> file{};
  // In order of first appearance; pad and end are not kept.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> options;

  static constexpr uint16_t kBroadcast = 0x8000;

  const std::vector<uint8_t>* Option(uint8_t code) const;
  // Appends the data to the option, adding it when missing.
  void AddOption(uint8_t code, std::span<const uint8_t> data);
  // Option 53; 0 when missing or malformed.
  uint8_t MessageType() const;
  // Option 6 as IPv4 addresses, in order; a trailing partial address is dropped.
  std::vector<std::array<uint8_t, 4>> DNS() const;

  // Long options are split into pieces of 255 bytes.
  std::vector<uint8_t> Pack() const;
  // Fails on a message shorter than the fixed header, a wrong magic cookie, a hardware address
  // longer than 16 bytes or an option running past the end.
  static common::Result<DHCPv4> Parse(std::span<const uint8_t> wire);

  bool operator==(const DHCPv4&) const = default;
};

// A DISCOVER from `hardware_addr` (at most 16 bytes) with the broadcast flag and a parameter
// request list for subnet mask, router, domain name and name servers.
common::Result<DHCPv4> NewDiscovery(std::span<const uint8_t> hardware_addr, uint32_t xid);

}  // namespace lib::dns
