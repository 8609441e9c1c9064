#include "component/http/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <thread>

#include "common/context_asio.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "component/http/http2_client.h"
#include "component/http/http_testutil.h"
#include "component/http/net_addr.h"
#include "component/tls/tls_conn.h"
#include "test/kit/fds.h"
#include "test/kit/log_capture.h"
#include "test/kit/run.h"
#include "test/kit/tcp_listener.h"
#include "test/kit/tcp_pair.h"

namespace component::http {
namespace {

namespace asio = boost::asio;
using common::net::Task;

// Runs a command through the shell; its standard output and exit status.
std::pair<std::string, int> Sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

Task<Response> Echo(Request& req) {
  component::http::NetAddr addr;
  component::http::SetAddrFromRequest(addr, req);
  Response r;
  r.status = req.url == "/missing" ? 404 : 200;
  r.header.Set("Content-Type", "text/plain");
  r.body = fmt::format("{} {} len={} host={} remote={} local={}", req.method, req.url, req.body.size(),
                       req.host, addr.RemoteAddr().String(), addr.LocalAddr().String());
  co_return r;
}

// A server on 127.0.0.1:port, its loop on a thread of its own.
struct Running {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  Server server;
  std::atomic<int> accepted{0};
  std::thread thread;
  uint16_t port = acceptor.local_endpoint().port();

  std::optional<component::tls::Config> tls;

  explicit Running(ServerOptions opts, std::optional<component::tls::Config> tls_config = std::nullopt,
                   Handler handler = Echo)
      : server(std::move(handler), opts), tls(std::move(tls_config)) {
    common::SpawnOn(io, Accept());
    thread = std::thread([this] { io.run(); });
  }
  ~Running() {
    asio::post(io, [this] {
      acceptor.close();
      server.Close();
    });
    thread.join();
  }
  Task<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted;
      common::SpawnOn(io, ServeOne(common::net::TcpConn::New(std::move(s))));
    }
  }
  Task<void> ServeOne(common::net::ConnPtr conn) {
    if (tls) {
      auto t = component::tls::TlsConn::Server(conn, *tls);
      if (!t) co_return;
      auto background = common::Context::Background();
      auto hs = co_await (*t)->Handshake(std::move(background));
      if (!hs) co_return;
      conn = *t;
    }
    co_await server.ServeConn(conn);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST(Server, ServesCurl) {
  Running srv({});
  std::string p = std::to_string(srv.port);
  auto [out, rc] = Sh("curl -s --http1.1 '" + srv.Url("/a/b?q=1") + "' '" + srv.Url("/missing") +
                      "' -w ' %{http_code} %{num_connects}\\n'");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("GET /a/b?q=1 len=0 host=127.0.0.1:" + p + " remote=127.0.0.1:"), std::string::npos)
      << out;
  EXPECT_NE(out.find("local=127.0.0.1:" + p + " 200 1\n"), std::string::npos) << out;
  // The second URL went over the kept-alive connection.
  EXPECT_NE(out.find(" 404 0\n"), std::string::npos) << out;
  EXPECT_EQ(srv.accepted.load(), 1);

  auto [head, hrc] = Sh("curl -s --http1.1 -I '" + srv.Url("/h") + "'");
  EXPECT_EQ(hrc, 0);
  EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
  EXPECT_EQ(head.find("HEAD /h"), std::string::npos) << head;
}

TEST(Server, BodiesAndLimits) {
  ServerOptions opts;
  opts.max_body_bytes = 3 << 20;
  opts.max_header_bytes = 4096;
  Running srv(opts);
  testutil::TempDir dir;
  std::string big = dir.Write("big", std::string(2 << 20, 'x'));    // sent after "100 Continue"
  std::string huge = dir.Write("huge", std::string(4 << 20, 'x'));  // over the limit
  struct Case {
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"--data-binary @" + big, "POST /up len=2097152"},
      {"--data-binary @" + big + " -H 'Transfer-Encoding: chunked'", "POST /up len=2097152"},
      {"--data-binary @" + huge, "413"},
      {"--data-binary @" + huge + " -H 'Transfer-Encoding: chunked'", "413"},
      {"-H 'X-Big: " + std::string(8000, 'h') + "'", "431"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 80));
    auto [out, rc] = Sh("curl -s --http1.1 " + c.args + " '" + srv.Url("/up") + "' -w ' %{http_code}'");
    EXPECT_NE(out.find(c.want), std::string::npos) << out.substr(0, 200);
  }
}

// What the peer sends on `sock` up to the end of the connection, or until it is silent for 10 s.
std::string ReadToEnd(asio::ip::tcp::socket& sock) {
  std::string out;
  std::array<char, 4096> buf;
  boost::system::error_code ec;
  while (!ec) {
    pollfd p{sock.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    out.append(buf.data(), sock.read_some(asio::buffer(buf), ec));
  }
  return out;
}

// What the server answers to `request` sent on a plain socket, up to the end of the connection.
std::string RawExchange(uint16_t port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(request), ec);
  return ReadToEnd(sock);
}

