// UTF-8 text helpers of the domain matchers: Unicode lower-casing, reversal by code point and the
// white-space test. Invalid bytes read as U+FFFD, as a decoder that replaces them would.
#pragma once

#include <string>
#include <string_view>

namespace component::trie {

std::string ToLowerText(std::string_view s);
// Reversed code point by code point (an invalid byte counting as one U+FFFD).
std::string ReverseText(std::string_view s);
// Reversed, then lower-cased: the lookup key of a name in a DomainSet.
std::string ReverseLowerText(std::string_view s);

bool IsSpaceRune(char32_t r);
// The first and the last code point of `s` (U+FFFD for an invalid byte); `s` must not be empty.
char32_t FirstRune(std::string_view s);
char32_t LastRune(std::string_view s);

}  // namespace component::trie
