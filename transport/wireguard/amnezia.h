// AmneziaWG's obfuscation settings: junk packets before each initiation (jc of sizes jmin..jmax),
// padding in front of each message kind (s1..s4), header values or ranges in place of the type word
// (h1..h4) and the special packets i1..i5 written in the tag language
// ("<b 0x..>", "<r N>", "<rd N>", "<rc N>", "<t>").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "transport/wireguard/codec.h"

namespace transport::wireguard {

// "amnezia-wg parameter <name> is not supported yet": the names whose wire effect is not settled.
common::Error AmneziaUnsupported(std::string_view name);
// j1, j2, j3 and itime.
bool IsUnsupportedAmneziaKey(std::string_view name);

// One piece of a special packet.
struct SpecialTag {
  enum class Kind { Bytes, Random, RandomDigits, RandomLetters, Timestamp } kind;
  std::vector<uint8_t> bytes;  // Bytes
  size_t count = 0;            // the random kinds
};
using SpecialPacket = std::vector<SpecialTag>;

common::Result<SpecialPacket> ParseSpecialPacket(std::string_view text);
// The packet's bytes: `random` fills a span, `unix_seconds` is the time of the <t> tag.
std::vector<uint8_t> BuildSpecialPacket(const SpecialPacket& p,
                                        const std::function<void(std::span<uint8_t>)>& random,
                                        uint32_t unix_seconds);

// "5", or "5-10" with the lower end first.
common::Result<HeaderRange> ParseHeaderRange(std::string_view text);

struct AmneziaSettings {
  int jc = 0, jmin = 0, jmax = 0;
  int s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  std::optional<HeaderRange> h[4];
  std::optional<SpecialPacket> i[5];

  // Takes one key of the configuration text; false when the key is not one of these.
  common::Result<bool> Set(std::string_view key, std::string_view value);
  // Checks the settings as a whole: the limits, distinct message lengths and disjoint headers.
  common::Result<void> Validate() const;
  Framing MakeFraming() const;
};

}  // namespace transport::wireguard