// A field longer than the parser can store is refused like a header over the limit, and the server
// goes on serving.
TEST(Server, OverlongFieldsAreRefusedWith431) {
  Running srv({});
  const std::string big(65534, 'h');
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Trailer: " + big +
          "\r\n\r\n",
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    EXPECT_TRUE(RawExchange(srv.port, request).starts_with("HTTP/1.1 431 ")) << request.size();
  }
  auto ok = RawExchange(srv.port, "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 ")) << ok;
}

uint16_t PortOf(const common::net::ListenerPtr& l) { return l->ListenAddr().ToAddrPort()->Port(); }

// Out of descriptors, accepts fail; once descriptors are free again the connection that waited in
// the backlog is served, and the run of failures was logged once.
TEST(Server, AcceptLoopOutlivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks take a descriptor (a pipe to probe memory), so under them a full
  // descriptor table breaks the checker rather than the code.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes for itself";
#endif
  testkit::LogCapture logs;
  Server server(Echo);
  auto listener = testkit::ListenLoopback();
  common::Spawn(server.Serve(listener));
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());
  {
    testkit::DescriptorFill fill;
    client.connect({asio::ip::make_address("127.0.0.1"), PortOf(listener)});
    ASSERT_TRUE(testkit::Eventually([&] { return logs.Count("accept error") > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few more failed accepts
  }
  asio::write(client,
              asio::buffer(std::string_view("GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  auto out = ReadToEnd(client);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out;
  EXPECT_EQ(logs.Count("accept error"), 1);
  server.Close();
}

// A handler that holds its loop's thread (a long parse, a blocking read) delays only the connections
// of that loop: those accepted on the other loops are answered meanwhile.
TEST(Server, ABlockedLoopDelaysOnlyItsOwnConnections) {
  if (common::LoopCount() < 2) GTEST_SKIP() << "one loop";
  std::atomic<bool> release{false};
  std::atomic<int> blocked_loop{-1};
  Handler handler = [&](Request& req) -> Task<Response> {
    if (req.url == "/block") {
      blocked_loop = common::CurrentLoopIndex();
      for (int i = 0; i < 10000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Response r = co_await Echo(req);
    r.body = std::to_string(common::CurrentLoopIndex());
    co_return r;
  };
  Server server(handler);
  auto listener = testkit::ListenLoopbackPerLoop();
  common::Spawn(server.Serve(listener));
  const uint16_t port = PortOf(listener);
  std::thread blocked(
      [&] { RawExchange(port, "GET /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); });
  ASSERT_TRUE(testkit::Eventually([&] { return blocked_loop.load() >= 0; }));
  // Connections hashed to the blocked loop wait for it; the others are answered while it is held.
  std::atomic<int> answered{0};
  std::vector<std::thread> quick;
  for (int i = 0; i < 32; ++i) {
    quick.emplace_back([&] {
      auto out = RawExchange(port, "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      if (!release.load() && out.starts_with("HTTP/1.1 200 ")) {
        EXPECT_FALSE(out.ends_with("\r\n\r\n" + std::to_string(blocked_loop.load()))) << out;
        answered.fetch_add(1);
      }
    });
  }
  EXPECT_TRUE(testkit::Eventually([&] { return answered.load() > 0; }));
  release = true;
  for (auto& t : quick) t.join();
  blocked.join();
  server.Close();
}

TEST(Server, Http2FromCurl) {
  auto chain = component::tls::testutil::MakeChain();
  component::tls::Config cfg;
  cfg.certificates = {*component::tls::Certificate::FromPEM(chain.leaf.cert_pem + chain.intermediate.cert_pem,
                                                            chain.leaf.key_pem)};
  cfg.next_protos = {"h2", "http/1.1"};
  Running plain({});
  Running tls({}, cfg);
  testutil::TempDir dir;
  std::string ca = dir.Write("ca.pem", chain.root.cert_pem);
  std::string body = dir.Write("body", std::string(100000, 'x'));
  struct Case {
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"--http2-prior-knowledge '" + plain.Url("/p?x=1") + "'",
       "GET /p?x=1 len=0 host=127.0.0.1:" + std::to_string(plain.port) + " remote=127.0.0.1:"},
      {"--http2-prior-knowledge --data-binary @" + body + " '" + plain.Url("/up") + "'",
       "POST /up len=100000"},
      {"--http2 '" + plain.Url("/upgraded") + "'", "GET /upgraded len=0"},  // h2c upgrade
      {"--http2 --cacert " + ca + " 'https://localhost:" + std::to_string(tls.port) + "/alpn'",
       "GET /alpn len=0"},
      {"--http2 --cacert " + ca + " --data-binary @" + body +
           " 'https://localhost:" + std::to_string(tls.port) + "/alpn'",
       "POST /alpn len=100000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto [out, rc] = Sh("curl -s " + c.args + " -w ' %{http_version} %{http_code}'");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    EXPECT_NE(out.find(" 2 200"), std::string::npos) << out;
  }
}

// Bodies that run until the client goes away: how many are running, and how many ended by their
// deadline.
struct Streams {
  std::atomic<int> active{0};
  std::atomic<int> timed_out{0};

  static Task<void> Body(Streams* self, std::chrono::milliseconds patience, size_t size, BodyWriter& w) {
    ++self->active;
    for (int i = 0;; ++i) {
      auto piece = size ? std::string(size, 'x') : fmt::format("piece {}\n", i);
      auto r = co_await w.Write(piece, std::chrono::steady_clock::now() + patience);
      if (!r) {
        if (r.error().Timeout()) ++self->timed_out;
        break;
      }
    }
    --self->active;
  }
  Handler Handle() {
    return [this](Request& req) -> Task<Response> {
      Response r;
      r.status = 200;
      r.header.Set("Content-Type", "text/plain");
      // "/s": short numbered pieces; "/w": 1 KiB pieces; "/short": the same with 200 ms of patience;
      // "/slow": 16 KiB pieces with 6 s.
      const auto& u = req.url;
      auto patience = std::chrono::milliseconds(u == "/short" ? 200 : u == "/slow" ? 6000 : 60000);
      size_t size = u == "/slow" ? 16384 : u == "/s" ? 0 : 1024;
      r.stream = [this, patience, size](BodyWriter& w) { return Body(this, patience, size, w); };
      co_return r;
    };
  }
};

TEST(Server, StreamedBodyEndsWhenTheClientGoes) {
  Streams streams;
  Running srv({}, std::nullopt, streams.Handle());
  // curl reads a few pieces, then head exits and curl with it.
  auto [h1, rc1] = Sh("curl -s -N -i --http1.1 '" + srv.Url("/s") + "' | head -n 8");
  EXPECT_NE(h1.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << h1;
  EXPECT_NE(h1.find("\r\n\r\npiece 0\npiece 1\n"), std::string::npos) << h1;
  EXPECT_TRUE(testkit::Eventually([&] { return streams.active == 0; }));
  auto [h2, rc2] = Sh("curl -s -N --http2-prior-knowledge '" + srv.Url("/s") + "' | head -n 3");
  EXPECT_EQ(h2, "piece 0\npiece 1\npiece 2\n");
  EXPECT_TRUE(testkit::Eventually([&] { return streams.active == 0; }));
}

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(stream >> shift));
  f.append(payload);
  return f;
}

// GET `path` on `stream`, headers and end of stream in one frame.
std::string Get(uint32_t stream, std::string_view path) {
  std::string block = "\x82\x86\x01\x01t";  // :method GET, :scheme http, :authority t
  block.push_back(0x04);                    // :path, literal value
  block.push_back(static_cast<char>(path.size()));
  block.append(path);
  return Frame(0x1, 0x5, stream, block);
}

// An HTTP/2 client that opens streams and never grants the server a byte of window, resets one and
// then drops the connection.
TEST(Server, Http2StreamsAgainstAPeerThatNeverReads) {
  Streams streams;
  Running srv({}, std::nullopt, streams.Handle());
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), srv.port});
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out += Frame(0x4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));  // initial window 0
  constexpr int kStreams = 60;
  for (int i = 0; i < kStreams; ++i) out += Get(2 * i + 1, "/w");
  out += Get(2 * kStreams + 1, "/short");
  asio::write(sock, asio::buffer(out));
  // Each body queues what it may, then waits for window; the short one gives up by its deadline.
  ASSERT_TRUE(testkit::Eventually([&] { return streams.active == kStreams && streams.timed_out == 1; }))
      << streams.active << " " << streams.timed_out;
  // A reset ends its stream only.
  asio::write(sock, asio::buffer(Frame(0x3, 0, 1, std::string("\x00\x00\x00\x08", 4))));
  ASSERT_TRUE(testkit::Eventually([&] { return streams.active == kStreams - 1; })) << streams.active;
  sock.close();
  EXPECT_TRUE(testkit::Eventually([&] { return streams.active == 0; })) << streams.active;
  EXPECT_EQ(streams.timed_out, 1);
  // The server still answers.
  auto [again, rc] = Sh("curl -s -N --http2-prior-knowledge '" + srv.Url("/s") + "' | head -n 1");
  EXPECT_EQ(again, "piece 0\n");
}

// A peer that grants all the window it can and then never reads the socket: once a body has waited
// past its deadline with the socket stalled, the connection is closed rather than held.
TEST(Server, Http2ConnectionOfAPeerThatStopsReadingIsClosed) {
  Streams streams;
  Running srv({}, std::nullopt, streams.Handle());
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), srv.port});
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out += Frame(0x4, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6));
  out += Frame(0x8, 0, 0, std::string("\x7f\xff\x00\x00", 4));  // connection window
  out += Get(1, "/slow");
  asio::write(sock, asio::buffer(out));
  ASSERT_TRUE(testkit::Eventually([&] { return streams.timed_out == 1 && streams.active == 0; }))
      << streams.active << " " << streams.timed_out;
  // What the kernel had taken is still there, then the end.
  std::vector<char> buf(1 << 20);
  boost::system::error_code ec;
  size_t total = 0;
  while (!ec && total < (256u << 20)) total += sock.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// A streamed body that writes nothing learns from the request's context that its client has gone:
// the client's close on HTTP/1.1, the stream's reset on HTTP/2.
TEST(Server, SilentStreamedBodyEndsWithItsClient) {
  std::atomic<int> active{0};
  Handler handler = [&active](Request& req) -> Task<Response> {
    Response r;
    r.status = 200;
    auto ctx = req.context;
    r.stream = [&active, ctx](BodyWriter&) -> Task<void> {
      ++active;
      (void)co_await common::Wait(ctx);
      --active;
    };
    co_return r;
  };
  Running srv({}, std::nullopt, handler);
  asio::io_context io;
  {
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), srv.port});
    asio::write(sock, asio::buffer(std::string_view("GET /s HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_TRUE(testkit::Eventually([&] { return active == 1; }));
  }
  EXPECT_TRUE(testkit::Eventually([&] { return active == 0; })) << active;

  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), srv.port});
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(0x4, 0, 0, "") + Get(1, "/s") + Get(3, "/s");
  asio::write(sock, asio::buffer(out));
  ASSERT_TRUE(testkit::Eventually([&] { return active == 2; })) << active;
  asio::write(sock, asio::buffer(Frame(0x3, 0, 1, std::string("\x00\x00\x00\x08", 4))));
  EXPECT_TRUE(testkit::Eventually([&] { return active == 1; })) << active;
  sock.close();
  EXPECT_TRUE(testkit::Eventually([&] { return active == 0; })) << active;
}

}  // namespace
}  // namespace component::http

