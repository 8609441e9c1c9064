// The messages of the GeoIP and GeoSite list files and their decoders. A list is one message holding
// one entry per country code (GeoIP) or list name (GeoSite); entries are found by their code compared
// without regard to case, the first match winning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace component::geodata::loader {

struct CIDR {
  std::string ip;  // 4 bytes for IPv4, 16 for IPv6, in network order (as stored: any length is kept)
  uint32_t prefix = 0;
};

struct GeoIP {
  std::string country_code;
  std::vector<CIDR> cidr;
  bool reverse_match = false;
};

struct GeoIPList {
  std::vector<GeoIP> entry;
};

struct Domain {
  // Values outside the four are kept as stored; the matcher groups decide what to do with them.
  enum class Type : int32_t { Plain = 0, Regex = 1, Domain = 2, Full = 3 };
  struct Attribute {
    std::string key;
    std::variant<std::monostate, bool, int64_t> typed_value;  // bool_value or int_value
  };

  Type type = Type::Plain;
  std::string value;
  std::vector<Attribute> attribute;
};

struct GeoSite {
  std::string country_code;
  std::vector<Domain> domain;
};

struct GeoSiteList {
  std::vector<GeoSite> entry;
};

// Whole messages. Malformed input (framing, lengths, invalid UTF-8 in a text field) fails with a
// "proto: ..." error naming the offset inside the message where it was found.
common::Result<GeoIP> DecodeGeoIP(std::span<const uint8_t> bytes);
common::Result<GeoSite> DecodeGeoSite(std::span<const uint8_t> bytes);
common::Result<GeoIPList> DecodeGeoIPList(std::span<const uint8_t> bytes);
common::Result<GeoSiteList> DecodeGeoSiteList(std::span<const uint8_t> bytes);

// The first entry of a list whose code equals `code` without regard to case, or nullopt. The whole
// list is checked as DecodeGeoIPList would, but only the entry found is kept in memory.
common::Result<std::optional<GeoIP>> FindGeoIP(std::span<const uint8_t> list, std::string_view code);
common::Result<std::optional<GeoSite>> FindGeoSite(std::span<const uint8_t> list, std::string_view code);

// Equality without regard to case (Unicode lower-casing).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace component::geodata::loader
