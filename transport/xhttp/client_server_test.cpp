// The XHTTP client against the XHTTP server over cleartext HTTP/2, and raw requests against the
// server: order of packets, the size limit and the queue window.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/runtime.h"
#include "common/sync/event.h"
#include "component/http/http2_client.h"
#include "component/http/http_testutil.h"
#include "component/http/server.h"
#include "test/kit/co_assert.h"
#include "test/kit/run.h"
#include "test/kit/tcp_listener.h"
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

// Sends back what it reads, up to 16 KiB at a time, until a read or write fails, then closes its
// side. While a write is held up by flow control it reads nothing more, so a peer that never reads
// its echo ends up stalling its own upload.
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
  // Raised once per call of the dialer, so tests can tell whether requests shared a connection. A
  // harness is built per config and starts from 0.
  int dials = 0;
  explicit Harness(Config cfg) {
    auto h = NewServerHandler(cfg, [](ConnPtr c) { return Echo(c); });
    EXPECT_TRUE(h);
    server = std::make_unique<component::http::Server>(*h, ServerOptionsFor(cfg));
  }
  // The returned function keeps a pointer to this harness, so the harness must outlive every
  // client and round tripper that may still dial.
  RoundTripper::Dial Dialer() {
    // The lambda is a coroutine and its capture lives in the function object, not in the coroutine
    // frame. The object must therefore stay alive until the returned task has finished.
    return [this](common::Context) -> Task<Result<ConnPtr>> {
      ++dials;
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      // Serving runs as a separate task because it lasts as long as the connection. Awaiting it
      // here would keep the dial from ever handing over the client end.
      asio::co_spawn(ex, server->ServeConn(b), asio::detached);
      co_return ConnPtr(a);
    };
  }
};

