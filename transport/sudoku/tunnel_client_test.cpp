// The tunnel client's HTTP connections against in-process servers: kept-alive HTTP/1.1 reuse, servers
// that close after every answer, and the limit on waiting for an answer's head over HTTP/1.1 and h2.
#include "transport/sudoku/tunnel_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <thread>

#include "common/net/tcp_conn.h"
#include "component/ca/config.h"
#include "component/http/server.h"
#include "component/tls/tls_conn.h"
#include "component/tls/tls_testutil.h"
#include "test/kit/run.h"
#include "transport/sudoku/tunnel_http.h"

namespace transport::sudoku::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::net::ConnPtr;
using common::net::Task;

DialFunc TcpDial() {
  return [](common::Context, std::string, std::string address) -> Task<common::Result<ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    const size_t colon = address.rfind(':');
    const tcp::endpoint ep(asio::ip::make_address(address.substr(0, colon)),
                           static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    common::net::TcpSocket s(ex);
    boost::system::error_code ec;
    co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(common::Error("dial: " + ec.message()));
    ConnPtr c = common::net::TcpConn::New(std::move(s));
    co_return c;
  };
}

Task<void> AcceptEach(std::shared_ptr<tcp::acceptor> a, std::function<void(ConnPtr)> on) {
  for (;;) {
    boost::system::error_code ec;
    common::net::TcpSocket s(co_await asio::this_coro::executor);
    co_await a->async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    on(common::net::TcpConn::New(std::move(s)));
  }
}

// A loopback port whose connections go to `on` on `io` until the acceptor closes.
std::shared_ptr<tcp::acceptor> Listen(asio::io_context& io, std::function<void(ConnPtr)> on) {
  auto a = std::make_shared<tcp::acceptor>(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  a->open(ep.protocol());
  a->bind(ep);
  a->listen();
  asio::co_spawn(io, AcceptEach(a, std::move(on)), asio::detached);
  return a;
}

enum class Closing { kKeepAlive, kConnectionClose, kSilentClose };

// Just enough of the tunnel server for one poll session: a token, pulls that each bring one line
// "hi", pushes taken. Counts the connections it accepts and the requests it answers.
struct PollServer {
  Closing closing = Closing::kKeepAlive;
  bool silent = false;  // accept and never answer
  int accepted = 0, requests = 0, ended = 0;
  uint16_t port = 0;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::vector<ConnPtr> held;

  explicit PollServer(asio::io_context& io) {
    acceptor = Listen(io, [this, &io](ConnPtr c) {
      ++accepted;
      if (silent) {
        held.push_back(std::move(c));
      } else {
        asio::co_spawn(io, Serve(this, std::move(c)), asio::detached);
      }
    });
    port = acceptor->local_endpoint().port();
  }
  ~PollServer() {
    acceptor->close();
    for (auto& c : held) (void)c->Close();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  static Task<void> Serve(PollServer* self, ConnPtr c) {
    std::string rest;
    for (;;) {
      auto head = co_await ReadHead(*c, rest, 65536);
      if (!head) break;
      if (!head->Get("content-length").empty()) {
        auto body = BodyReader::For(c, rest, *head);
        if (!body) break;
        auto drained = co_await (*body)->ReadAll(1 << 20);
        if (!drained) break;
        rest.clear();
      }
      ++self->requests;
      std::string answer;
      if (head->target.starts_with("/session")) {
        answer = "token=t1";
      } else if (head->target.starts_with("/stream")) {
        answer = "aGk=\n";
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n";
      if (self->closing == Closing::kConnectionClose) out += "Connection: close\r\n";
      out += "\r\n" + answer;
      if (!co_await WriteAll(*c, out)) break;
      if (self->closing != Closing::kKeepAlive) break;
    }
    (void)c->Close();
    ++self->ended;
  }
};

// Dials a poll tunnel and reads three of the server's lines through it.
Task<common::Result<std::string>> ReadThree(std::shared_ptr<TunnelClient> client) {
  TunnelDialOptions o;
  o.Mode = "poll";
  auto background = common::Context::Background();
  auto conn = co_await client->DialTunnel(background, o);
  if (!conn) co_return std::unexpected(conn.error());
  const std::string hello = "up";
  const std::span<const uint8_t> up(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  (void)co_await (*conn)->Write(up);
  std::string got;
  std::vector<uint8_t> buf(64);
  while (got.size() < 6) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) co_return std::unexpected(n.error());
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*conn)->Close();
  co_return got;
}

TEST(SudokuTunnelClient, KeepsConnectionsOnlyWhenTheServerDoes) {
  const struct {
    Closing closing;
    bool reused;
  } cases[] = {
      {Closing::kKeepAlive, true},
      {Closing::kConnectionClose, false},
      {Closing::kSilentClose, false},  // kept, found closed on the next request, retried on a fresh one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.closing));
    asio::io_context io;
    PollServer server(io);
    server.closing = c.closing;
    auto client = TunnelClient::New(server.Address(), false, "", TcpDial());
    ASSERT_TRUE(client);
    auto got = testkit::RunTask(io, ReadThree(*client));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "hihihi");
    // Authorize and three pulls at least.
    EXPECT_GE(server.requests, 4);
    if (c.reused) {
      EXPECT_LT(server.accepted, server.requests);
    } else {
      EXPECT_GE(server.accepted, server.requests);
    }
    (*client)->CloseIdleConnections();
  }
}

// The client may be dropped on a thread that is not the loop of its idle connections: each closes,
// and its idle timer is cancelled on that loop, so the loop ends at once instead of after the idle
// limit.
TEST(SudokuTunnelClient, DroppedOnAnotherThreadReleasesIdleConnectionsOnTheirLoop) {
  asio::io_context io;
  PollServer server(io);
  auto client = TunnelClient::New(server.Address(), false, "", TcpDial());
  ASSERT_TRUE(client);
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  auto got = asio::co_spawn(io, ReadThree(*client), asio::use_future).get();
  client->reset();
  asio::post(io, [&server] { server.acceptor->close(); });
  work.reset();
  loop.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_LT(server.accepted, server.requests);  // a connection went back to the pool
  EXPECT_EQ(server.ended, server.accepted);
}

// Dials a poll tunnel through `address`, whose server never answers, with the response-header limit
// lowered to 100 ms, and checks that the limit ended the dial. The dial's context ends before the
// default 20-second limit would, so only the lowered limit passes.
void ExpectHeaderLimit(asio::io_context& io, const std::string& address, bool tls) {
  auto client = TunnelClient::New(address, tls, "", TcpDial());
  ASSERT_TRUE(client);
  (*client)->SetResponseHeaderTimeout(std::chrono::milliseconds(100));
  TunnelDialOptions o;
  o.Mode = "poll";
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), std::chrono::seconds(15));
  auto got = testkit::RunTask(io, (*client)->DialTunnel(ctx, o));
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Timeout()) << got.error().Text();
  EXPECT_NE(got.error().Text().find("timeout awaiting response headers"), std::string::npos)
      << got.error().Text();
}

