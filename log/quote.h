// Double-quoted text as messages and log values print it (%q). The logger is the lowest layer, so the
// quoting it prints with lives here; common/quote.h offers it to the rest as common::Quote.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace logging {

// Double-quoted text with \a \b \f \n \r \t \v \\ \" escapes, \xNN for bytes that are not valid UTF-8
// and for control characters, \uNNNN / \UNNNNNNNN for other non-printable runes.
std::string Quote(std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space; false for other spaces,
// control, format, private-use, surrogate and unassigned code points.
bool IsPrint(char32_t r);

// Decodes one UTF-8 rune at the start of `s`; returns {rune, width}. An invalid or truncated sequence
// gives {0xFFFD, 1}; an empty text {0xFFFD, 0}.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

}  // namespace logging
