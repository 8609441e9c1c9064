// Lists of texts from configuration values.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/structure/value.h"

namespace common::utils {

// A list becomes the default text forms of its elements ("1", "true", "a", "[1 2]", "map[k:v]",
// "<nil>"); a text becomes a list of one; anything else fails with
// "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const structure::Value& value);

// The default text form of a value, as a message prints it with %v.
std::string DefaultText(const structure::Value& value);

}  // namespace common::utils