// Collects exactly n bytes however the stream splits them. If the stream fails first, the caller
// gets the error and not a shortened string. The connection is taken by value so that the
// coroutine frame holds it during the read.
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
  // With at most 1000 bytes per POST, the 2500-byte write below cannot fit in fewer than three
  // requests, for example 1000 + 1000 + 500, which makes the server join packets.
  cfg.ScMaxEachPostBytes = "1000";
  Harness h(cfg);
  testkit::RunCo([&]() -> Task<void> {
    auto dial = h.Dialer();
    auto client = Client::New(
        cfg, [dial] { return NewTransport(dial, {"h2"}, std::chrono::seconds(-1)); }, {}, false);
    // A coroutine may not contain a plain return, which the usual ASSERT macros expand to, so
    // fatal checks inside these tasks use the CO_ variants.
    CO_ASSERT_TRUE(client);
    EXPECT_EQ((*client)->Mode(), "packet-up");
    auto conn = co_await (*client)->Dial();
    CO_ASSERT_TRUE(conn);
    std::string data(2500, 'a');
    // The repeating alphabet makes misplaced packets visible: 1000 % 26 is 12, so a part starting
    // at offset 1000 begins with 'm', while the first begins with 'a'.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    auto w = co_await (*conn)->Write(Bytes(data));
    if (!w) ADD_FAILURE() << w.error().Text();
    CO_ASSERT_TRUE(w);
    // Write must report the full 2500 bytes even though they travel in several POSTs.
    EXPECT_EQ(*w, data.size());
    auto back = co_await ReadExactly(*conn, data.size());
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(*back == data);
    // A second write on the same connection shows that packet numbering carries on after the first
    // batch has been consumed and echoed.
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

// Steps 7 letters at a time: a, h, o, v, c and so on. As 7 and 26 share no factor, all 26 letters
// appear before the pattern repeats, and shifted or lost data shows in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Shared by the detached reader and Exercise, which may end in either order, hence the shared_ptr.
// Until done is set, data holds a successful empty string that means nothing.
struct Got {
  Result<std::string> data = std::string();
  common::sync::Event done;
};

// Stores the result before setting the event, so whoever wakes from done sees the final data. The
// event is set after a failed read too, which keeps the waiter from hanging on an error.
Task<void> ReadInto(ConnPtr c, size_t n, std::shared_ptr<Got> got) {
  got->data = co_await ReadExactly(c, n);
  got->done.Set();
}

// Small writes echo one by one; a large one (beyond every flow-control window) is read back while it
// is written.
Task<void> Exercise(ConnPtr conn, size_t big_size) {
  // The sizes go from a single byte to 70000, which is more than the 65535-byte window HTTP/2
  // starts with by default. Each write has to complete before any of its echo is read.
  for (size_t n : {size_t{1}, size_t{1000}, size_t{70000}}) {
    auto data = Pattern(n);
    auto w = co_await conn->Write(Bytes(data));
    if (!w) ADD_FAILURE() << w.error().Text();
    CO_ASSERT_TRUE(w);
    auto back = co_await ReadExactly(conn, n);
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(*back == data) << n;
  }
  auto big = Pattern(big_size);
  auto ex = co_await asio::this_coro::executor;
  auto got = std::make_shared<Got>();
  // Reading must run beside the writing. If the whole block were written first, the unread echo
  // would fill the windows, the server would stop reading, and the write would wait for good.
  asio::co_spawn(ex, ReadInto(conn, big.size(), got), asio::detached);
  // substr cuts the last piece short: 3 << 20 is 3145728 bytes, so 31 full pieces are followed by
  // one of 45728.
  for (size_t off = 0; off < big.size(); off += 100000) {
    auto w = co_await conn->Write(Bytes(std::string_view(big).substr(off, 100000)));
    CO_ASSERT_TRUE(w);
  }
  const auto bg = common::Context::Background();
  (void)co_await got->done.Wait(bg);
  // The reader is detached and cannot fail the test itself, so its error comes to light here.
  CO_ASSERT_TRUE(got->data);
  EXPECT_TRUE(*got->data == big);
}

TEST(XhttpClientServer, EveryModeEchoes) {
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    Config cfg;
    cfg.Host = "example.test";
    cfg.Path = "/x";
    cfg.Mode = mode;
    Harness h(cfg);
    testkit::RunCo([&]() -> Task<void> {
      auto dial = h.Dialer();
      // Keeps hold of the transports the client asks for, so they can be probed after the
      // connection is closed. The maker captures this vector by reference, so it is declared
      // before the client and outlives it.
      std::vector<std::shared_ptr<RoundTripper>> made;
      auto client = Client::New(
          cfg,
          [dial, &made] {
            made.push_back(NewTransport(dial, {"h2"}, std::chrono::seconds(-1)));
            return made.back();
          },
          {}, false);
      CO_ASSERT_TRUE(client);
      EXPECT_EQ((*client)->Mode(), mode);
      auto conn = co_await (*client)->Dial();
      if (!conn) ADD_FAILURE() << conn.error().Text();
      CO_ASSERT_TRUE(conn);
      co_await Exercise(*conn, 3 << 20);
      EXPECT_EQ(h.dials, 1);
      (void)(*conn)->Close();
      // A closed connection takes no more writes, and its transports are closed.
      auto late = co_await (*conn)->Write(Bytes("late"));
      CO_ASSERT_FALSE(late);
      EXPECT_TRUE(late.error().Is(common::errors::ErrClosedPipe)) << late.error().Text();
      const auto bg = common::Context::Background();
      for (auto& t : made) {
        // A round tripper normally dials again after its connection died. Once closed it must
        // refuse instead, and a success here would mean a transport had been left usable.
        auto cc = co_await t->Conn(bg);
        EXPECT_FALSE(cc);
      }
      (void)(*client)->Close();
      h.server->Close();
    });
  }
}

// The status of a stream-one answer: any 2xx is taken, others fail the dial.
TEST(XhttpClientServer, StreamOneStatus) {
  struct Case {
    int status;
    std::string error;
  } cases[] = {{204, ""}, {302, "xhttp stream-one bad status: 302 Found"}};
  for (const auto& c : cases) {
    component::http::ServerOptions opts;
    // A stream-one request body stays open while the client waits for the answer, so the handler
    // has to run before the body ends. This server does not use ServerOptionsFor and must mark its
    // requests as streamed itself.
    opts.stream_request = [](const component::http::Request&) { return true; };
    const int status = c.status;
    component::http::Server server(
        [status](component::http::Request&) -> Task<component::http::Response> {
          component::http::Response r;
          r.status = status;
          co_return r;
        },
        opts);
    testkit::RunCo([&]() -> Task<void> {
      RoundTripper::Dial dial = [&server](common::Context) -> Task<Result<ConnPtr>> {
        auto ex = co_await asio::this_coro::executor;
        auto [a, b] = testkit::ConnPair(ex);
        asio::co_spawn(ex, server.ServeConn(b), asio::detached);
        co_return ConnPtr(a);
      };
      Config cfg;
      cfg.Host = "example.test";
      cfg.Mode = "stream-one";
      // The empty ALPN list selects HTTP/2, just as {"h2"} does elsewhere.
      auto client = Client::New(
          cfg, [dial] { return NewTransport(dial, {}, std::chrono::seconds(-1)); }, {}, false);
      CO_ASSERT_TRUE(client);
      auto conn = co_await (*client)->Dial();
      if (c.error.empty()) {
        CO_ASSERT_TRUE(conn);
        auto r = co_await testkit::ReadText(*conn, 10);
        // A 204 has no body, so the dial succeeds but the first read fails instead of returning
        // data.
        EXPECT_FALSE(r);
        (void)(*conn)->Close();
      } else {
        CO_ASSERT_FALSE(conn);
        // HTTP/2 carries no reason phrase, so the word "Found" is supplied on the client side from
        // the number 302.
        EXPECT_EQ(conn.error().Text(), c.error);
      }
      (void)(*client)->Close();
      server.Close();
    });
  }
}

// Raw stream-up uploads: an unknown session, a second reader, and the upload feeding the download.
TEST(XhttpClientServer, ServerStreamUpRules) {
  Config cfg;
  cfg.Path = "/x/";
  cfg.Mode = "stream-up";
  Harness h(cfg);
  testkit::RunCo([&]() -> Task<void> {
    const auto bg = common::Context::Background();
    auto dialer = h.Dialer();
    auto conn = co_await dialer(bg);
    CO_ASSERT_TRUE(conn);
    auto cc = co_await component::http::ClientConn::New(*conn);
    CO_ASSERT_TRUE(cc);
    // Opens a stream and leaves its request side open. A caller that has no body to send must call
    // CloseWrite itself.
    auto open = [&](std::string method, std::string path) {
      component::http::Request req;
      req.method = std::move(method);
      req.url = "http://example.test" + path;
      req.version = 20;
      return (*cc)->OpenStream(bg, std::move(req));
    };
    auto stray = co_await open("POST", "/x/s1");
    CO_ASSERT_TRUE(stray);
    auto stray_head = co_await (*stray)->ResponseHead();
    CO_ASSERT_TRUE(stray_head);
    // No GET has opened s1 yet, so the upload is refused. The refusal leaves the id usable: the
    // GET below opens the same s1 and gets 200.
    EXPECT_EQ(stray_head->status, 400);

    auto down = co_await open("GET", "/x/s1");
    CO_ASSERT_TRUE(down);
    (void)co_await (*down)->CloseWrite();
    // Waiting for the 200 makes sure the session exists before the upload is sent. Without this
    // wait the POST could overtake the GET and be refused like the stray one.
    auto head = co_await (*down)->ResponseHead();
    CO_ASSERT_TRUE(head && head->status == 200);
    auto up = co_await open("POST", "/x/s1");
    CO_ASSERT_TRUE(up);
    auto w = co_await (*up)->Write(Bytes("upload"));
    CO_ASSERT_TRUE(w);
    std::vector<uint8_t> buf(64);
    auto r = co_await (*down)->Read(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(testkit::Str(std::span<const uint8_t>(buf.data(), *r)), "upload");
    // The first upload has not been ended, so it is still the session's reader and a second one
    // must be turned away.
    auto second = co_await open("POST", "/x/s1");
    CO_ASSERT_TRUE(second);
    auto second_head = co_await (*second)->ResponseHead();
    CO_ASSERT_TRUE(second_head);
    EXPECT_EQ(second_head->status, 500);
    std::string body;
    for (;;) {
      auto n = co_await (*second)->Read(buf);
      if (!n || *n == 0) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(body, "uploadQueue.reader already exists\n");
    (*up)->Close();
    (*down)->Close();
    (*cc)->Close(common::errors::ErrClosed);
    h.server->Close();
  });
}

// Stream-one over HTTP/1.1, as nginx forwards it: the echo of each chunk arrives while the chunked
// request body is still open; the response ends after the body does. A stated length works too.
TEST(XhttpClientServer, StreamOneOverHttp11) {
  struct Case {
    const char* name;
    std::string head;
    // first goes out together with the headers, rest only after "hello" has come back. The chunked
    // case also includes a chunk extension (;ext=1) and a trailer (T: v), so the body parser meets
    // both.
    std::string first, rest;
    std::string echoed;
  } cases[] = {
      {"chunked", "Transfer-Encoding: chunked", "5;ext=1\r\nhello\r\n", "6\r\n world\r\n0\r\nT: v\r\n\r\n",
       "hello world"},
      {"length", "Content-Length: 11", "hello", " world", "hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    Harness h(cfg);
    testkit::RunCo([&]() -> Task<void> {
      const auto bg = common::Context::Background();
      auto dialer = h.Dialer();
      auto conn = co_await dialer(bg);
      CO_ASSERT_TRUE(conn);
      const std::string request = "POST / HTTP/1.1\r\nHost: a\r\n" + c.head + "\r\n\r\n" + c.first;
      auto w = co_await (*conn)->Write(Bytes(request));
      CO_ASSERT_TRUE(w);
      std::string got;
      // The rest of the body is still unsent here, so a server that waited for the complete body
      // would never get past this loop. Headers and echo may arrive in separate reads, hence the
      // accumulation.
      while (got.find("hello") == std::string::npos) {
        auto r = co_await testkit::ReadText(*conn, 4096);
        CO_ASSERT_TRUE(r);
        got += *r;
      }
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
      auto w2 = co_await (*conn)->Write(Bytes(c.rest));
      CO_ASSERT_TRUE(w2);
      // Stops only when a read fails, so the test relies on the server ending the connection after
      // this response.
      for (;;) {
        auto r = co_await testkit::ReadText(*conn, 4096);
        if (!r) break;
        got += *r;
      }
      EXPECT_TRUE(got.ends_with("0\r\n\r\n")) << got;
      // The second part must come back as its own chunk of size 6. The leading line break is the
      // one that ends the chunk before it.
      EXPECT_NE(got.find("\r\n6\r\n world\r\n"), std::string::npos) << got;
      (void)(*conn)->Close();
      h.server->Close();
    });
  }
}

// nginx in front (cleartext HTTP/2 to the client) forwarding over HTTP/1.1 unbuffered, or over
// HTTP/2 with grpc_pass: every mode carries the stream.
TEST(XhttpClientServer, ThroughNginx) {
  Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Path = "/x";
  Harness h(cfg);
  auto listener = testkit::ListenLoopback();
  common::Spawn(h.server->Serve(listener));
  const std::string up = "127.0.0.1:" + std::to_string(listener->ListenAddr().ToAddrPort()->Port());
  component::http::testutil::Nginx nginx;
  // Unbuffered requests and responses are essential for /x/, since nginx would otherwise hold an
  // upload back until it was complete. A body size of 0 lifts the default 1 MB limit, which the
  // long streaming uploads would exceed. The /g/ rule rewrites the path to /x/ because the handler
  // serves only that one.
  ASSERT_TRUE(
      nginx.Start("server { listen 127.0.0.1:PORT http2; client_max_body_size 0;"
                  " location /x/ { proxy_pass http://" +
                  up +
                  "; proxy_http_version 1.1; proxy_buffering off;"
                  " proxy_request_buffering off; proxy_set_header Host $host; proxy_read_timeout 1h; }"
                  " location /g/ { rewrite ^/g/(.*)$ /x/$1 break; grpc_pass grpc://" +
                  up +
                  "; grpc_set_header Host $host;"
                  " grpc_read_timeout 1h; grpc_send_timeout 1h; } }"));
  struct Case {
    std::string mode;
    std::string path;
  } cases[] = {
      {"stream-one", "/x"}, {"stream-up", "/x"}, {"packet-up", "/x"},
      {"stream-one", "/g"}, {"stream-up", "/g"}, {"packet-up", "/g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.path);
    testkit::RunCo([&]() -> Task<void> {
      Config client_cfg = cfg;
      client_cfg.Mode = c.mode;
      // Only the client's path varies: /x goes through the HTTP/1.1 location and /g through the
      // gRPC one, while the server keeps its own /x.
      client_cfg.Path = c.path;
      const uint16_t port = nginx.port;
      RoundTripper::Dial dial = [port](common::Context) -> Task<Result<ConnPtr>> {
        co_return co_await component::tls::testutil::Dial(port);
      };
      auto client = Client::New(
          client_cfg, [dial] { return NewTransport(dial, {"h2"}, std::chrono::seconds(-1)); }, {}, false);
      CO_ASSERT_TRUE(client);
      auto conn = co_await (*client)->Dial();
      if (!conn) ADD_FAILURE() << conn.error().Text();
      CO_ASSERT_TRUE(conn);
      co_await Exercise(*conn, 1 << 20);
      (void)(*conn)->Close();
      (void)(*client)->Close();
    });
  }
  listener->Close();
  h.server->Close();
}

TEST(XhttpClientServer, ClientModes) {
  // New is only asked to choose or reject a mode here and nothing is dialled, so a maker that
  // yields null is enough.
  auto none = [] { return std::shared_ptr<component::http::Transport>(); };
  Config cfg;
  auto c = Client::New(cfg, none, {}, false);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Mode(), "packet-up");
  cfg.Mode = "grpc";
  // An unsupported mode is reported when the client is built, not at the first Dial.
  auto bad = Client::New(cfg, none, {}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "xhttp mode grpc is not implemented yet");
  // The dial function is empty and calling it would throw, so the h3 refusal has to come before
  // any attempt to dial.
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
    // An empty body means that the response body is not compared.
    struct Want {
      std::string path;
      size_t len;
      int status;
      std::string body;
    };
    // Before the download: no session.
    auto early = co_await post("/x/s1/0", "a");
    CO_ASSERT_TRUE(early);
    // A packet does not create a session; only the GET below does, after which the same id works.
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

    // The order of rows matters. Packets 2 and 1 are held until 0 arrives and releases them, and
    // 64 is tried while 0 is still missing. The oversized packet 2 is refused without using up its
    // number, so the next row can send 2 again.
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
    // Only accepted packets count towards 102; the refused ones and the repeated 0 must add
    // nothing. Requiring more than zero bytes per read keeps an ended stream from looping forever.
    while (got.size() < 102) {
      auto r = co_await (*down)->Read(buf);
      CO_ASSERT_TRUE(r && *r > 0);
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    EXPECT_EQ(got, std::string(102, 'p'));
    // A stream-one upload echoes its whole body once it ends; a stray path is 404.
    auto one = co_await post("/x/", "q");
    // The config names no mode, so the server takes stream-one beside packet uploads. A POST to
    // the bare /x/, with neither session nor number, is what selects it.
    CO_ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 200);
    EXPECT_EQ(one->body, "q");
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
