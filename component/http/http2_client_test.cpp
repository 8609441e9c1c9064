/*
 * Exercises the HTTP/2 client over loopback sockets and an in-process stream pair, partly through
 * the pooling transport and partly through single connections and their streams. The peers are
 * nghttpd, nginx, the project's own server, a listener that stays silent, and an nghttp2 echo
 * server on a thread of its own. Client coroutines are spawned on the fixture's io_context, which
 * advances only while Run pumps it, so the timers, pings and closes under test need a Run call in
 * progress. Coroutines mostly hand back a Result, and the test body asserts on it once Run
 * returns.
 */
#include "component/http/http2_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "component/http/http_testutil.h"
#include "component/http/net_addr.h"
#include "component/http/server.h"
#include "test/kit/tcp_pair.h"

namespace component::http {
namespace {

namespace asio = boost::asio;
using common::Context;
using common::Result;
using common::net::Task;
using component::tls::testutil::MakeChain;

// The io_context is a fixture member, so it outlives the transports, acceptors and sockets that a
// test body declares as locals.
struct Http2Test : ::testing::Test {
  asio::io_context io;
  template <typename F>
  auto Run(F&& make) {
    // The closure behind `make` holds the coroutine's captures, and it is usually a temporary of
    // the caller. Blocking here until the result is ready keeps that closure and whatever it
    // captured by reference alive for the whole coroutine. The restart below is needed because a
    // context that ran out of work stays stopped and would run nothing on a second call.
    auto fut = asio::co_spawn(io, std::forward<F>(make)(), asio::use_future);
    // Connections keep reading in the background, so the loop runs until the result is there.
    io.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    // Also rethrows an exception that escaped the coroutine, which then fails the test.
    return fut.get();
  }
  Result<Response> Get(Http2Transport& t, std::string url, std::string method = "GET",
                       std::string body = "") {
    // Capturing the parameters by reference is fine because Run does not return before the
    // coroutine is done. The request has no deadline, so a test that expects a failure must
    // provoke it by other means.
    return Run([&]() -> Task<Result<Response>> {
      Request req;
      req.method = method;
      req.url = url;
      req.body = body;
      auto background = Context::Background();
      co_return co_await t.RoundTrip(std::move(background), std::move(req));
    });
  }
};

TEST_F(Http2Test, PriorKnowledgeAgainstNghttpd) {
  testutil::Nginx dir;  // only for its world-readable directory and ports
  // 300000 bytes exceed HTTP/2's default flow-control window of 65535, so at default settings the
  // body arrives whole only if the client keeps returning credit as it reads.
  dir.Write("www/a.txt", std::string(300000, 'a'));
  // The helper's own server is not started here, which leaves its port free for nghttpd.
  uint16_t port = dir.port;
  component::tls::testutil::Peer nghttpd(
      {"nghttpd", "--no-tls", "--address=127.0.0.1", "-d", dir.dir.File("www"), std::to_string(port)});
  ASSERT_TRUE(testutil::WaitListening(port, std::chrono::seconds(10))) << nghttpd.Output();
  Http2Transport t;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 2; ++i) {
    auto r = Get(t, base + "/a.txt");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->version, 20);
    EXPECT_EQ(r->body.size(), 300000u);
  }
  // Two requests to the same host and port left one pooled connection, so the second reused what
  // the first had dialed.
  EXPECT_EQ(t.PooledConnections(), 1u);
  auto r = Get(t, base + "/missing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // A request body goes out (nghttpd answers a POST to a file like a GET).
  r = Get(t, base + "/a.txt", "POST", std::string(100000, 'p'));
  ASSERT_TRUE(r) << r.error().Text();
  component::http::CloseTransport(t);
  EXPECT_EQ(t.PooledConnections(), 0u);
}

// A stream that notes when the client closes it.
struct WatchedConn final : common::net::Conn {
  // Forwards each call to the wrapped connection and adds only the flag. The flag is raised before
  // the inner close, so it is set even if that close reports an error.
  explicit WatchedConn(common::net::ConnPtr c) : inner(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return inner->Read(b); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return inner->Write(b); }
  Result<void> Close() override {
    closed = true;
    return inner->Close();
  }
  common::net::Addr LocalAddr() const override { return inner->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return inner->RemoteAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return inner->SetDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override { return inner->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(common::net::Deadline t) override { return inner->SetWriteDeadline(t); }
  common::net::ConnPtr inner;
  std::atomic<bool> closed{false};
};

TEST_F(Http2Test, IdleConnectionIsShutDownAndTheNextRequestDials) {
  testutil::Nginx dir;  // only for its world-readable directory and ports
  dir.Write("www/a.txt", "a");
  uint16_t port = dir.port;
  component::tls::testutil::Peer nghttpd(
      {"nghttpd", "--no-tls", "--address=127.0.0.1", "-d", dir.dir.File("www"), std::to_string(port)});
  ASSERT_TRUE(testutil::WaitListening(port, std::chrono::seconds(10))) << nghttpd.Output();
  ClientOptions o;
  // Declared before the transport, whose dial hook refers to it, so it is destroyed after it. The
  // extra reference held here keeps a connection's flag readable once the transport has let go of
  // the connection.
  std::vector<std::shared_ptr<WatchedConn>> dialed;
  // Stands in for the default dial: it connects for real, then hands the transport the wrapped
  // connection. A failed dial is passed on unrecorded, so the size of `dialed` counts successful
  // dials.
  o.dial = [&](Context ctx, std::string network, std::string address) -> Task<Result<common::net::ConnPtr>> {
    auto c = co_await component::dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
    if (!c) co_return c;
    dialed.push_back(std::make_shared<WatchedConn>(*c));
    co_return common::net::ConnPtr(dialed.back());
  };
  Http2Options h2;
  h2.idle_timeout = std::chrono::milliseconds(50);
  Http2Transport t(o, h2);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a.txt";
  ASSERT_TRUE(Get(t, url));
  ASSERT_EQ(dialed.size(), 1u);
  // The idle connection is shut down and closed; the next request dials.
  Run([&]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls for at most 2000 x 10 ms, about 20 s, though the idle timeout is 50 ms, so a slow
    // machine does not fail the test. Awaiting a timer rather than sleeping keeps the loop
    // turning, which lets the connection's own work run.
    for (int i = 0; i < 2000 && !dialed[0]->closed; ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  });
  EXPECT_TRUE(dialed[0]->closed);
  auto r = Get(t, url);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "a");
  // A second dial shows that the pool did not hand out the connection that had been shut down.
  EXPECT_EQ(dialed.size(), 2u);
}

TEST_F(Http2Test, TlsAgainstNginxAndBodyLimit) {
  auto chain = MakeChain();
  testutil::Nginx nginx;
  // The server sends leaf and intermediate together because the client is given only the root and
  // needs the intermediate to build the path between them.
  nginx.Write("leaf.pem", chain.leaf.cert_pem + chain.intermediate.cert_pem);
  nginx.Write("leaf.key", chain.leaf.key_pem);
  nginx.Write("www/big", std::string(200000, 'b'));
  ASSERT_TRUE(nginx.Start(R"(
server { listen 127.0.0.1:PORT; }
server {
  listen 127.0.0.1:TLSPORT ssl http2;
  ssl_certificate DIR/leaf.pem;
  ssl_certificate_key DIR/leaf.key;
  root DIR/www;
  location = /proto { return 200 "$server_protocol"; }
})")) << nginx.peer->Output();
  ClientOptions opts;
  opts.tls.root_cas = std::make_shared<component::tls::CertPool>();
  opts.tls.root_cas->AppendCertsFromPEM(chain.root.cert_pem);
  Http2Transport t(opts);
  std::string base = "https://127.0.0.1:" + std::to_string(nginx.tls_port);
  auto r = Get(t, base + "/proto");
  ASSERT_TRUE(r) << r.error().Text();
  // nginx fills the body from the protocol it actually spoke, so this shows that ALPN settled on
  // h2 instead of falling back to HTTP/1.1.
  EXPECT_EQ(r->body, "HTTP/2.0");
  r = Get(t, base + "/big");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body.size(), 200000u);

  Http2Options small;
  // The 200000-byte file is far above this limit. The request must fail as a whole rather than
  // return the first 1000 bytes. The limit is fixed when a transport is built, hence a second one.
  small.max_body_bytes = 1000;
  Http2Transport limited(opts, small);
  r = Get(limited, base + "/big");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "http: response body too large");
}

TEST_F(Http2Test, CloseTransportCutsOffAStalledServer) {
  // A server that accepts and never answers, with a request waiting on it.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Has to stay in scope for the whole test: destroying it would close the accepted socket, and
  // the request would end for that reason instead of through CloseTransport.
  asio::ip::tcp::socket held(io);
  acceptor.async_accept(held, [](boost::system::error_code) {});
  Http2Transport t;
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  std::chrono::steady_clock::time_point closed_at;
  auto r = Run([&]() -> Task<Result<Response>> {
    // The delay gives RoundTrip time to connect and start waiting before the close comes.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    auto closer = [&]() -> Task<void> {
      co_await timer.async_wait(asio::use_awaitable);
      // Taken right before the close, so the time computed after Run covers just how long the
      // blocked request needs to fail, without the 200 ms delay.
      closed_at = std::chrono::steady_clock::now();
      component::http::CloseTransport(t);
    };
    // Runs beside the request on the same executor. Awaiting the closer instead would finish the
    // close before the request had even started.
    common::SpawnOn(co_await asio::this_coro::executor, closer());
    Request req;
    req.url = url;
    auto background = Context::Background();
    co_return co_await t.RoundTrip(std::move(background), std::move(req));
  });
  auto waited = std::chrono::steady_clock::now() - closed_at;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClientConnForceClosed)) << r.error().Text();
  EXPECT_LT(waited, std::chrono::seconds(1));
  EXPECT_EQ(t.PooledConnections(), 0u);
}

}  // namespace
}  // namespace component::http

