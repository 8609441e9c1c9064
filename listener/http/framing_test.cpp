/*
 * Checks two halves of message framing: finding where a chunked body ends, and rewriting a head so
 * that it announces the body just as it was read. Bodies go through ChunkedScanner in strict and
 * lenient mode, and the expected lengths show where the scan must stop. Heads are parsed, passed
 * through PrepareForward and flattened to one string for comparison.
 */
#include "listener/http/framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace listener::http {
namespace {

using transport::http::Framing;
using transport::http::ParseRequestHead;

// The body's length at the front of `in`, fed whole and a byte at a time (the two must agree); none
// when the scanner refuses it or it is incomplete.
std::optional<size_t> Scan(bool strict, const std::string& in) {
  std::optional<size_t> results[2];
  for (int bytewise = 0; bytewise < 2; ++bytewise) {
    ChunkedScanner s(strict);
    size_t used = 0;
    bool failed = false;
    while (!s.Done() && used < in.size() && !failed) {
      // The second pass hands over one byte per call, so state kept between calls is exercised at
      // every split of the input.
      size_t n = bytewise ? 1 : in.size() - used;
      auto r = s.Feed(std::string_view(in).substr(used, n));
      failed = !r.has_value();
      if (r) used += *r;
    }
    if (!failed && s.Done()) results[bytewise] = used;
  }
  EXPECT_EQ(results[0], results[1]) << in;
  return results[0];
}

TEST(ChunkedScanner, Bodies) {
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  // The size stays zero however many digits are read, so the refusal in both modes is about the
  // line's length, not a huge chunk.
  std::string long_line(9000, '0');
  long_line.append("\r\n\r\n");
  // 1A is 26 in hex, so this chunk takes 13 + 26 + 2 = 41 bytes. With 10 before it and 17 for the
  // last chunk and trailers, the body is 68 bytes long.
  const std::string big_chunk = "1A;name=\"v\"\r\n" + std::string(26, 'x') + "\r\n";
  struct Case {
    std::string body;
    std::optional<size_t> strict, lenient;  // the body's length in each mode; none: refused
  } cases[] = {
      {"0\r\n\r\n" + next, 5, 5},
      {"5\r\nhello\r\n" + big_chunk + "0\r\nA: 1\r\nB: 2\r\n\r\n" + next, 68, 68},
      {"5\nhello\n0\n\n", std::nullopt, 11},
      {"5\r\nhelloXX0\r\n\r\n", std::nullopt, std::nullopt},
      {"5\r\nhello\rX", std::nullopt, std::nullopt},
      {"5;a\rb\r\nhello\r\n0\r\n\r\n", std::nullopt, std::nullopt},
      {"0x5\r\nhello\r\n0\r\n\r\n", std::nullopt, std::nullopt},
      {"0\r\nno field\r\n\r\n", std::nullopt, std::nullopt},
      {"0\r\n: empty name\r\n\r\n", std::nullopt, std::nullopt},
      {long_line, std::nullopt, std::nullopt},
      {"5\r\nhel", std::nullopt, std::nullopt},  // incomplete
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Scan(true, c.body), c.strict) << c.body;
    EXPECT_EQ(Scan(false, c.body), c.lenient) << c.body;
  }
}

TEST(PrepareForward, TheHeadFramesTheBodyAsItWasRead) {
  struct Case {
    std::string fields;
    Framing f;
    std::string want;  // the fields forwarded
  } cases[] = {
      {"Connection: Host, Content-Length, X-A\r\nHost: h\r\nContent-Length: 5\r\nX-A: 1\r\n",
       {Framing::kLength, 5},
       "Host: h|Content-Length: 5|"},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", {Framing::kLength, 5}, "Content-Length: 5|"},
      {"Connection: transfer-encoding\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       {Framing::kChunked, 0},
       "Transfer-Encoding: gzip, chunked|"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\nTE: trailers\r\n",
       {Framing::kChunked, 0},
       "Transfer-Encoding: chunked|"},
      {"Proxy-Authorization: Basic x\r\nProxy-Connection: keep-alive\r\nUpgrade: y\r\nKeep: 1\r\n",
       {Framing::kNone, 0},
       "Keep: 1|"},
  };
  for (const auto& c : cases) {
    auto head = ParseRequestHead("POST / HTTP/1.1\r\n" + c.fields + "\r\n");
    ASSERT_TRUE(head) << c.fields;
    PrepareForward(head->header, c.f);
    std::string got;
    // Joining the fields in order lets one comparison catch a dropped, repeated or reordered
    // field.
    for (const auto& [k, v] : head->header.Fields()) got += k + ": " + v + "|";
    EXPECT_EQ(got, c.want) << c.fields;
  }
}

}  // namespace
}  // namespace listener::http