TEST(SudokuTunnelClient, SilentServerFailsOnTheHeaderLimit) {
  asio::io_context io;
  PollServer server(io);
  server.silent = true;
  ExpectHeaderLimit(io, server.Address(), false);
  EXPECT_GE(server.accepted, 1);
}

// An HTTPS server that offers only h2 and takes every stream without ever answering it.
struct SilentH2Server {
  int streams = 0;
  component::tls::Config config;
  std::shared_ptr<tcp::acceptor> acceptor;
  component::http::Server http;

  SilentH2Server(asio::io_context& io, const component::tls::testutil::Chain& chain)
      : http([this](component::http::Request& req) -> Task<component::http::Response> {
          if (req.version == 20) ++streams;
          asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
          boost::system::error_code ec;
          co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          co_return component::http::Response{};
        }) {
    config.certificates = {*component::tls::Certificate::FromPEM(
        chain.leaf.cert_pem + chain.intermediate.cert_pem, chain.leaf.key_pem)};
    config.next_protos = {"h2"};
    acceptor = Listen(
        io, [this, &io](ConnPtr raw) { asio::co_spawn(io, Serve(this, std::move(raw)), asio::detached); });
  }
  ~SilentH2Server() {
    acceptor->close();
    http.Close();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()); }

  static Task<void> Serve(SilentH2Server* self, ConnPtr raw) {
    auto t = component::tls::TlsConn::Server(raw, self->config);
    if (!t) co_return;
    auto bg = common::Context::Background();
    if (auto hs = co_await (*t)->Handshake(std::move(bg)); !hs) co_return;
    co_await self->http.ServeConn(*t);
  }
};

TEST(SudokuTunnelClient, SilentHttp2ServerFailsOnTheHeaderLimit) {
  const auto chain = component::tls::testutil::MakeChain({.ips = {"127.0.0.1"}});
  asio::io_context io;
  SilentH2Server server(io, chain);
  ASSERT_TRUE(component::ca::AddCertificate(chain.root.cert_pem));
  ExpectHeaderLimit(io, server.Address(), true);
  component::ca::ResetCertificate();
  EXPECT_GE(server.streams, 1);  // the request went out as an h2 stream
}

}  // namespace
}  // namespace transport::sudoku::tunnel
