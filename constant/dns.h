// The DNS-side enumerations: how a destination name was learnt, the address-family preference of a
// lookup, and how the fake-IP filter list applies.
#pragma once

#include <string_view>

#include "common/error.h"
#include "constant/text_enum.h"

namespace constant {

enum class DNSMode : int { Normal = 0, FakeIP = 1, RedirHost = 2, Hosts = 3 };

enum class DNSPrefer : int { DualStack = 0, IPv4Only = 1, IPv6Only = 2, IPv4Prefer = 3, IPv6Prefer = 4 };

enum class FilterMode : int { BlackList = 0, WhiteList = 1, Rule = 2 };

// "normal", "fake-ip", "redir-host", "hosts"; "unknown" for other values.
std::string_view String(DNSMode v);
// "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; "dual" for every other value.
std::string_view String(DNSPrefer v);
// "blacklist", "whitelist", "rule"; "unknown" for other values.
std::string_view String(FilterMode v);

// Text readers: the text is lower-cased and looked up. "hosts" is never read (it fails like any unknown
// text, with "invalid mode"); an unknown DNSPrefer text reads as DualStack without error.
common::Result<void> UnmarshalText(DNSMode& v, std::string_view text);
common::Result<void> UnmarshalText(DNSPrefer& v, std::string_view text);
common::Result<void> UnmarshalText(FilterMode& v, std::string_view text);

KORVEX_ENUM_JSON(DNSMode)
KORVEX_ENUM_JSON(DNSPrefer)
KORVEX_ENUM_JSON(FilterMode)

}  // namespace constant
