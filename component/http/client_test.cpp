#include "component/http/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "component/http/http_testutil.h"
#include "component/http/net_addr.h"
#include "component/http/trace.h"

namespace component::http {
namespace {

namespace asio = boost::asio;
using common::Context;
using common::Result;
using component::tls::testutil::MakeChain;
using component::tls::testutil::RunCo;
using testutil::Nginx;

std::string Servers() {
  std::string s = R"(
server {
  listen 127.0.0.1:PORT;
  root DIR/www;
  location = /auth { add_header Content-Type text/plain; return 200 "[$http_authorization]"; }
  location = /same { return 302 /auth; }
  location = /otherhost { return 302 http://localhost:PORT/auth; }
  location = /final { return 200 "final"; }
  location = /post { return 307 /echo; }
  location = /see { return 303 /method; }
  location = /method { return 200 "$request_method"; }
)";
  for (int i = 1; i <= 11; ++i) {
    s += "  location = /r" + std::to_string(i) + " { return 302 " +
         (i == 11 ? std::string("/final") : "/r" + std::to_string(i + 1)) + "; }\n";
  }
  s += R"(}
server {
  listen 127.0.0.1:TLSPORT ssl;
  ssl_certificate DIR/leaf.pem;
  ssl_certificate_key DIR/leaf.key;
  location = /auth { return 200 "[$http_authorization]"; }
  location = /down { return 302 http://127.0.0.1:PORT/auth; }
}
)";
  return s;
}

struct ClientTest : ::testing::Test {
  component::tls::testutil::Chain chain = MakeChain();
  Nginx nginx;
  std::atomic<int> dials{0};
  ClientOptions opts;
  // One loop for the whole test: pooled connections outlive a single request.
  asio::io_context io;

  template <typename F>
  auto Run(F&& make) {
    auto fut = asio::co_spawn(io, std::forward<F>(make)(), asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  }

  void SetUp() override {
    nginx.Write("leaf.pem", chain.leaf.cert_pem + chain.intermediate.cert_pem);
    nginx.Write("leaf.key", chain.leaf.key_pem);
    nginx.Write("www/big", std::string(100000, 'b'));
    nginx.Write("www/small", "hello\n");
    ASSERT_TRUE(nginx.Start(Servers())) << nginx.peer->Output();
    opts.tls.root_cas = std::make_shared<component::tls::CertPool>();
    opts.tls.root_cas->AppendCertsFromPEM(chain.root.cert_pem);
    opts.dial = [this](Context ctx, std::string network, std::string address) {
      ++dials;
      // "localhost" stands for another host of the same machine.
      if (address.starts_with("localhost:")) address = "127.0.0.1" + address.substr(9);
      return component::dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
    };
  }

  Result<Response> Get(Client& c, std::string url, Header h = {}) {
    return Run([&]() -> asio::awaitable<Result<Response>> {
      Request req;
      req.url = std::move(url);
      req.header = std::move(h);
      auto background = Context::Background();
      co_return co_await c.Do(std::move(background), std::move(req));
    });
  }
  std::string Https(const std::string& path) {
    return "https://localhost:" + std::to_string(nginx.tls_port) + path;
  }
};

TEST_F(ClientTest, GetsAndReusesPooledConnection) {
  Client c(opts);
  for (int i = 0; i < 3; ++i) {
    auto r = Get(c, nginx.Url("/small"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello\n");
  }
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(c.IdleCount("http://127.0.0.1:" + std::to_string(nginx.port)), 1u);
  auto r = Get(c, Https("/auth"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "[]");
  EXPECT_EQ(dials.load(), 2);

  // A pooled connection the server dropped is replaced without an error.
  c.CloseIdleConnections();
  EXPECT_EQ(c.IdleCount("http://127.0.0.1:" + std::to_string(nginx.port)), 0u);
  r = Get(c, nginx.Url("/small"));
  ASSERT_TRUE(r);
  EXPECT_EQ(dials.load(), 3);
}

TEST_F(ClientTest, RedirectLimit) {
  Client c(opts);
  // /r2 .. /r11 -> /final is 10 redirects; from /r1 it is 11.
  auto ok = Get(c, nginx.Url("/r2"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "final");
  EXPECT_EQ(ok->final_url, nginx.Url("/final"));
  auto r = Get(c, nginx.Url("/r1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooManyRedirects));
  EXPECT_EQ(r.error().Text(), "Get \"" + nginx.Url("/final") + "\": stopped after 10 redirects");

  // 303 turns a POST into a GET; 307 keeps the method.
  auto post = Run([&]() -> asio::awaitable<Result<Response>> {
    Request req;
    req.method = "POST";
    req.url = nginx.Url("/see");
    req.body = "data";
    auto background = Context::Background();
    co_return co_await c.Do(std::move(background), std::move(req));
  });
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "GET");
}

TEST_F(ClientTest, CredentialsStayWithTheirOrigin) {
  Client c(opts);
  const std::string basic = "[Basic dXNlcjpwQHNz]";  // user:p@ss
  std::string base = "http://user:p%40ss@127.0.0.1:" + std::to_string(nginx.port);
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {base + "/auth", basic},
      {base + "/same", basic},      // same scheme, host and port
      {base + "/otherhost", "[]"},  // another host
      {"https://user:p%40ss@localhost:" + std::to_string(nginx.tls_port) + "/down", "[]"},  // https -> http
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.url);
    auto r = Get(c, cs.url);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, cs.want);
  }
  // A caller's own Authorization header follows the same rule.
  Header h;
  h.Set("Authorization", "Bearer t");
  auto r = Get(c, nginx.Url("/otherhost"), h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "[]");
  r = Get(c, nginx.Url("/same"), h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "[Bearer t]");
}

TEST_F(ClientTest, ErrorsHidePasswordsAndBoundBodies) {
  uint16_t closed = component::tls::testutil::FreePort();
  Client c(opts);
  auto r = Get(c, "http://user:secret@127.0.0.1:" + std::to_string(closed) + "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("user:***@"), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
  r = Get(c, "gopher://user:secret@h/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();

  ClientOptions small = opts;
  small.max_body_bytes = 1000;
  Client limited(small);
  r = Get(limited, nginx.Url("/big"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("body too large"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(Get(limited, nginx.Url("/small")));
  small.truncate_body = true;
  Client cutting(small);
  r = Get(cutting, nginx.Url("/big"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, std::string(1000, 'b'));
  EXPECT_EQ(cutting.IdleCount("http://127.0.0.1:" + std::to_string(nginx.port)), 0u);
  r = Get(cutting, nginx.Url("/small"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "hello\n");

  Header bad;
  bad.Set("X", "a\r\nInjected: 1");
  EXPECT_FALSE(Get(c, nginx.Url("/small"), bad));
}

// A 2xx body goes to the sink piece by piece and is not held; other bodies are held as usual; a sink
// that fails ends the request with its error; the body limit counts what the sink took.
TEST_F(ClientTest, BodySinkTakesSuccessfulBodies) {
  auto get = [&](Client& c, const std::string& url, BodySink sink) {
    return Run([&]() -> asio::awaitable<Result<Response>> {
      Request req;
      req.url = url;
      req.body_sink = sink;
      auto background = Context::Background();
      co_return co_await c.Do(std::move(background), std::move(req));
    });
  };
  Client c(opts);
  std::string taken;
  int pieces = 0;
  BodySink collect = [&](std::string_view piece) -> Result<void> {
    taken.append(piece);
    ++pieces;
    return {};
  };
  auto r = get(c, nginx.Url("/big"), collect);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(taken, std::string(100000, 'b'));
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(r->body.empty());
  taken.clear();
  r = get(c, nginx.Url("/missing"), collect);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(taken.empty());
  EXPECT_FALSE(r->body.empty());
  r = get(c, nginx.Url("/big"), [](std::string_view) -> Result<void> { return common::Fail("disk full"); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("disk full"), std::string::npos) << r.error().Text();
  ClientOptions small = opts;
  small.max_body_bytes = 1000;
  Client limited(small);
  r = get(limited, nginx.Url("/big"), collect);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("body too large"), std::string::npos) << r.error().Text();
}

TEST_F(ClientTest, TlsHandshakeIsBounded) {
  // Connections complete in the kernel's backlog, but no TLS answer ever comes.
  asio::io_context silent_io;
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::address_v4::loopback(), 0});
  ClientOptions o = opts;
  o.tls_handshake_timeout = std::chrono::milliseconds(200);
  Client c(o);
  auto r = Get(c, "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTLSHandshakeTimeout)) << r.error().Text();
}

TEST_F(ClientTest, TraceReportsTheCarryingConnection) {
  Client c(opts);
  std::vector<bool> reused;
  common::net::Addr remote;
  ClientTrace trace;
  trace.got_conn = [&](const GotConnInfo& info) {
    reused.push_back(info.reused);
    remote = info.conn->RemoteAddr();
  };
  for (int i = 0; i < 2; ++i) {
    auto r = Run([&]() -> asio::awaitable<Result<Response>> {
      Request req;
      req.url = nginx.Url("/small");
      auto traced = WithClientTrace(Context::Background(), trace);
      co_return co_await c.Do(std::move(traced), std::move(req));
    });
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(reused, (std::vector<bool>{false, true}));
  EXPECT_EQ(remote.String(), "127.0.0.1:" + std::to_string(nginx.port));
}

}  // namespace
}  // namespace component::http

namespace component::http {
namespace {

TEST_F(ClientTest, AddrContextAndCloseTransport) {
  Client c(opts);
  component::http::NetAddr addr;
  auto r = Run([&]() -> asio::awaitable<Result<Response>> {
    Request req;
    req.url = nginx.Url("/small");
    auto ctx = component::http::NewAddrContext(addr, Context::Background());
    co_return co_await c.Do(std::move(ctx), std::move(req));
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(addr.RemoteAddr().String(), "127.0.0.1:" + std::to_string(nginx.port));
  EXPECT_EQ(addr.LocalAddr().Endpoint().addr.String(), "127.0.0.1");
  // An HTTP/1 transport only has idle connections to close.
  const std::string key = "http://127.0.0.1:" + std::to_string(nginx.port);
  EXPECT_EQ(c.IdleCount(key), 1u);
  component::http::CloseTransport(c);
  EXPECT_EQ(c.IdleCount(key), 0u);
}

}  // namespace
}  // namespace component::http

namespace component::http {
namespace {

// A peer that answers every connection with fixed bytes and then closes.
struct RawPeer {
  asio::io_context& io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string reply;
  RawPeer(asio::io_context& i, std::string r) : io(i), reply(std::move(r)) { common::SpawnOn(io, Run()); }
  common::net::Task<void> Run() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::array<char, 4096> req;
      co_await s.async_read_some(asio::buffer(req), asio::as_tuple(asio::use_awaitable));
      co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    }
  }
};

TEST(ClientHostilePeer, BoundedAndReported) {
  struct Case {
    std::string reply;
    std::string want;  // in the error text
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nX: " + std::string(2 << 20, 'h') + "\r\n\r\n", "header too large"},
      // One field longer than the parser can store, in the head and as a trailer.
      {"HTTP/1.1 200 OK\r\nX: " + std::string(65534, 'h') + "\r\n\r\n", "header too large"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: " + std::string(65534, 'h') +
           "\r\n\r\n",
       "header too large"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", "malformed"},
      {"garbage\r\n\r\n", "malformed"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    asio::io_context io;
    RawPeer peer(io, c.reply);
    Client client;
    auto fut = asio::co_spawn(
        io,
        [&]() -> common::net::Task<Result<Response>> {
          Request req;
          req.url = "http://127.0.0.1:" + std::to_string(peer.acceptor.local_endpoint().port()) + "/";
          auto background = Context::Background();
          co_return co_await client.Do(std::move(background), std::move(req));
        },
        asio::use_future);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
}

// A keep-alive peer that answers every request with "ok". It counts the connections it accepted, the
// ones the client closed, and the most that were open at once: at each accept the others are peeked
// at, so a connection the client closed before it dialled the next is never counted as open.
struct KeepAlivePeer {
  asio::io_context& io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> live;
  int accepted = 0;
  int closed = 0;
  int most_open = 0;
  explicit KeepAlivePeer(asio::io_context& i) : io(i) { common::SpawnOn(io, Accept()); }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  }
  common::net::Task<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted;
      int open = 1;
      for (auto& other : live) {
        char b;
        if (::recv(other->native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) != 0) ++open;
      }
      most_open = std::max(most_open, open);
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      live.push_back(sock);
      common::SpawnOn(io, Serve(sock));
    }
  }
  common::net::Task<void> Serve(std::shared_ptr<asio::ip::tcp::socket> s) {
    std::string got;
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      got.append(buf.data(), n);
      for (size_t end; (end = got.find("\r\n\r\n")) != std::string::npos;) {
        got.erase(0, end + 4);
        static const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        co_await asio::async_write(*s, asio::buffer(kReply), asio::as_tuple(asio::use_awaitable));
      }
    }
    std::erase(live, s);
    ++closed;
  }
};

TEST(ClientIdleTimeout, IdleConnectionIsClosedAndTheNextRequestDials) {
  asio::io_context io;
  KeepAlivePeer peer(io);
  ClientOptions o;
  o.idle_timeout = std::chrono::milliseconds(50);
  Client client(o);
  auto get = [&] {
    auto fut = asio::co_spawn(
        io,
        [&]() -> common::net::Task<Result<Response>> {
          Request req;
          req.url = peer.Url();
          auto background = Context::Background();
          co_return co_await client.Do(std::move(background), std::move(req));
        },
        asio::use_future);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return fut.get();
  };
  auto r = get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
  // Kept until the timeout, then closed by the client: the peer sees the end of the stream.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (peer.closed == 0 && std::chrono::steady_clock::now() < give_up)
    io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(peer.closed, 1);
  EXPECT_EQ(client.IdleCount("http://" + peer.Url().substr(7, peer.Url().size() - 8)), 0u);
  r = get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(peer.accepted, 2);

  // Without a timeout the connection stays.
  Client keeping;
  for (int i = 0; i < 2; ++i) {
    auto fut = asio::co_spawn(
        io,
        [&]() -> common::net::Task<Result<Response>> {
          Request req;
          req.url = peer.Url();
          auto background = Context::Background();
          co_return co_await keeping.Do(std::move(background), std::move(req));
        },
        asio::use_future);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    ASSERT_TRUE(fut.get());
  }
  EXPECT_EQ(peer.accepted, 3);
}

TEST(ClientConnLimit, ConcurrentRequestsShareTwoConnections) {
  asio::io_context io;
  KeepAlivePeer peer(io);
  ClientOptions o;
  o.max_conns_per_host = 2;
  Client client(o);
  std::vector<std::future<Result<Response>>> futs;
  for (int i = 0; i < 12; ++i) {
    futs.push_back(asio::co_spawn(
        io,
        [&]() -> common::net::Task<Result<Response>> {
          Request req;
          req.url = peer.Url();
          auto background = Context::Background();
          co_return co_await client.Do(std::move(background), std::move(req));
        },
        asio::use_future));
  }
  for (auto& f : futs) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Returned connections went to waiting requests' dials; no more than two were ever open at once.
  EXPECT_LE(peer.most_open, 2);
  EXPECT_GE(peer.accepted, 2);
}

}  // namespace
}  // namespace component::http