namespace component::http {
namespace {

// A closed connection lets go of its stream at once, though its next ping was an hour away.
TEST_F(Http2Test, ClosedConnectionReleasesItsStream) {
  Server server([](Request&) -> Task<Response> {
    Response r;
    r.status = 200;
    co_return r;
  });
  std::weak_ptr<common::net::Conn> weak;
  Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = testkit::ConnPair(ex);
    common::net::ConnPtr client = std::move(pair.first);
    asio::co_spawn(ex, server.ServeConn(pair.second), asio::detached);
    // Taken before the pointer is moved into the ClientConn. From then on the test has no strong
    // reference to the client end, so the weak one expires when the client side releases it.
    weak = client;
    Http2Options opts;
    // Far longer than the test runs: if closing left the ping timer pending with a reference to
    // the stream, the stream would not be released in time.
    opts.read_idle_timeout = std::chrono::hours(1);
    auto cc = co_await ClientConn::New(std::move(client), opts);
    // A gtest ASSERT expands to a plain return, which a coroutine does not allow, so the check is
    // an EXPECT followed by co_return.
    EXPECT_TRUE(cc);
    if (!cc) co_return;
    (*cc)->Close(common::errors::ErrClosed);
    // Overwrites the result with an error, which drops the test's handle on the ClientConn.
    cc = common::Fail(common::errors::ErrClosed);
    // Each post is one trip through the executor, giving cancelled operations a chance to finish
    // and drop their references. No time is waited for, so a release that depended on the
    // hour-long timer would not be seen.
    for (int i = 0; i < 100 && !weak.expired(); ++i) co_await asio::post(ex, asio::use_awaitable);
  });
  EXPECT_TRUE(weak.expired());
  server.Close();
}

