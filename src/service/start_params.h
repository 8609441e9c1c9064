// The JSON body of a start request.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace service {

struct StartParams {
  std::string path;
  std::string arg;
  std::optional<std::string> home_dir;  // absent or null: the child's environment keeps its SAFE_PATHS
};

// Accepts an object {path, arg, home_dir?} (other members ignored, none given twice) or the array
// [path, arg, home_dir]. The error names the problem and its line and column.
std::expected<StartParams, std::string> DecodeStartParams(std::string_view body);

}  // namespace service
