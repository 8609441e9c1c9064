// The gun message form and pool choice as tables, and the client over cleartext HTTP/2 to the HTTP
// server.
#include "transport/gun/gun.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "component/http/server.h"
#include "test/kit/co_assert.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/gun/codec.h"
#include "transport/socks5/stream.h"

namespace transport::gun {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using testkit::Bytes;

// Sizes the buffer exactly, then copies the payload to the offset PutHeader returns: "abc" takes 7
// + 3 = 10 bytes.
std::vector<uint8_t> Message(std::string_view payload) {
  std::vector<uint8_t> out(HeaderLen(payload.size()) + payload.size());
  size_t n = PutHeader(out, payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

TEST(GunCodec, Paths) {
  EXPECT_EQ(ServicePath(""), "/GunService/Tun");
  EXPECT_EQ(ServicePath("/x/y"), "/x/y");
  EXPECT_EQ(ServicePath("abc"), "/abc/Tun");
}

// The four bytes after the first hold key, varint and payload together: for 300000 that is 1 + 3 +
// 300000 = 300004, or 0x000493E4. The lengths 127 and 128 sit on either side of the step to a
// two-byte varint.
TEST(GunCodec, MessageHeaders) {
  struct Case {
    size_t len;
    std::vector<uint8_t> header;
  } cases[] = {
      {0, {0, 0, 0, 0, 2, 0x0A, 0}},
      {127, {0, 0, 0, 0, 0x81, 0x0A, 0x7F}},
      {128, {0, 0, 0, 0, 0x83, 0x0A, 0x80, 0x01}},
      {300000, {0, 0, 0x04, 0x93, 0xE4, 0x0A, 0xE0, 0xA7, 0x12}},
  };
  for (const auto& c : cases) {
    // The buffer has the largest size a header can need and is cut to what was written, so the
    // comparison also checks the returned length.
    std::vector<uint8_t> h(kFrontHeadroom);
    size_t n = PutHeader(h, c.len);
    h.resize(n);
    EXPECT_EQ(h, c.header) << c.len;
    EXPECT_EQ(HeaderLen(c.len), n);
    auto v = ParseVarint(std::span<const uint8_t>(h).subspan(6));
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->value, c.len);
  }
  // Eleven continuation bytes, or a tenth byte above 1, are not a length.
  std::vector<uint8_t> long_varint(11, 0x80);
  EXPECT_FALSE(ParseVarint(long_varint));
  // Nine full bytes fill 63 bits. The tenth has room for bit 63 alone, and 0x02 would be bit 64.
  std::vector<uint8_t> overflow(9, 0xFF);
  overflow.push_back(0x02);
  EXPECT_FALSE(ParseVarint(overflow));
}

TEST(GunCodec, ReaderAcrossSplits) {
  std::vector<uint8_t> wire;
  // The three messages take 10, 7 and 17 bytes, so the loop below tries 35 cuts of 34 bytes, both
  // ends included.
  for (std::string_view p : {std::string_view("abc"), std::string_view(""), std::string_view("0123456789")}) {
    auto m = Message(p);
    wire.insert(wire.end(), m.begin(), m.end());
  }
  // Every split point gives the same payload; an empty message is passed over.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    FrameReader r;
    std::vector<uint8_t> out;
    ASSERT_TRUE(r.Feed(std::span<const uint8_t>(wire).first(cut), out));
    ASSERT_TRUE(r.Feed(std::span<const uint8_t>(wire).subspan(cut), out));
    EXPECT_EQ(testkit::Str(out), "abc0123456789");
    EXPECT_TRUE(r.AtBoundary());
  }
  FrameReader r;
  std::vector<uint8_t> out;
  // Four bytes stop inside the first header, so the stream may not end there although no payload
  // is owed.
  ASSERT_TRUE(r.Feed(std::span<const uint8_t>(wire).first(4), out));
  EXPECT_FALSE(r.AtBoundary());
}

// The last row passes three zeros straight to PickTransport, which then grows the pool. Client's
// constructor turns the same three zeros into one connection, as the carrier test below uses it.
TEST(GunPool, PickTable) {
  struct Case {
    const char* name;
    std::vector<int64_t> counts;
    int max_conn, min_streams, max_streams;
    std::optional<size_t> want;
  } cases[] = {
      {"empty pool creates", {}, 1, 0, 0, std::nullopt},
      {"one connection shares", {3}, 1, 0, 0, 0},
      {"an idle transport is used", {2, 0}, 2, 0, 0, 1},
      {"second stream, room for a second connection", {1}, 2, 0, 0, std::nullopt},
      {"third stream ties to the earlier", {1, 1}, 2, 0, 0, 0},
      {"below min-streams stays", {1}, 2, 4, 0, 0},
      {"max-streams room", {3}, 0, 0, 4, 0},
      {"a fifth stream opens a new connection", {4}, 0, 0, 4, std::nullopt},
      {"no limits at all grows", {1}, 0, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PickTransport(c.counts, c.max_conn, c.min_streams, c.max_streams), c.want) << c.name;
  }
}

// The server end: reads the whole upload, answers it back as gun messages with `status`.
struct Origin {
  int status = 200;
  std::vector<component::http::Request> requests;
  // The handler captures this, so an Origin must stay at the address where it was built.
  component::http::Server server{[this](component::http::Request& req) -> Task<component::http::Response> {
    // A copy is kept, so the checks can look at the request after the coroutine has ended.
    requests.push_back(req);
    FrameReader r;
    std::vector<uint8_t> payload;
    component::http::Response res;
    res.status = status;
    if (!r.Feed(Bytes(req.body), payload)) {
      res.status = 400;
      co_return res;
    }
    res.header.Set("Content-Type", "application/grpc");
    // The 5006 bytes of the test come back as five messages of 1000 and one of 6, cut differently
    // from the upload's 6 and 5000, so the client has to join payloads across messages.
    for (size_t i = 0; i < payload.size(); i += 1000) {
      auto m = Message(testkit::Str(
          std::span<const uint8_t>(payload).subspan(i, std::min<size_t>(1000, payload.size() - i))));
      res.body.append(m.begin(), m.end());
    }
    co_return res;
  }};
};

TEST(GunCarrier, StreamOverCleartextHttp2) {
  // The client hands out the body whatever the status, so both runs expect the same bytes.
  for (int status : {200, 404}) {
    Origin origin;
    origin.status = status;
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      asio::co_spawn(ex, origin.server.ServeConn(b), asio::detached);
      int dials = 0;
      ConnPtr conn_a = a;
      DialFunc dial = [&dials, conn_a](common::Context, std::string network,
                                       std::string address) -> Task<Result<ConnPtr>> {
        ++dials;
        EXPECT_EQ(network, "tcp");
        EXPECT_EQ(address, "example.test:443");
        // The same connection is returned on each call, so the test depends on a single dial; the
        // counter is checked at the end.
        co_return conn_a;
      };
      Client client(
          [&] {
            // Without a TLS config the HTTP/2 client runs straight on the dialled connection and
            // no ALPN is checked. The empty user agent selects the default that is checked below.
            return std::make_shared<Transport>(dial, std::nullopt, Config{"svc", "", "example.test", 0});
          },
          0, 0, 0);
      // Succeeds before anything is dialled; a dial failure would show on the first write.
      auto conn = co_await client.Dial();
      CO_ASSERT_TRUE(conn);
      EXPECT_EQ(common::net::FrontHeadroomOf(**conn), kFrontHeadroom);
      std::string big(5000, 'x');
      auto w = co_await (*conn)->Write(Bytes("hello "));
      CO_ASSERT_TRUE(w);
      auto w2 = co_await (*conn)->Write(Bytes(big));
      CO_ASSERT_TRUE(w2);
      // The handler works on the complete request body, so the upload has to end before an answer
      // can be read.
      auto cw = co_await (*conn)->CloseWrite();
      CO_ASSERT_TRUE(cw);
      std::string got(6 + big.size(), '\0');
      const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(got.data()), got.size());
      auto r = co_await socks5::ReadFull(**conn, into);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(got, "hello " + big);
      // With the payload used up, the end of the response shows as an error, ErrEOF, and not as an
      // empty read.
      auto end = co_await testkit::ReadText(*conn, 10);
      CO_ASSERT_FALSE(end);
      EXPECT_TRUE(end.error().Is(common::errors::ErrEOF));
      EXPECT_EQ(dials, 1);
      (void)(*conn)->Close();
      (void)client.Close();
      origin.server.Close();
    });
    // Both writes travelled in the body of one request.
    ASSERT_EQ(origin.requests.size(), 1u);
    const auto& req = origin.requests[0];
    EXPECT_EQ(req.method, "POST");
    // The client sets a full URL with scheme and host; the server's handler sees just the path.
    EXPECT_EQ(req.url, "/svc/Tun");
    EXPECT_EQ(*req.header.Get("Content-Type"), "application/grpc");
    EXPECT_EQ(*req.header.Get("User-Agent"), kDefaultUserAgent);
  }
}

}  // namespace
}  // namespace transport::gun