TEST_F(Http2Test, UnansweredPingClosesTheConnection) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io);
  acceptor.async_accept(held, [](boost::system::error_code) {});
  Http2Options opts;
  // With a silent peer the ping is due after 50 ms without a frame and the connection is given up
  // 100 ms later, so the request fails after roughly 150 ms. Nothing else would end it, as its
  // context has no deadline.
  opts.read_idle_timeout = std::chrono::milliseconds(50);
  opts.ping_timeout = std::chrono::milliseconds(100);
  Http2Transport t({}, opts);
  auto r = Get(t, "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "http2: client connection lost");
}

}  // namespace
}  // namespace component::http

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace component::http {
namespace {

// An HTTP/2 echo peer on loopback, on a thread of its own: every request is answered 200 at once
// and its body streamed back as it arrives. It acknowledges request DATA only as it sends it back
// (or drops it with its stream), so a client that stops reading stops its writer too.
class EchoPeer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
  // Listening starts before the thread does, so a client may connect before Serve reaches accept.
  // The thread is started last, when all members are constructed and the port is set.
  EchoPeer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listener wakes the thread whether it waits in accept or in poll. The
  // descriptor is closed only after the join, so the thread cannot use a number that has since
  // been reused.
  ~EchoPeer() {
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  uint16_t port = 0;
  // Atomic because the peer's thread sets it while the test's thread reads it.
  std::atomic<bool> goaway_seen{false};

 private:
  // Holds the bytes received but not yet echoed, and whether the client has ended its body. The
  // end goes out only when both hold: the buffer is empty and `ended` is set.
  struct S {
    std::string buf;
    bool ended = false;
  };
  int lfd_;
  std::thread thread_;
  // Keyed by stream id and touched only from nghttp2 callbacks, which all run on the peer's
  // thread, so it needs no lock.
  std::map<int32_t, S> streams_;

  static EchoPeer* Of(void* p) { return static_cast<EchoPeer*>(p); }

  // nghttp2 calls this whenever it can send body data. With nothing buffered on an open stream it
  // defers, and the stream stays parked until nghttp2_session_resume_data. Otherwise it sends what
  // fits: 20000 buffered bytes with a length of 16384 go out as 16384 and then 3616, the latter
  // carrying EOF if the client has finished. Consuming exactly the bytes taken is what returns
  // their credit to the client.
  static ssize_t ReadBody(nghttp2_session* sess, int32_t id, uint8_t* out, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* ud) {
    auto& s = Of(ud)->streams_[id];
    if (s.buf.empty()) {
      if (!s.ended) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = std::min(length, s.buf.size());
    std::memcpy(out, s.buf.data(), n);
    s.buf.erase(0, n);
    nghttp2_session_consume(sess, id, n);
    if (s.buf.empty() && s.ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Serves a single connection: it sends whatever nghttp2 has queued, waits for input, feeds that
  // to the session and starts over. A further client arriving on the listener would also trip the
  // poll check and end the loop, so a test should open one connection per peer.
  void Serve() {
    int fd = ::accept(lfd_, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session* sess, const nghttp2_frame* f, void* ud) -> int {
          auto* self = Of(ud);
          if (f->hd.type == NGHTTP2_GOAWAY) self->goaway_seen = true;
          if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self->streams_[f->hd.stream_id];
            nghttp2_nv nv{(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE};
            nghttp2_data_provider prd{};
            prd.read_callback = ReadBody;
            // Submitted on the request headers, before any body has come in, so a client can read
            // the 200 while it is still writing. The first call of ReadBody will normally find an
            // empty buffer and defer.
            nghttp2_submit_response(sess, f->hd.stream_id, &nv, 1, &prd);
          }
          // END_STREAM sits on HEADERS when the request has no body, otherwise usually on the last
          // DATA frame, whose bytes the chunk callback has already stored. The resume wakes a
          // deferred ReadBody, which would otherwise never report the end.
          if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
              (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            self->streams_[f->hd.stream_id].ended = true;
            nghttp2_session_resume_data(sess, f->hd.stream_id);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session* sess, uint8_t, int32_t id, const uint8_t* d, size_t n, void* ud) -> int {
          Of(ud)->streams_[id].buf.append(reinterpret_cast<const char*>(d), n);
          nghttp2_session_resume_data(sess, id);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session* sess, int32_t id, uint32_t, void* ud) -> int {
          // Bytes still waiting to be echoed were never acknowledged: a reset stream gives their
          // connection credit back, or each one shrinks the connection window for good.
          auto& streams = Of(ud)->streams_;
          if (auto it = streams.find(id); it != streams.end()) {
            nghttp2_session_consume_connection(sess, it->second.buf.size());
            streams.erase(it);
          }
          return 0;
        });
    nghttp2_option* o;
    nghttp2_option_new(&o);
    // By default nghttp2 returns credit as soon as data arrives. With that off, the window opens
    // only through the explicit consume calls, so unechoed bytes hold the client back.
    nghttp2_option_set_no_auto_window_update(o, 1);
    nghttp2_session* sess;
    nghttp2_session_server_new2(&sess, cbs, this, o);
    nghttp2_option_del(o);
    nghttp2_session_callbacks_del(cbs);
    // A server has to open with a SETTINGS frame. An empty one keeps the protocol defaults, so a
    // client may have 65535 unacknowledged bytes in flight per stream.
    nghttp2_submit_settings(sess, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      const uint8_t* data;
      ssize_t n;
      bool failed = false;
      while ((n = nghttp2_session_mem_send(sess, &data)) > 0) {
        // send may take only part of the block, and the block is valid only until the next
        // nghttp2_session_mem_send, so it is written out completely first.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(fd, data + off, n - off, MSG_NOSIGNAL);
          if (w <= 0) {
            failed = true;
            break;
          }
          off += w;
        }
        if (failed) break;
      }
      if (failed || n < 0) break;
      pollfd p[2] = {{fd, POLLIN, 0}, {lfd_, POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) break;  // the listener was shut down
      ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0 || nghttp2_session_mem_recv(sess, buf.data(), r) < 0) break;
    }
    nghttp2_session_del(sess);
    ::close(fd);
  }
};

// Resident size of the whole process, from the second field of statm, which counts pages. It
// includes the echo peer's memory, since that runs in the same process. Yields 0 if the file
// cannot be read.
size_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A view, not a copy: the string must live until the Write that uses it has completed.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// `peer` must stay declared before `url`, whose initializer reads the port. Each test gets a fresh
// peer, as a peer serves one connection.
struct Http2StreamTest : Http2Test {
  EchoPeer peer;
  std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/echo";

  Task<Result<std::shared_ptr<ClientConn>>> Connect() {
    // Borrows the default dial function from a temporary Client. `auto` copies it, so it stays
    // usable after that Client is gone. Connecting by hand gives the test a ClientConn of its own,
    // without a pool around it.
    auto dial = Client(ClientOptions{}).Options().dial;
    auto background = Context::Background();
    std::string address = "127.0.0.1:" + std::to_string(peer.port);
    auto c = co_await dial(std::move(background), "tcp", std::move(address));
    if (!c) co_return common::Fail(c.error());
    co_return co_await ClientConn::New(*c);
  }
  Task<Result<std::shared_ptr<Http2Stream>>> Open(ClientConn& cc, Context ctx = Context::Background()) {
    Request req;
    req.method = "POST";
    req.url = url;
    co_return co_await cc.OpenStream(std::move(ctx), std::move(req));
  }
  // Reads exactly n bytes.
  static Task<Result<std::string>> ReadN(Http2Stream& s, size_t n) {
    std::string got(n, '\0');
    // One Read may return less than asked for, so it is repeated on the remaining part. A 0 before
    // n bytes means the peer ended the body early and is reported as an error.
    for (size_t off = 0; off < n;) {
      const std::span<uint8_t> rest(reinterpret_cast<uint8_t*>(got.data()) + off, n - off);
      auto r = co_await s.Read(rest);
      if (!r) co_return common::Fail(r.error());
      if (*r == 0) co_return common::Fail(common::Error("early end"));
      off += *r;
    }
    co_return got;
  }
};

TEST_F(Http2StreamTest, EchoesWhileTheStreamIsOpen) {
  auto r = Run([&]() -> Task<Result<std::string>> {
    auto cc = co_await Connect();
    if (!cc) co_return common::Fail(cc.error());
    auto s = co_await Open(**cc);
    if (!s) co_return common::Fail(s.error());
    // Awaited before any body byte is written, so it also checks that the head arrives while the
    // request is still open.
    auto head = co_await (*s)->ResponseHead();
    if (!head) co_return common::Fail(head.error());
    if (head->status != 200) co_return common::Fail(common::Error("status"));
    std::string log;
    // Each write comes back before the next one is made: the exchange is full duplex.
    for (const std::string& msg :
         std::vector<std::string>{"ping", "second message", std::string(70000, 'x')}) {
      auto w = co_await (*s)->Write(Bytes(msg));
      if (!w) co_return common::Fail(w.error());
      auto got = co_await ReadN(**s, msg.size());
      if (!got) co_return common::Fail(got.error());
      if (*got != msg) co_return common::Fail(common::Error("mismatch"));
      log += std::to_string(got->size()) + ",";
    }
    if (auto e = co_await (*s)->CloseWrite(); !e) co_return common::Fail(e.error());
    uint8_t b[8];
    auto end = co_await (*s)->Read(b);
    if (!end) co_return common::Fail(end.error());
    log += "end=" + std::to_string(*end);
    // After the end, writes fail.
    auto late = co_await (*s)->Write(Bytes("late"));
    log += late ? ",late ok" : ",late failed";
    co_return log;
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "4,14,70000,end=0,late failed");
}

TEST_F(Http2StreamTest, LargeBodyPassesWholeWithBoundedMemory) {
  constexpr size_t kTotal = 16 << 20;
  // The i / 4096 term breaks the 26-byte cycle. Position 0 gives 'a', 1 gives 'h', and 4096 gives
  // (28672 + 1) % 26 = 21, 'v', so a lost or doubled 4096-byte block shows as a mismatch.
  auto pattern = [](size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); };
  size_t base = RssBytes(), peak = base;
  auto r = Run([&]() -> Task<Result<size_t>> {
    auto cc = co_await Connect();
    if (!cc) co_return common::Fail(cc.error());
    auto s = co_await Open(**cc);
    if (!s) co_return common::Fail(s.error());
    std::shared_ptr<Http2Stream> st = *s;
    auto writer = [st, pattern]() -> Task<void> {
      std::string chunk(100000, '\0');
      for (size_t off = 0; off < kTotal;) {
        // 16777216 bytes make 167 full chunks and a last one of 77216.
        size_t n = std::min(chunk.size(), kTotal - off);
        for (size_t i = 0; i < n; ++i) chunk[i] = pattern(off + i);
        // A named copy, so the viewed bytes stay in place while Write is suspended.
        const std::string piece = chunk.substr(0, n);
        auto w = co_await st->Write(Bytes(piece));
        if (!w) co_return;
        off += n;
      }
      co_await st->CloseWrite();
    };
    // Writer and reader must overlap. The peer returns credit only for what it echoes, and the
    // echo stops when nobody reads, so writing the whole body first would stall.
    common::SpawnOn(co_await asio::this_coro::executor, writer());
    std::vector<uint8_t> buf(50000);
    size_t total = 0;
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) co_return common::Fail(n.error());
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i) {
        if (static_cast<char>(buf[i]) != pattern(total + i)) co_return common::Fail(common::Error("corrupt"));
      }
      total += *n;
      peak = std::max(peak, RssBytes());
    }
    co_return total;
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, kTotal);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Bounded by the windows and the write buffer, far below the body. (A sanitizer's quarantine keeps
  // freed memory resident, so the figure means nothing there.)
  EXPECT_LT(peak - base, size_t{8} << 20) << "grew by " << (peak - base);
#endif
}

TEST_F(Http2StreamTest, ShutdownLetsTheStreamInFlightFinish) {
  auto r = Run([&]() -> Task<Result<std::string>> {
    auto cc = co_await Connect();
    if (!cc) co_return common::Fail(cc.error());
    auto s = co_await Open(**cc);
    if (!s) co_return common::Fail(s.error());
    auto w = co_await (*s)->Write(Bytes("before"));
    if (!w) co_return common::Fail(w.error());
    (*cc)->Shutdown();
    // Checked with no await after Shutdown, so the connection must stop taking requests at once,
    // not when the GOAWAY has been sent.
    std::string log = (*cc)->CanTakeNewRequest() ? "usable" : "draining";
    // A new request on the draining connection is refused.
    Request req;
    req.url = url;
    auto background = Context::Background();
    auto refused = co_await (*cc)->RoundTrip(std::move(background), std::move(req));
    log += refused ? ",new ok" : (refused.error().Is(ErrClientConnClosed) ? ",new closed" : ",new other");
    // The stream in flight goes on both ways and ends normally.
    w = co_await (*s)->Write(Bytes("+after"));
    if (!w) co_return common::Fail(w.error());
    if (auto e = co_await (*s)->CloseWrite(); !e) co_return common::Fail(e.error());
    // 12 is "before" plus "+after", six bytes each: the first was written ahead of the shutdown
    // and the second after it.
    auto got = co_await ReadN(**s, 12);
    if (!got) co_return common::Fail(got.error());
    uint8_t b[4];
    auto end = co_await (*s)->Read(b);
    if (!end) co_return common::Fail(end.error());
    log += "," + *got + ",end=" + std::to_string(*end);
    co_return log;
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "draining,new closed,before+after,end=0");
  EXPECT_TRUE(peer.goaway_seen);
}

TEST_F(Http2StreamTest, AbandonedStreamsGiveTheirWindowBack) {
  // Each stream leaves about 4 MiB of echo unread; five of them outgrow the 16 MiB connection
  // window, so the exchanges stall unless a closed stream returns what it never read. The bound is
  // generous, so that a stall fails instead of hanging.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto r = Run([&]() -> Task<Result<std::string>> {
    auto cc = co_await Connect();
    if (!cc) co_return common::Fail(cc.error());
    std::string body(4 << 20, 'z');
    for (int i = 0; i < 5; ++i) {
      auto s = co_await Open(**cc, ctx);
      if (!s) co_return common::Fail(s.error());
      auto w = co_await (*s)->Write(Bytes(body));
      if (!w) co_return common::Fail(w.error());
      if (auto e = co_await (*s)->CloseWrite(); !e) co_return common::Fail(e.error());
      // A single byte proves that the echo has begun, leaving 4194303 of 4194304 bytes unread when
      // the stream is closed.
      auto one = co_await ReadN(**s, 1);
      if (!one) co_return common::Fail(one.error());
      (*s)->Close();
    }
    // Five abandoned streams add up to 20 MiB against the 16 MiB window, so this last full echo
    // can complete only if their credit came back.
    auto s = co_await Open(**cc, ctx);
    if (!s) co_return common::Fail(s.error());
    std::string msg(1 << 20, 'q');
    auto w = co_await (*s)->Write(Bytes(msg));
    if (!w) co_return common::Fail(w.error());
    auto got = co_await ReadN(**s, msg.size());
    if (!got) co_return common::Fail(got.error());
    co_return *got == msg ? std::string("echoed") : std::string("mismatch");
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "echoed");
}

}  // namespace
}  // namespace component::http