namespace component::http {
namespace {

// HTTP/2: a connection without a stream ends after the idle timeout; an open stream holds it.
TEST(Server, Http2IdleConnectionEnds) {
  ServerOptions opts;
  opts.idle_timeout = std::chrono::milliseconds(50);
  opts.stream_request = [](const Request& head) { return head.method == "POST"; };
  Server server(
      [](Request& req) -> Task<Response> {
        Response r;
        r.status = 200;
        if (req.method == "POST") {
          auto body = req.body_reader;
          r.stream = [body](BodyWriter& w) -> Task<void> {
            std::array<uint8_t, 64> buf;
            for (;;) {
              auto n = co_await body->Read(buf);
              if (!n || *n == 0) break;
              const std::string_view piece(reinterpret_cast<const char*>(buf.data()), *n);
              const common::net::Deadline none{};
              auto sent = co_await w.Write(piece, none);
              if (!sent) break;
            }
          };
        }
        co_return r;
      },
      opts);
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    asio::co_spawn(ex, server.ServeConn(b), asio::detached);
    auto cc = co_await ClientConn::New(a);
    EXPECT_TRUE(cc);
    if (!cc) co_return;
    // A streamed POST stays open well past the idle timeout and still echoes.
    Request post;
    post.method = "POST";
    post.url = "http://x.test/";
    const auto bg = common::Context::Background();
    auto s = co_await (*cc)->OpenStream(bg, std::move(post));
    EXPECT_TRUE(s);
    if (!s) co_return;
    co_await testkit::Sleep(std::chrono::milliseconds(200));
    EXPECT_TRUE((*cc)->CanTakeNewRequest());
    const std::string ping = "ping";
    auto w = co_await (*s)->Write(testkit::Bytes(ping));
    EXPECT_TRUE(w);
    std::array<uint8_t, 16> buf;
    auto r = co_await (*s)->Read(buf);
    EXPECT_TRUE(r && *r == 4);
    auto ended = co_await (*s)->CloseWrite();
    EXPECT_TRUE(ended);
    auto end = co_await (*s)->Read(buf);
    EXPECT_TRUE(end && *end == 0);
    // Without a stream the connection goes.
    for (int i = 0; i < 500 && (*cc)->CanTakeNewRequest(); ++i)
      co_await testkit::Sleep(std::chrono::milliseconds(10));
    EXPECT_FALSE((*cc)->CanTakeNewRequest());
    (*cc)->Close(common::errors::ErrClosed);
    server.Close();
  });
}

}  // namespace
}  // namespace component::http
