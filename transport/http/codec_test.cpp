/*
 * Checks the head parsers and framing rules of the codec against literal messages. Table cases
 * pair an input with the expected outcome, and single assertions then look at parsed values and
 * boundaries. Framing cases first go through ParseRequestHead, so they exercise the path from raw
 * bytes to the framing decision.
 */
#include "transport/http/codec.h"

#include <gtest/gtest.h>

namespace transport::http {
namespace {

TEST(HttpCodec, RequestHeads) {
  struct Case {
    std::string head;
    bool ok;
  } cases[] = {
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"CONNECT a:443 HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.1\n\n", true},
      {"GET / HTTP/2.0\r\n\r\n", false},
      {"GET  / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", false},
      {"G\x01T / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n" + std::string(kMaxLineBytes + 1, 'a') + ": b\r\n\r\n", false},
  };
  // Streaming the head into the message shows which table row failed.
  for (const auto& c : cases) EXPECT_EQ(ParseRequestHead(c.head).has_value(), c.ok) << c.head;
  // Optional whitespace around the value must be trimmed, and the field sent as "X" must be found
  // as "x".
  auto r = ParseRequestHead("CONNECT a:443 HTTP/1.0\r\nX:  v  \r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "CONNECT");
  EXPECT_EQ(r->target, "a:443");
  EXPECT_EQ(r->minor, 0);
  EXPECT_EQ(r->header.Get("x"), "v");
}

TEST(HttpCodec, HeadEndAndFraming) {
  // The 14 characters of the request line and two CR LF pairs make 18; "rest" is not counted.
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\n\r\nrest"), 18u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nA: b\r\n"), std::nullopt);

  component::http::Header h;
  h.Add("Content-Length", "5");
  h.Add("Content-Length", "6");
  EXPECT_FALSE(RequestFraming(h));  // conflicting lengths
  struct {
    const char* fields;
    std::optional<Framing::Kind> want;  // none: refused
  } cases[] = {
      {"Transfer-Encoding: gzip, chunked\r\n", Framing::kChunked},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: CHUNKED\r\n", Framing::kChunked},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
      {"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
      {"Transfer-Encoding: chunked, gzip\r\n", std::nullopt},
      {"Transfer-Encoding: chunked, chunked\r\n", std::nullopt},
      {"Transfer-Encoding: \r\n", std::nullopt},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", Framing::kLength},
      {"Content-Length: +5\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The assertion on the head keeps a parser failure from passing as a framing refusal.
    auto head = ParseRequestHead(std::string("POST / HTTP/1.1\r\n") + c.fields + "\r\n");
    ASSERT_TRUE(head) << c.fields;
    auto f = RequestFraming(head->header);
    // An error becomes nullopt, so refused and accepted cases share one comparison.
    EXPECT_EQ(f ? std::optional(f->kind) : std::nullopt, c.want) << c.fields;
  }

  // This reply has no fields, so only the method and status can change the result.
  ResponseHead resp;
  resp.status = 200;
  EXPECT_EQ(ResponseFraming(resp, "GET")->kind, Framing::kUntilClose);
  EXPECT_EQ(ResponseFraming(resp, "HEAD")->kind, Framing::kNone);
  resp.status = 304;
  EXPECT_EQ(ResponseFraming(resp, "GET")->kind, Framing::kNone);

  EXPECT_EQ(ParseChunkSize("1a;ext=1"), 26u);
  EXPECT_FALSE(ParseChunkSize(""));
  // Too many digits are refused by the length limit before any conversion.
  EXPECT_FALSE(ParseChunkSize("fffffffffffffffff"));
  EXPECT_FALSE(ParseChunkSize("-1"));
}

}  // namespace
}  // namespace transport::http
