// The traffic-pattern option: standard base64 (padded, no whitespace) of a binary record in the
// protobuf wire form. Only the empty record (no settings) is served; a record that sets anything is
// refused by ValidateTrafficPattern, since no settings of the record are built.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace transport::mieru {

// One top-level field of the record.
struct PatternField {
  uint32_t number = 0;
  uint8_t wire_type = 0;
};

struct TrafficPattern {
  std::vector<PatternField> fields;
  bool operator==(const TrafficPattern&) const = default;
};

// Strict standard base64; errors name the first bad byte.
common::Result<std::vector<uint8_t>> DecodeStdBase64(std::string_view text);
// Base64, then a well-formed protobuf record (varint, 64-bit, length-delimited and 32-bit fields).
common::Result<TrafficPattern> DecodeTrafficPattern(std::string_view text);
common::Result<void> ValidateTrafficPattern(const TrafficPattern& p);

}  // namespace transport::mieru
