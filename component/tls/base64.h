// Base64 decoding in the two alphabets configuration keys use. Line breaks in the input are
// skipped; errors name the first offending input byte ("illegal base64 data at input byte 4").
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace component::tls {

// Standard alphabet with "=" padding.
common::Result<std::vector<uint8_t>> DecodeBase64Std(std::string_view text);
// URL-safe alphabet without padding.
common::Result<std::vector<uint8_t>> DecodeBase64RawURL(std::string_view text);

}  // namespace component::tls
