// The XHTTP client against the XHTTP server over cleartext HTTP/2, and raw requests against the
// server: order of packets, the size limit and the queue window.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "component/http/http2_client.h"
#include "component/http/server.h"
#include "test/kit/co_assert.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/socks5/stream.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/server.h"
#include "transport/xhttp/upload_queue.h"

namespace transport::xhttp {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using testkit::Bytes;

Task<void> Echo(ConnPtr c) {
  std::vector<uint8_t> b(16 * 1024);
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
    auto w = co_await c->Write(std::span<const uint8_t>(b.data(), *r));
    if (!w) break;
  }
  (void)c->Close();
}

// An HTTP server running the XHTTP handler; each dial is a fresh TCP pair served by it.
struct Harness {
  std::unique_ptr<component::http::Server> server;
  int dials = 0;
  explicit Harness(Config cfg) {
    auto h = NewServerHandler(std::move(cfg), [](ConnPtr c) { return Echo(c); });
    EXPECT_TRUE(h);
    server = std::make_unique<component::http::Server>(*h);
  }
  RoundTripper::Dial Dialer() {
    return [this](common::Context) -> Task<Result<ConnPtr>> {
      ++dials;
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      asio::co_spawn(ex, server->ServeConn(b), asio::detached);
      co_return ConnPtr(a);
    };
  }
};

Task<Result<std::string>> ReadExactly(ConnPtr c, size_t n) {
  std::string s(n, '\0');
  const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(s.data()), n);
  auto r = co_await socks5::ReadFull(*c, into);
  if (!r) co_return common::Fail(r.error());
  co_return s;
}

TEST(XhttpClientServer, PacketUpEcho) {
  Config cfg;
  cfg.Host = "example.test";
  cfg.Path = "/x";
  cfg.ScMaxEachPostBytes = "1000";
  Harness h(cfg);
  testkit::RunCo([&]() -> Task<void> {
    auto dial = h.Dialer();
    auto client = Client::New(
        cfg, [dial] { return NewTransport(dial, {"h2"}, std::chrono::seconds(-1)); }, {}, false);
    CO_ASSERT_TRUE(client);
    EXPECT_EQ((*client)->Mode(), "packet-up");
    auto conn = co_await (*client)->Dial();
    CO_ASSERT_TRUE(conn);
    std::string data(2500, 'a');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    auto w = co_await (*conn)->Write(Bytes(data));
    if (!w) ADD_FAILURE() << w.error().Text();
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(*w, data.size());
    auto back = co_await ReadExactly(*conn, data.size());
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(*back == data);
    auto w2 = co_await (*conn)->Write(Bytes("tail"));
    CO_ASSERT_TRUE(w2);
    auto back2 = co_await ReadExactly(*conn, 4);
    CO_ASSERT_TRUE(back2);
    EXPECT_EQ(*back2, "tail");
    EXPECT_EQ(h.dials, 1);  // the GET and every POST share one HTTP/2 connection
    (void)(*conn)->Close();
    (void)(*client)->Close();
    h.server->Close();
  });
}

TEST(XhttpClientServer, ClientModes) {
  auto none = [] { return std::shared_ptr<component::http::Transport>(); };
  Config cfg;
  auto c = Client::New(cfg, none, {}, false);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Mode(), "packet-up");
  cfg.Mode = "grpc";
  auto bad = Client::New(cfg, none, {}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "xhttp mode grpc is not implemented yet");
  auto h3 = NewTransport({}, {"h3"}, {});
  auto r = testkit::RunCo([&]() -> Task<bool> {
    const auto bg = common::Context::Background();
    auto cc = co_await h3->Conn(bg);
    co_return !cc && cc.error().Is(ErrHTTP3NotBuilt);
  });
  EXPECT_TRUE(r);
}

// Raw requests on one HTTP/2 connection to the server.
TEST(XhttpClientServer, ServerPacketRules) {
  Config cfg;
  cfg.Path = "/x/";
  cfg.ScMaxEachPostBytes = "100";
  Harness h(cfg);
  testkit::RunCo([&]() -> Task<void> {
    const auto bg = common::Context::Background();
    auto dialer = h.Dialer();
    auto conn = co_await dialer(bg);
    CO_ASSERT_TRUE(conn);
    auto cc = co_await component::http::ClientConn::New(*conn);
    CO_ASSERT_TRUE(cc);
    auto post = [&](std::string path, std::string body) -> Task<Result<component::http::Response>> {
      component::http::Request req;
      req.method = "POST";
      req.url = "http://example.test" + path;
      req.body = std::move(body);
      req.version = 20;
      const auto ctx = common::Context::Background();
      co_return co_await (*cc)->RoundTrip(ctx, std::move(req));
    };
    struct Want {
      std::string path;
      size_t len;
      int status;
      std::string body;
    };
    // Before the download: no session.
    auto early = co_await post("/x/s1/0", "a");
    CO_ASSERT_TRUE(early);
    EXPECT_EQ(early->status, 400);
    EXPECT_EQ(early->body, "unknown xhttp session\n");

    component::http::Request get;
    get.url = "http://example.test/x/s1";
    get.version = 20;
    auto down = co_await (*cc)->OpenStream(bg, std::move(get));
    CO_ASSERT_TRUE(down);
    auto ended = co_await (*down)->CloseWrite();
    CO_ASSERT_TRUE(ended);
    auto head = co_await (*down)->ResponseHead();
    CO_ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(*head->header.Get("Content-Type"), "text/event-stream");

    const Want table[] = {
        {"/x/s1/abc", 1, 400, "invalid xhttp seq\n"},
        {"/x/s1/2", 101, 413, "body too large\n"},
        {"/x/s1/2", 100, 200, ""},  // exactly the maximum
        {"/x/s1/1", 1, 200, ""},    // out of order
        {"/x/s1/64", 1, 500, "xhttp: packet seq out of window\n"},
        {"/x/s1/0", 1, 200, ""},
        {"/x/s1/0", 1, 200, ""},  // a late duplicate is dropped
        {"/x/nope/0", 1, 400, "unknown xhttp session\n"},
    };
    for (const auto& w : table) {
      std::string body(w.len, 'p');
      auto r = co_await post(w.path, std::move(body));
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->status, w.status) << w.path << " " << w.len;
      if (!w.body.empty()) {
        EXPECT_EQ(r->body, w.body) << w.path;
      }
    }
    // The echo sends back 0, 1, 2 in order: 1 + 1 + 100 bytes.
    std::string got;
    std::vector<uint8_t> buf(512);
    while (got.size() < 102) {
      auto r = co_await (*down)->Read(buf);
      CO_ASSERT_TRUE(r && *r > 0);
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    EXPECT_EQ(got, std::string(102, 'p'));
    // A streamed upload is refused by this server for now; a stray path is 404.
    auto one = co_await post("/x/", "q");
    CO_ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 501);
    auto stray = co_await post("/y", "q");
    CO_ASSERT_TRUE(stray);
    EXPECT_EQ(stray->status, 404);
    EXPECT_EQ(stray->body, "404 page not found\n");
    (*down)->Close();
    (*cc)->Close(common::errors::ErrClosed);
    h.server->Close();
  });
}

}  // namespace
}  // namespace transport::xhttp
