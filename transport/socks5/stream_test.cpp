/*
 * Handmade address bytes are fed to both address readers, and each check looks at the result and
 * at what remains after it. Trailing bytes reveal a reader that takes too much, and cut or unknown
 * input checks which error comes out.
 */
#include "transport/socks5/stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/net/bufio.h"
#include "transport/socks5/exchange_testutil.h"

namespace transport::socks5 {
namespace {

using testutil::Exchange;
using testutil::S;

// The address has only 7 bytes and would fit, yet a buffer one byte below the maximum is refused
// with the stream untouched.
TEST(Socks5Stream, ReadAddrNeedsRoomForTheLongest) {
  std::vector<uint8_t> buf(MaxAddrLen - 1);
  const std::string addr = S({1, 1, 2, 3, 4, 0, 80});
  auto x = Exchange(addr, [&](common::net::ConnPtr c) { return ReadAddr(*c, buf); });
  ASSERT_FALSE(x.result);
  EXPECT_TRUE(x.result.error().Is(common::errors::ErrShortBuffer));
  EXPECT_EQ(x.unread, addr);
}

TEST(Socks5Stream, ReadsExactlyOneAddress) {
  // Type, length, 255 name bytes and a port make 259 bytes.
  const std::string longest = S({3, 255}) + std::string(255, 'n') + S({0, 1});
  // The third address has an empty name: length 0, then the port at once.
  for (const std::string& addr : {S({1, 1, 2, 3, 4, 0, 80}), S({4}) + std::string(16, '\x01') + S({0, 80}),
                                  S({3, 0, 0, 80}), longest}) {
    std::vector<uint8_t> buf(MaxAddrLen);
    auto x = Exchange(addr + "tail", [&](common::net::ConnPtr c) { return ReadAddr(*c, buf); });
    ASSERT_TRUE(x.result) << x.result.error().Text();
    EXPECT_EQ(std::string(x.result->begin(), x.result->end()), addr);
    EXPECT_EQ(x.unread, "tail");

    // The same through a buffered connection's own byte reads.
    auto y = Exchange(addr + "tail", [](common::net::ConnPtr c) {
      auto buffered = common::net::NewBufferedConn(c);
      // The connection is a parameter, so the coroutine's frame holds it; a capture would die with
      // this temporary lambda.
      return [](common::net::BufferedConnPtr b) -> common::net::Task<common::Result<std::string>> {
        auto a = co_await ReadAddr0(*b);
        if (!a) co_return common::Fail(a.error());
        std::array<uint8_t, 16> rest;
        // Buffering may already have taken the tail off the stream, so it is read from the
        // buffered connection instead of checked as unread.
        auto n = co_await b->Read(rest);
        co_return std::string(a->Bytes().begin(), a->Bytes().end()) + "|" +
            std::string(rest.begin(), rest.begin() + (n ? *n : 0));
      }(buffered);
    });
    ASSERT_TRUE(y.result) << y.result.error().Text();
    EXPECT_EQ(*y.result, addr + "|tail");
  }
}

TEST(Socks5Stream, ReadAddrErrors) {
  std::vector<uint8_t> buf(MaxAddrLen);
  auto bad = Exchange(S({2, 0, 0}), [&](common::net::ConnPtr c) { return ReadAddr(*c, buf); });
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(ReplyCodeOf(bad.result.error()), ErrAddressNotSupported);
  // The length promises 10 name bytes and 2 for the port, but the stream ends after 3.
  auto cut = Exchange(S({3, 10}) + "abc", [](common::net::ConnPtr c) { return ReadAddr0(*c); });
  ASSERT_FALSE(cut.result);
  EXPECT_TRUE(cut.result.error().Is(common::errors::ErrUnexpectedEOF));
}

}  // namespace
}  // namespace transport::socks5
