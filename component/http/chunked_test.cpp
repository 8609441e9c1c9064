/*
 * Runs each table input through a fresh decoder twice, once in a single Feed and once a byte at a
 * time, and expects the same result. The second pass cuts lines, CRLF pairs and chunk data at each
 * possible place, which exercises the state kept between calls.
 */
#include "component/http/chunked.h"

#include <gtest/gtest.h>

namespace component::http {
namespace {

TEST(ChunkedDecoder, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string body;
    bool done;
    bool bad;
    size_t used;  // of a good input
  } cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", true, false, 26},
      {"extension and trailer", "3;x=1\r\nabc\r\n0\r\nT: v\r\n\r\n", "abc", true, false, 23},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", true, false, 20},
      {"bytes after the end stay", "0\r\n\r\nGET", "", true, false, 5},
      {"cut inside a chunk", "5\r\nhel", "hel", false, false, 6},
      {"no size", "\r\nabc", "", false, true, 0},
      {"size not hex", "zz\r\n", "", false, true, 0},
      {"size past 64 bits", "10000000000000000\r\n", "", false, true, 0},
      {"data longer than its size", "2\r\nabc\r\n", "ab", false, true, 0},
      {"bare LF", "2\nab\r\n", "", false, true, 0},
      {"endless size line", std::string(5000, '1'), "", false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, then byte by byte: the same outcome.
    for (bool split : {false, true}) {
      ChunkedDecoder d;
      std::string out;
      bool bad = false;
      size_t used = 0;
      // Unsplit, the step is the whole length, so the body runs once. Stopping at Done keeps "GET"
      // from being fed bytewise, so used is 5 both ways.
      for (size_t i = 0; i < c.in.size() && !d.Done() && !bad; i += split ? 1 : c.in.size()) {
        auto r = d.Feed(std::string_view(c.in).substr(i, split ? 1 : c.in.size()), out);
        if (!r) {
          EXPECT_TRUE(r.error().Is(ErrBadChunk));
          bad = true;
        } else {
          used += *r;
        }
      }
      EXPECT_EQ(bad, c.bad) << split;
      // A failed Feed returns no count and may already have appended data, as "ab" before the
      // missing CRLF, so only the failure is compared.
      if (!c.bad) {
        EXPECT_EQ(out, c.body) << split;
        EXPECT_EQ(d.Done(), c.done) << split;
        EXPECT_EQ(used, c.used) << split;
      }
    }
  }
}

}  // namespace
}  // namespace component::http
