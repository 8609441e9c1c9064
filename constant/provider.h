// Provider kinds, content sources, and the behaviour and file format of rule providers.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "constant/text_enum.h"

namespace constant {

enum class ProviderType : int { Proxy = 0, Rule = 1 };
enum class VehicleType : int { File = 0, HTTP = 1, Compatible = 2, Inline = 3 };
enum class RuleBehavior : int { Domain = 0, IPCIDR = 1, Classical = 2 };
enum class RuleFormat : int { YamlRule = 0, TextRule = 1, MrsRule = 2 };

// "Proxy", "Rule"; "Unknown" otherwise.
std::string_view String(ProviderType v);
// "File", "HTTP", "Compatible", "Inline"; "Unknown" otherwise.
std::string_view String(VehicleType v);
// "Domain", "IPCIDR", "Classical"; "Unknown" otherwise.
std::string_view String(RuleBehavior v);
// "YamlRule", "TextRule", "MrsRule"; "Unknown" otherwise.
std::string_view String(RuleFormat v);

// The behaviour byte of binary rule-set files: 0, 1, 2, and 255 for any other value.
uint8_t Byte(RuleBehavior v);

// Case-sensitive: "domain", "ipcidr", "classical"; else "unsupported behavior type: <text>".
common::Result<RuleBehavior> ParseBehavior(std::string_view text);
// Case-sensitive: "yaml" or "", "text", "mrs"; else "unsupported format type: <text>".
common::Result<RuleFormat> ParseRuleFormat(std::string_view text);

}  // namespace constant
