// The HTTP-header carrier: the disguised request it writes and the response head it skips.
#include "transport/vmess/http.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <set>

#include "test/kit/co_assert.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/socks5/stream.h"

namespace transport::vmess {
namespace {

using common::net::Task;
using testkit::Bytes;

TEST(HTTPCarrier, RequestHead) {
  struct Case {
    const char* name;
    HTTPConfig cfg;
    std::string start;  // the request line and Host line
  } cases[] = {
      {"defaults", {"", "example.test", {}, {}}, "GET / HTTP/1.1\r\nHost: example.test:80\r\n"},
      {"method and path", {"POST", "h", {"/a"}, {}}, "POST /a HTTP/1.1\r\nHost: h:80\r\n"},
      {"ipv6 literal", {"", "::1", {"/"}, {}}, "GET / HTTP/1.1\r\nHost: [::1]:80\r\n"},
  };
  for (const auto& c : cases) {
    auto head = BuildHTTPRequest(c.cfg, 5);
    ASSERT_TRUE(head) << c.name;
    EXPECT_TRUE(head->starts_with(c.start)) << c.name << ": " << *head;
    EXPECT_NE(head->find("Content-Length: 5\r\n"), std::string::npos) << c.name;
    EXPECT_NE(head->find("User-Agent: "), std::string::npos) << c.name;
    EXPECT_TRUE(head->ends_with("\r\n\r\n"));
  }
  // A Host entry with two values: either one, with ":80"; configured names are canonicalised, an
  // entry without values is left out.
  HTTPConfig cfg{
      "", "ignored", {}, {{"Host", {"a.test", "b.test"}}, {"x-custom-name", {"v"}}, {"Empty", {}}}};
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto head = BuildHTTPRequest(cfg, 0);
    ASSERT_TRUE(head);
    EXPECT_NE(head->find("X-Custom-Name: v\r\n"), std::string::npos);
    EXPECT_EQ(head->find("Empty"), std::string::npos);
    seen.insert(head->substr(head->find("Host: ") + 6, 9));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a.test:80", "b.test:80"}));
  EXPECT_FALSE(BuildHTTPRequest({"", "h", {"/x\r\nEvil: 1"}, {}}, 0));
  EXPECT_FALSE(BuildHTTPRequest({"", "h", {}, {{"X", {"a\r\nb"}}}}, 0));
}

TEST(HTTPCarrier, ResponseHeadReader) {
  EXPECT_EQ(*ParseHTTPResponseHead("HTTP/1.1 200 OK\r\nA: b\r\n\r\nrest"), std::optional<size_t>(25));
  EXPECT_EQ(*ParseHTTPResponseHead("HTTP/1.1 200 OK\r\nA: b\r\n"), std::nullopt);
  EXPECT_FALSE(ParseHTTPResponseHead("SSH-2.0-x\r\n\r\n"));
  // No end within the cap is an error, not an endless read.
  std::string long_head = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHTTPResponseHeader, 'a');
  auto r = ParseHTTPResponseHead(long_head);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "http: response header too large");
}

TEST(HTTPCarrier, StreamBehindTheHeads) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    auto conn = NewHTTPConn(a, {"", "h", {"/p"}, {}});
    EXPECT_TRUE(conn->NeedHandshake());
    auto w = co_await conn->Write(Bytes("first"));
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(*w, 5u);
    auto w2 = co_await conn->Write(Bytes("second"));
    CO_ASSERT_TRUE(w2);
    auto head = BuildHTTPRequest({"", "h", {"/p"}, {}}, 5);
    std::string got(head->size() + 11, '\0');
    const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(got.data()), got.size());
    auto r = co_await socks5::ReadFull(*b, into);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(got, *head + "firstsecond");
    // The response head and the first stream bytes in one packet.
    auto w3 = co_await b->Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nstream"));
    CO_ASSERT_TRUE(w3);
    auto text = co_await testkit::ReadText(conn, 64);
    CO_ASSERT_TRUE(text);
    EXPECT_EQ(*text, "stream");
    (void)conn->Close();
  });
}

}  // namespace
}  // namespace transport::vmess
