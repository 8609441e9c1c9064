/*
 * Exercises the tunnel server over connected socket pairs, with client and server sides sharing
 * one io_context. A request is built with its token, written by a spawned client task, and
 * classified by the server; the helper then reads either the client's answer or the bytes replayed
 * by the returned connection. Tests that need a session authorize one first, then reach it from
 * new connections through the token in the query. The last test checks head and target parsing
 * directly, without sockets.
 */
#include "transport/sudoku/tunnel_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/sudoku/tunnel_http.h"

namespace transport::sudoku::tunnel {
namespace {

namespace asio = boost::asio;
using common::net::ConnPtr;

// Shared by the server options and the token helper, so that generated tokens verify.
constexpr char kKey[] = "tunnel key";

// Gives a view, not a copy: the string must outlive any write that uses it. The client coroutines
// below take theirs by value for this reason.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A failed read ends the loop just like a zero-length one, so callers get what arrived before it
// and cannot tell the two apart.
common::net::Task<std::string> ReadToEnd(ConnPtr c) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

struct Exchange {
  HandleResult result;
  std::string answer;  // what the client read (kDone), or what the returned stream replays (kPassOn)
};

// One connection: the client sends `request` and half-closes; the server classifies it.
Exchange Serve(asio::io_context& io, const std::shared_ptr<TunnelServer>& ts, std::string request,
               bool half_close = true) {
  auto [client, server] = testkit::ConnPair(io);
  // The write is spawned rather than awaited here, because the server has to read while the client
  // sends: a 1 MiB body may not fit in the socket buffers. Connection and request are passed as
  // parameters, which live in the coroutine frame; captures would die with the temporary lambda.
  asio::co_spawn(
      io,
      [](ConnPtr c, std::string r, bool hc) -> common::net::Task<void> {
        (void)co_await c->Write(Bytes(r));
        // Ends the server's input while leaving the client able to read its answer. Replays need
        // it too: reading a passed-on connection to its end would otherwise wait for more from a
        // client that is still open.
        if (hc) (void)co_await c->CloseWrite();
      }(client, std::move(request), half_close),
      asio::detached);
  Exchange ex;
  ex.result = testkit::RunTask(io, ts->HandleConn(server));
  // For a tunnel verdict nothing is read and the answer stays empty; the caller gets the stream in
  // the result.
  if (ex.result.verdict == ConnVerdict::kDone) {
    ex.answer = testkit::RunTask(io, ReadToEnd(client));
  } else if (ex.result.verdict == ConnVerdict::kPassOn) {
    ex.answer = testkit::RunTask(io, ReadToEnd(ex.result.conn));
  }
  return ex;
}

std::string Token(std::string_view mode, std::string_view method, std::string_view path) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return httpmask::TunnelAuth::New(kKey)->token(mode, method, path, now);
}

std::string Request(std::string method, std::string target, std::string mode, std::string body = {},
                    bool auth = true) {
  // The token covers the path without its query, so "/stream?token=nope" is signed as "/stream".
  // Without a '?', find returns npos and the whole target is kept.
  std::string path = target.substr(0, target.find('?'));
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: example.com\r\n";
  if (!mode.empty()) r += "X-Sudoku-Tunnel: " + mode + "\r\n";
  if (auth) r += "Authorization: Bearer " + Token(mode.empty() ? "poll" : mode, method, path) + "\r\n";
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// A zero ttl selects the server's default of 120 s. No early handshake is installed, so these
// tests leave that callback empty.
std::shared_ptr<TunnelServer> Server(std::string mode, bool pass_through, std::chrono::milliseconds ttl = {},
                                     size_t max_sessions = 4096) {
  TunnelServerOptions o;
  o.mode = std::move(mode);
  o.auth_key = kKey;
  o.pass_through_on_reject = pass_through;
  o.session_ttl = ttl;
  o.max_sessions = max_sessions;
  return TunnelServer::New(std::move(o));
}

TEST(SudokuTunnelServer, ClassifiesConnections) {
  std::string long_head = "GET / HTTP/1.1\r\n";
  while (long_head.size() < 40000) long_head += "X-Pad: 0123456789abcdef\r\n";
  long_head += "\r\n";
  const std::string plain = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // Correctly signed for its own mode, so against the "stream" server only the mode is at odds.
  const std::string poll_to_stream = Request("GET", "/session", "poll");
  struct Case {
    const char* name;
    std::string request;
    bool pass_through;
    ConnVerdict verdict;
    bool rejected;
    std::string answer;  // exact, or a prefix when it ends with "..."
  };
  const Case cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH_9\r\n", false, ConnVerdict::kPassOn, false, "SSH-2.0-OpenSSH_9\r\n"},
      {"two bytes", "GE", false, ConnVerdict::kPassOn, false, "GE"},
      {"plain request", plain, false, ConnVerdict::kPassOn, false, plain},
      {"head over 32 KiB", long_head, false, ConnVerdict::kPassOn, false, long_head},
      {"wrong mode, pass-through", poll_to_stream, true, ConnVerdict::kPassOn, true, poll_to_stream},
      {"wrong mode", poll_to_stream, false, ConnVerdict::kDone, false, SimpleResponse(404, "not found")},
      {"bad token", Request("GET", "/session", "stream", "", false), false, ConnVerdict::kDone, false,
       SimpleResponse(404, "not found")},
      {"bad token, pass-through", Request("GET", "/session", "stream", "", false), true, ConnVerdict::kPassOn,
       true, "GET /session HTTP/1.1..."},
      {"not a tunnel path", Request("GET", "/other", "stream"), false, ConnVerdict::kDone, false,
       SimpleResponse(404, "not found")},
      {"pull without a session", Request("GET", "/stream?token=nope", "stream"), false, ConnVerdict::kDone,
       false, SimpleResponse(403, "forbidden")},
      {"pull without a session, pass-through", Request("GET", "/stream?token=nope", "stream"), true,
       ConnVerdict::kPassOn, true, "GET /stream?token=nope..."},
      {"bad early data", Request("GET", "/session?ed=***", "stream"), false, ConnVerdict::kDone, false,
       SimpleResponse(400, "bad request")},
      {"authorize", Request("GET", "/session", "stream"), false, ConnVerdict::kTunnel, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context and server for each case keep the session made by one from reaching the
    // next.
    asio::io_context io;
    auto ts = Server("stream", c.pass_through);
    auto ex = Serve(io, ts, c.request);
    EXPECT_EQ(ex.result.verdict, c.verdict);
    if (c.verdict == ConnVerdict::kPassOn) {
      // The verdict alone does not tell ordinary traffic from a refused tunnel request, since both
      // are passed on; the flag on the replaying connection does.
      const auto* replay = dynamic_cast<const ReplayConn*>(ex.result.conn.get());
      ASSERT_NE(replay, nullptr);
      EXPECT_EQ(replay->IsHTTPMaskRejected(), c.rejected);
    }
    // The three dots are cut off before comparing, leaving a prefix match for requests whose token
    // changes with the time.
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(ex.answer.starts_with(c.answer.substr(0, c.answer.size() - 3))) << ex.answer;
    } else if (c.verdict != ConnVerdict::kTunnel) {
      EXPECT_EQ(ex.answer, c.answer);
    }
  }
}

// Authorizes a session and returns its token and the stream the sudoku layer gets.
std::pair<std::string, ConnPtr> Authorize(asio::io_context& io, const std::shared_ptr<TunnelServer>& ts,
                                          std::string mode) {
  auto [client, server] = testkit::ConnPair(io);
  asio::co_spawn(
      io,
      [](ConnPtr c, std::string r) -> common::net::Task<void> { (void)co_await c->Write(Bytes(r)); }(
                                       client, Request("GET", "/session", mode)),
      asio::detached);
  // The client does not half-close here, so the session has to be granted from the head alone.
  auto r = testkit::RunTask(io, ts->HandleConn(server));
  EXPECT_EQ(r.verdict, ConnVerdict::kTunnel);
  const std::string answer = testkit::RunTask(io, ReadToEnd(client));
  const size_t at = answer.find("token=");
  // A non-fatal check, since gtest's ASSERT macros need a function returning void.
  EXPECT_NE(at, std::string::npos) << answer;
  return {answer.substr(at + 6, 22), r.conn};
}

TEST(SudokuTunnelServer, PushLimitsAndPollLines) {
  asio::io_context io;
  // The "auto" server takes both push formats, so one session authorized as "stream" can serve
  // every case below.
  auto ts = Server("auto", false);
  auto [token, session] = Authorize(io, ts, "stream");
  // The session end takes what a push delivers; a reader drains it.
  std::string delivered;
  asio::co_spawn(
      io,
      [](ConnPtr s, std::string* out) -> common::net::Task<void> {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto n = co_await s->Read(buf);
          if (!n) co_return;
          out->append(reinterpret_cast<const char*>(buf.data()), *n);
        }
      }(session, &delivered),
      asio::detached);
  const std::string upload = "/api/v1/upload?token=" + token;
  struct Case {
    std::string mode;
    std::string body;
    std::string answer;
    size_t delivered;
  };
  // Exactly 1 MiB is accepted, while one byte more is refused with nothing delivered. In poll
  // bodies each line is decoded separately: two four-character lines with one pad give 2 + 2
  // bytes, and the blank line is skipped. A bad line yields 400, but the 2 bytes before it have
  // already gone through.
  const Case cases[] = {
      {"stream", std::string(1 << 20, 'x'), SimpleResponse(200, ""), 1 << 20},
      {"stream", std::string((1 << 20) + 1, 'x'), SimpleResponse(413, "too large"), 0},
      {"poll", "aGk=\n\nbG8=\n", SimpleResponse(200, ""), 4},
      {"poll", "aGk=\n!!!\n", SimpleResponse(400, "bad request"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.body.size()));
    // The session and its reader persist across cases, so the count must restart each time.
    delivered.clear();
    auto ex = Serve(io, ts, Request("POST", upload, c.mode, c.body));
    EXPECT_EQ(ex.answer, c.answer);
    EXPECT_EQ(delivered.size(), c.delivered);
  }
  // Pins the wire text, including that an empty body is sent as "OK" with length 2.
  EXPECT_EQ(
      SimpleResponse(200, ""),
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
  // A close request removes the session; later pushes are forbidden.
  EXPECT_EQ(Serve(io, ts, Request("POST", upload + "&close=1", "stream")).answer, SimpleResponse(200, ""));
  EXPECT_EQ(Serve(io, ts, Request("POST", upload, "stream", "x")).answer, SimpleResponse(403, "forbidden"));
}

TEST(SudokuTunnelServer, SessionsExpireAndAreCapped) {
  asio::io_context io;
  // A 50 ms idle time and a cap of two: the checks up to the 503 must run before the first
  // sessions expire, so nothing slow belongs between them.
  auto ts = Server("stream", false, std::chrono::milliseconds(50), 2);
  auto first = Authorize(io, ts, "stream");
  auto second = Authorize(io, ts, "stream");
  EXPECT_EQ(ts->Sessions(), 2u);
  EXPECT_EQ(Serve(io, ts, Request("GET", "/session", "stream")).answer,
            SimpleResponse(503, "too many sessions"));
  // The reaper removes idle sessions and closes their streams.
  testkit::RunTask(io, [](std::shared_ptr<TunnelServer> t) -> common::net::Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (t->Sessions() > 0) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }(ts));
  // The test still holds this stream, so dropping the table entry would not end it; the read fails
  // because the reaper closed it.
  std::vector<uint8_t> buf(16);
  auto r = testkit::RunTask(io, first.second->Read(buf));
  EXPECT_FALSE(r);
  EXPECT_EQ(Serve(io, ts, Request("POST", "/api/v1/upload?token=" + first.first, "stream", "x")).answer,
            SimpleResponse(403, "forbidden"));
}

