/*
 * Checks Quote against a table of inputs and expected texts, covering plain and non-ASCII text,
 * short escapes, malformed UTF-8 and runes that don't print.
 */
#include "log/quote.h"

#include <gtest/gtest.h>

namespace logging {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    // A std::string rather than a char pointer, so that a row can contain a NUL byte by giving its
    // length.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"日本", "\"日本\""},
      {"é", "\"é\""},
      {"\xc2\x85", R"("\u0085")"},      // C1 control
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"😀", "\"😀\""},
  };
  // EXPECT_EQ carries on after a failure, and the expected text names the row.
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace logging
