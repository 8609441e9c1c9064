/*
 * Checks the mask's pure byte and text functions directly, without sockets or a clock: times are
 * passed in as plain seconds. Generated request heads are fed straight back into the scanner, so
 * writer and skipper are held to the same format. Hand-written heads then cover the scanner's
 * limits and refusals, and the last test signs one token and verifies it under changed modes,
 * paths and times.
 */
#include "transport/sudoku/httpmask.h"

#include <gtest/gtest.h>

#include <string>

namespace transport::sudoku::httpmask {
namespace {

// The span borrows the characters, so the string behind it must outlive the call that reads it.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(SudokuHTTPMask, RandomHeadsAreWholeRequestsTheServerSkips) {
  // Method and headers are drawn at random, so 300 rounds make it all but certain that both POST
  // and GET turn up.
  bool saw_post = false, saw_get = false;
  for (int i = 0; i < 300; ++i) {
    const std::string head = RandomRequestHeader("example.com:8443", "edge");
    // The two extra bytes stand for codec data after the head; the scan must stop before them, at
    // head.size().
    const std::string stream = head + "\x01\x02";
    auto scan = ScanHeader(Bytes(stream));
    ASSERT_FALSE(scan.error) << scan.error->Text();
    ASSERT_EQ(scan.length, head.size()) << head;
    EXPECT_NE(head.find("\r\nHost: example.com:8443\r\n"), std::string::npos);
    const size_t sp = head.find(' ');
    EXPECT_TRUE(head.substr(sp + 1).starts_with("/edge/")) << head;
    if (head.starts_with("POST ")) {
      saw_post = true;
      // "Content-Length: " is 16 characters long, so `at` is the first digit, and stol stops at
      // the line end.
      const size_t at = head.find("Content-Length: ") + 16;
      const long length = std::stol(head.substr(at));
      EXPECT_GE(length, 4096);
      EXPECT_LE(length, 10485760);
    } else {
      saw_get = true;
      // Origin drops the port that Host keeps.
      EXPECT_NE(head.find("\r\nOrigin: https://example.com\r\n"), std::string::npos) << head;
    }
  }
  EXPECT_TRUE(saw_post && saw_get);
  // A root that is not one plain segment is ignored.
  const std::string head = RandomRequestHeader("h", "a.b");
  EXPECT_EQ(head[head.find(' ') + 1], '/');
  EXPECT_EQ(head.find("a.b"), std::string::npos);
}

TEST(SudokuHTTPMask, ScanHeader) {
  std::string many_lines = "GET / HTTP/1.1\r\n";
  while (many_lines.size() < 40000) many_lines += "X-Pad: 0123456789\r\n";
  struct Case {
    std::string bytes;
    size_t length;
    const char* error;  // prefix of the error text, or null
  };
  // Length counts the blank line: 18 + 9 + 2 = 29 in the first case, with "rest" left over. Bare
  // line feeds are accepted too: 16 + 5 + 1 = 22.
  const Case cases[] = {
      {"GET /ws HTTP/1.1\r\nHost: a\r\n\r\nrest", 29, nullptr},
      {"POST / HTTP/1.1\nA: b\n\n", 22, nullptr},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0, nullptr},  // more bytes needed
      {"SSH-2.0-OpenSSH\r\n", 0, "invalid method or garbage: SSH-2.0-OpenSSH"},
      {"GETX / HTTP/1.1\r\n\r\n", 0, "invalid method or garbage"},
      {"GET /" + std::string(5000, 'a'), 0, "http header line too long"},
      {many_lines, 0, "http header too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    auto scan = ScanHeader(Bytes(c.bytes));
    EXPECT_EQ(scan.length, c.length);
    if (c.error == nullptr) {
      EXPECT_FALSE(scan.error) << scan.error->Text();
    } else {
      ASSERT_TRUE(scan.error);
      EXPECT_TRUE(scan.error->Text().starts_with(c.error)) << scan.error->Text();
    }
  }
}

TEST(SudokuHTTPMask, RequestStartAndPathRoot) {
  EXPECT_TRUE(LooksLikeHTTPRequestStart(Bytes("POST")));
  EXPECT_TRUE(LooksLikeHTTPRequestStart(Bytes("OPTI")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(Bytes("POS")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(Bytes("POST ")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(Bytes("SSH-")));

  EXPECT_EQ(normalizePathRoot(" /edge/ "), "/edge");
  EXPECT_EQ(normalizePathRoot("a/b"), "");
  EXPECT_EQ(normalizePathRoot("a.b"), "");
  EXPECT_EQ(joinPathRoot("/edge", "/ws"), "/edge/ws");
  EXPECT_EQ(joinPathRoot("/edge", "ws"), "/edge/ws");
  EXPECT_EQ(joinPathRoot("/edge", ""), "/edge");
  EXPECT_EQ(joinPathRoot("", "/ws"), "/ws");
  struct Strip {
    const char* path;
    std::optional<std::string> want;
  };
  // The root must end at a segment border: "/xy/z" shares the characters of "/x" but is not below
  // it.
  for (const Strip& c : {Strip{"/x", std::nullopt}, Strip{"/x/", "/"}, Strip{"/xy/z", std::nullopt},
                         Strip{"/x/stream", "/stream"}}) {
    EXPECT_EQ(stripPathRoot("/x", c.path), c.want) << c.path;
  }
  EXPECT_EQ(stripPathRoot("", "/a"), "/a");

  EXPECT_EQ(trimPortForHost("example.com:443"), "example.com");
  EXPECT_EQ(trimPortForHost("[2001:db8::1]:80"), "2001:db8::1");
  EXPECT_EQ(trimPortForHost("example.com"), "example.com");
  EXPECT_EQ(trimPortForHost(""), "");
}

TEST(SudokuHTTPMask, TunnelToken) {
  EXPECT_FALSE(TunnelAuth::New("  "));
  auto auth = TunnelAuth::New(" seed ");
  ASSERT_TRUE(auth);
  constexpr int64_t kNow = 1700000000;
  // Signed with "post" and a padded path but verified with "POST" and the trimmed path, so both
  // sides must normalise before signing.
  const std::string tok = auth->token("stream", "post", " /api/v1/upload ", kNow);
  // 32 base64url characters carry 24 bytes: 8 for the seconds and 16 for the signature.
  EXPECT_EQ(tok.size(), 32u);
  struct Case {
    std::string value;
    const char* mode;
    const char* path;
    int64_t now;
    bool ok;
  };
  // The skew border is inclusive in both directions: 60 s off still passes, 61 s fails.
  const Case cases[] = {
      {tok, "stream", "/api/v1/upload", kNow, true},
      {tok, "stream", "/api/v1/upload", kNow + 60, true},
      {tok, "stream", "/api/v1/upload", kNow - 60, true},
      {"Bearer " + tok, "stream", "/api/v1/upload", kNow, true},
      {"bEaReR   " + tok, "stream", "/api/v1/upload", kNow, true},
      {tok, "stream", "/api/v1/upload", kNow + 61, false},
      {tok, "poll", "/api/v1/upload", kNow, false},
      {tok, "stream", "/stream", kNow, false},
      {"Bearer ", "stream", "/api/v1/upload", kNow, false},
      {tok.substr(0, 31), "stream", "/api/v1/upload", kNow, false},
      {"", "stream", "/api/v1/upload", kNow, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auth->verifyValue(c.value, c.mode, "POST", c.path, c.now), c.ok)
        << c.value << " " << c.mode << " " << c.path << " " << c.now - kNow;
  }
  // Another key does not verify it.
  EXPECT_FALSE(TunnelAuth::New("other")->verifyValue(tok, "stream", "POST", "/api/v1/upload", kNow));
}

}  // namespace
}  // namespace transport::sudoku::httpmask