TEST(SudokuTunnelServer, HeadScanner) {
  struct Case {
    std::string bytes;
    size_t length;
    const char* error;
  };
  // Length 48 stops after the blank line and leaves "rest" out. An unfinished head gives length 0
  // without an error, meaning more bytes are needed, whereas a malformed one gives 0 with an
  // error. The overlong line is refused even though no line end has arrived.
  const Case cases[] = {
      {"GET /a?b=c HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\nnocolon\r\n\r\nrest", 48, nullptr},
      {"GET /a HTTP/1.1\r\n", 0, nullptr},
      {"GET /a\r\n\r\n", 0, "invalid request line"},
      {"GET  /a HTTP/1.1\r\n\r\n", 0, "invalid request line"},
      {"GET /" + std::string(5000, 'a'), 0, "http header line too long"},
  };
  for (const Case& c : cases) {
    auto scan = ScanHead(Bytes(c.bytes));
    EXPECT_EQ(scan.length, c.length) << c.bytes.substr(0, 30);
    if (c.error) {
      ASSERT_TRUE(scan.error);
      EXPECT_EQ(scan.error->Text(), c.error);
    } else {
      EXPECT_FALSE(scan.error);
    }
  }
  auto scan = ScanHead(Bytes(cases[0].bytes));
  EXPECT_EQ(scan.head.Get("X-A"), "1");
  // Escapes are decoded in both path and query, and the first of two equal keys wins: "x%2By"
  // gives "x+y", not "second".
  auto t = ParseTarget("/a%2Fb?token=x%2By&close=1&token=second");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a/b");
  EXPECT_EQ(t->Query("token"), "x+y");
  EXPECT_EQ(t->Query("close"), "1");
  EXPECT_FALSE(ParseTarget("nope"));
}

}  // namespace
}  // namespace transport::sudoku::tunnel
