// Rule-set file formats: YAML (one block-list item per line under a `payload` or `rules` header
// line), plain text (one entry per line) and the Zstandard-compressed binary form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "constant/provider.h"
#include "rules/provider/strategy.h"

namespace rules::provider {

inline constexpr std::string_view ErrInvalidFormat = "invalid format";
inline constexpr std::string_view ErrNoPayloadField = "file must have a `payload` field";
inline constexpr std::string_view ErrInvalidMrsMagic = "invalid MrsMagic bytes";
inline constexpr std::string_view ErrInvalidBehavior = "invalid behavior";
inline constexpr std::string_view ErrLengthInvalid = "length is invalid";

// The binary form's first bytes: "MRS" and the version byte 1.
inline constexpr uint8_t kMrsMagic[4] = {'M', 'R', 'S', 1};
// Bounds on what a binary file may make the reader hold: the decompressed bytes, and the decoder's
// window (2^kMrsWindowLogMax bytes).
inline constexpr uint64_t kMaxMrsDecompressed = uint64_t{64} << 20;
inline constexpr int kMrsWindowLogMax = 25;
// A longer line is never taken for the YAML header.
inline constexpr size_t kMaxYamlHeaderLine = 4096;

// Resets `strategy`, fills it from `content` in `format` and finishes it; returns the same strategy.
// Single entries the strategy refuses are logged by it and are not errors.
common::Result<StrategyPtr> RulesParse(std::span<const uint8_t> content, StrategyPtr strategy,
                                       constant::RuleFormat format);
// The binary branch: the strategy must be able to take a binary body.
common::Result<StrategyPtr> RulesMrsParse(std::span<const uint8_t> content, StrategyPtr strategy);

// Resets the strategy, inserts every non-empty entry as it stands, and finishes it.
void RulesParseInline(const std::vector<std::string>& payload, RuleStrategy& strategy);

}  // namespace rules::provider
