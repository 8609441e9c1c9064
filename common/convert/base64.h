// Lenient base64 decoding of subscriptions and encoded configuration files: the four alphabets of
// RFC 4648 tried in turn (standard and URL-safe, each with and without padding). Line feeds and
// carriage returns inside the text are skipped by every alphabet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::convert {

enum class Base64Alphabet { Std, URL, RawStd, RawURL };

// One alphabet, strictly: nullopt when the text is not valid in it.
std::optional<std::string> DecodeBase64As(std::string_view text, Base64Alphabet alphabet);
std::string EncodeBase64(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::Std);

// The first non-empty result of the four alphabets over the text without line feeds, carriage returns
// and spaces; the input itself when none gives one.
std::string DecodeBase64(std::string_view text);
// As DecodeBase64, but an empty result counts and failure is reported.
Result<std::string> tryDecodeBase64(std::string_view text);
// No removal; the standard alphabet first, and a text short of padding is padded at the end.
Result<std::string> TryDecodeBase64(std::string_view text);
// "+" -> "-", "/" -> "_".
std::string urlSafe(std::string_view text);

}  // namespace common::convert
