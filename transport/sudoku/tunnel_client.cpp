/*
 * Carries a two-way byte stream over HTTP requests, or over one WebSocket upgrade in ws mode. For
 * stream and poll modes a GET to /session yields a token, then a pull task repeats GET /stream
 * while a push task posts batches to /api/v1/upload. Both tasks meet the caller's SplitConn in a
 * shared State, whose two bounded channels carry the data and whose closed flag stops the tasks.
 * Requests pass through Send, which takes a pooled HTTP/2 or HTTP/1.1 connection or dials a new
 * one. The session must be authorized before the tasks start, since their requests carry its
 * token.
 */
#include "transport/sudoku/tunnel_client.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "common/convert/base64.h"
#include "common/net/conn_wrappers.h"
#include "common/netip.h"
#include "component/ca/config.h"
#include "component/http/http2_client.h"
#include "component/tls/tls_conn.h"
#include "lib/crypto/system_random.h"
#include "transport/sudoku/early.h"
#include "transport/sudoku/httpmask.h"
#include "transport/sudoku/tunnel_http.h"
#include "transport/sudoku/tunnel_server.h"
#include "transport/vmess/websocket.h"
#include "transport/vmess/websocket_codec.h"

namespace transport::sudoku::tunnel {

namespace asio = boost::asio;
using common::Context;
using common::net::ConnPtr;
using common::net::Task;
namespace b64 = common::convert;

namespace {

using Clock = std::chrono::steady_clock;

// Returns a view into the argument, so the text behind it must outlive the result. The casts to
// unsigned char are needed because std::isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

common::Error Wrapf(std::string_view what, const common::Error& cause) {
  return common::Error::Wrap(fmt::format("{}: {}", what, cause.Text()), cause);
}

// Wall-clock time, because the value goes into the signed tokens sent to the server; timers and
// batch deadlines use the steady Clock instead.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Marker types attached to an Error with AddDetail and found again with As, so that the retry
// loops can tell a failed dial or a bad status from other failures without parsing text.
struct DialFailure {};
struct StatusFailure {
  int code = 0;
};

bool IsDialError(const common::Error& e) { return e.As<DialFailure>() != nullptr; }

// Decides whether a failed request may be sent again. The order matters: cancellation and an
// expired context are refused first, so that the timeout test further down cannot turn them into a
// retry.
bool IsRetryable(const common::Error& e) {
  namespace er = common::errors;
  if (e.Is(er::ErrCanceled) || e.Is(er::ErrDeadlineExceeded)) return false;
  if (e.Is(er::ErrEOF) || e.Is(er::ErrUnexpectedEOF) || e.Is(er::ErrClosedPipe) || e.Is(er::ErrClosed))
    return true;
  if (e.Timeout()) return true;
  // Last resort for errors that carry no known kind: the text is compared in lower case, so "read:
  // Connection reset by peer" matches "connection reset" and is retried.
  const std::string t = Lower(e.Text());
  for (const char* s : {"server closed idle connection", "connection reset", "broken pipe",
                        "use of closed network connection", "closed pipe"}) {
    if (t.find(s) != std::string::npos) return true;
  }
  return false;
}

// Keeps the numeric code beside the text. A 503 reads "bad status: 503 Service Unavailable", and
// Flush gets 503 back through As<StatusFailure>() to decide on a retry.
common::Error StatusError(int code, std::string_view status) {
  const std::string text = status.empty() ? "bad status" : fmt::format("bad status: {}", status);
  return common::Error::AddDetail(common::Error(text), StatusFailure{code});
}

bool RetryableStatus(int code) { return code == 408 || code == 429 || code >= 500; }

// The wait's error goes into a local code through redirect_error, so an aborted timer makes the
// sleep return early instead of throwing. Callers therefore check for a close or an ended context
// themselves.
Task<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// The HTTP/2 connections that the requests of one client share, over TLS when the server picks h2.
struct Http2Pool {
  // Guards conns, since tunnels that share the pool may run on different threads.
  std::mutex mu;
  std::vector<std::shared_ptr<component::http::ClientConn>> conns;

  // A connection that takes new requests. Dropping one closes it, so only those that are done (no
  // new requests, none in flight) leave the pool.
  std::shared_ptr<component::http::ClientConn> Pick() {
    std::lock_guard l(mu);
    std::erase_if(conns, [](const auto& c) { return !c->CanTakeNewRequest() && c->ActiveStreams() == 0; });
    for (const auto& c : conns) {
      if (c->CanTakeNewRequest()) return c;
    }
    return nullptr;
  }
  void Add(std::shared_ptr<component::http::ClientConn> c) {
    std::lock_guard l(mu);
    conns.push_back(std::move(c));
  }
  // Idle connections take no new requests and close (GOAWAY first); the next Pick forgets them.
  void CloseIdle() {
    std::lock_guard l(mu);
    for (const auto& c : conns) {
      if (c->ActiveStreams() == 0) c->Shutdown();
    }
  }
};

// Idle HTTP/1.1 connections (plain or TLS) kept for the next request of a client. A connection is
// taken again only on the loop that put it back, and closes after 30 seconds unused.
struct Http1Pool {
  struct Idle {
    // Identifies the entry to its expiry timer. Positions in the vector shift as entries are
    // taken, so an index would not do.
    uint64_t id = 0;
    ConnPtr conn;
    asio::any_io_executor ex;
    std::shared_ptr<asio::steady_timer> timer;
  };

  explicit Http1Pool(size_t capacity) : cap(capacity) {}
  // The last holder may drop the pool on any thread.
  ~Http1Pool() { Discard(std::move(idle)); }

  // Searches from the back, so the most recently returned connection is used first and older ones
  // are left to expire. Entries of another executor are skipped; null means the caller has to
  // dial.
  ConnPtr Take(const asio::any_io_executor& ex) {
    std::lock_guard l(mu);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->ex != ex) continue;
      ConnPtr c = std::move(it->conn);
      it->timer->cancel();
      // Turns the reverse iterator into a forward one for the same element: with entries A, B, C
      // and `it` at B, std::next(it) is at A and its base() is B. The connection has been moved
      // out before, so erasing the entry does not release it.
      idle.erase(std::next(it).base());
      return c;
    }
    return nullptr;
  }

  // Static, with the shared pointer passed in, because the timer needs a weak reference to the
  // pool. A pool at capacity closes the connection instead of evicting an older one: with a
  // capacity of 32, the 33rd idle connection is closed.
  static void Put(const std::shared_ptr<Http1Pool>& self, ConnPtr conn, asio::any_io_executor ex) {
    std::lock_guard l(self->mu);
    if (self->idle.size() >= self->cap) {
      (void)conn->Close();
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(ex, kIdleTimeout);
    const uint64_t id = ++self->next_id;
    // The weak pointer keeps a pending timer from prolonging the pool's life, and a cancelled
    // timer arrives with an error and does nothing.
    timer->async_wait([weak = std::weak_ptr<Http1Pool>(self), id](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto p = weak.lock()) p->Expire(id);
    });
    self->idle.push_back(Idle{id, std::move(conn), std::move(ex), std::move(timer)});
  }

  // The entries are swapped out under the lock and closed after it is released, so no connection's
  // Close runs while mu is held.
  void CloseIdle() {
    std::vector<Idle> gone;
    {
      std::lock_guard l(mu);
      gone.swap(idle);
    }
    Discard(std::move(gone));
  }

  // Closes the connections; each timer belongs to its connection's loop, so it is cancelled (and
  // released) there, whatever thread lets the connections go.
  static void Discard(std::vector<Idle> gone) {
    for (auto& i : gone) {
      (void)i.conn->Close();
      asio::post(i.ex, [t = std::move(i.timer)] { t->cancel(); });
    }
  }

  static constexpr auto kIdleTimeout = std::chrono::seconds(30);

  // Runs when an entry's 30 seconds are over. The timer may already have fired when Take removed
  // the entry; the id is then not found and the connection, now in use, is left alone.
  void Expire(uint64_t id) {
    ConnPtr c;
    {
      std::lock_guard l(mu);
      auto it = std::find_if(idle.begin(), idle.end(), [id](const Idle& i) { return i.id == id; });
      if (it == idle.end()) return;
      c = std::move(it->conn);
      idle.erase(it);
    }
    (void)c->Close();
  }

  std::mutex mu;
  std::vector<Idle> idle;
  size_t cap;
  uint64_t next_id = 0;
};

namespace {

constexpr size_t kDefaultPoolSize = 32;
constexpr auto kResponseHeaderTimeout = std::chrono::seconds(20);

// One tunnel's requests: where they go and how they are signed.
struct Link {
  DialTarget target;
  DialFunc dial;
  std::string path_root;
  std::optional<httpmask::TunnelAuth> auth;
  std::shared_ptr<Http2Pool> h2;  // https: the HTTP/2 connections shared with other tunnels
  std::shared_ptr<Http1Pool> h1;  // idle HTTP/1.1 connections shared with other tunnels
  Clock::duration header_timeout = kResponseHeaderTimeout;
};

// A response whose head has arrived and whose body is still to be read. The holder finishes with
// Drain or Release, or closes conn itself; for HTTP/2, pool stays null and conn stands for one
// stream, so closing it leaves the shared connection open.
struct HttpResponse {
  int status = 0;
  std::string status_line;
  Head head;
  std::shared_ptr<BodyReader> body;
  ConnPtr conn;
  // While held, the end of the request's context closes the connection, which also interrupts a
  // body read that is waiting.
  std::shared_ptr<common::CancelRegistration> cancel;
  // HTTP/1.1: where the connection may go back once the body is read, and whether both sides keep it.
  std::shared_ptr<Http1Pool> pool;
  asio::any_io_executor ex;
  bool keep_alive = false;
};

// Done with a response: its connection goes back to the pool when the body was read to its end and
// neither side asked to close; otherwise it closes.
void Release(HttpResponse& r) {
  r.cancel.reset();
  if (r.pool && r.keep_alive && r.body && r.body->Complete()) {
    (void)r.conn->SetDeadline(common::net::Deadline{});
    Http1Pool::Put(r.pool, std::move(r.conn), r.ex);
    r.pool.reset();
    return;
  }
  if (r.conn) (void)r.conn->Close();
}

// Whether an HTTP/1.x response leaves its connection open for another request.
bool KeepsAlive(const Head& head) {
  const std::string c = Lower(head.Get("connection"));
  if (c.find("close") != std::string::npos) return false;
  if (head.method == "HTTP/1.1") return true;
  return head.method == "HTTP/1.0" && c.find("keep-alive") != std::string::npos;
}

common::Error HeaderTimeoutError() {
  return common::Error::Wrap("timeout awaiting response headers", common::errors::ErrTimeout);
}

// The response body of one HTTP/2 request as a stream; closing it resets the request.
class Http2BodyConn final : public common::net::Conn {
 public:
  explicit Http2BodyConn(std::shared_ptr<component::http::Http2Stream> s) : s_(std::move(s)) {}
  ~Http2BodyConn() override { s_->Close(); }
  Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    // The local copy keeps the stream alive while the read is suspended, even if this object is
    // destroyed meanwhile.
    auto s = s_;
    auto n = co_await s->Read(buf);
    // The stream reports its end as zero bytes, whereas Conn readers expect ErrEOF. An empty
    // buffer also gives zero and must not be mistaken for the end.
    if (n && *n == 0 && !buf.empty()) co_return std::unexpected(common::errors::ErrEOF);
    co_return n;
  }
  Task<common::Result<size_t>> Write(std::span<const uint8_t>) override {
    co_return std::unexpected(common::errors::ErrClosedPipe);
  }
  common::Result<void> Close() override {
    s_->Close();
    return {};
  }
  common::net::Addr LocalAddr() const override { return common::net::Addr::Tcp({}); }
  common::net::Addr RemoteAddr() const override { return common::net::Addr::Tcp({}); }
  common::Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

 private:
  std::shared_ptr<component::http::Http2Stream> s_;
};

// A TLS client stream to the server: the process's roots and corrected clock, h2 offered when the
// requests may share HTTP/2 connections.
Task<common::Result<std::shared_ptr<component::tls::TlsConn>>> DialTls(const Link& link, const Context& ctx) {
  auto dialed = co_await link.dial(ctx, "tcp", link.target.dial_address);
  // Marks the failure as one of dialing, which the callers retry. Errors from the TLS set-up and
  // handshake below do not get this mark, so they are retried only if IsRetryable accepts them.
  if (!dialed) co_return std::unexpected(common::Error::AddDetail(dialed.error(), DialFailure{}));
  ConnPtr conn = *dialed;
  auto base = std::make_shared<component::tls::Config>();
  base->server_name = link.target.server_name;
  base->min_version = 0x0303;
  base->handshake_timeout = std::chrono::seconds(10);
  // Without an HTTP/2 pool h2 is not offered, so the server cannot choose a protocol that the
  // caller has no place to share.
  if (link.h2) base->next_protos = {"h2", "http/1.1"};
  component::ca::Option opt;
  opt.TLSConfig = std::move(base);
  auto cfg = component::ca::GetTLSConfig(opt);
  if (!cfg) {
    (void)conn->Close();
    co_return std::unexpected(cfg.error());
  }
  auto tls = component::tls::TlsConn::Client(conn, **cfg);
  if (!tls) {
    (void)conn->Close();
    co_return std::unexpected(tls.error());
  }
  auto hs = co_await (*tls)->Handshake(ctx);
  if (!hs) {
    (void)(*tls)->Close();
    co_return std::unexpected(hs.error());
  }
  co_return *tls;
}

// One request as an HTTP/2 stream of `cc`; the context's end resets it.
Task<common::Result<HttpResponse>> SendHttp2(std::shared_ptr<component::http::ClientConn> cc, Context ctx,
                                             std::string method, std::string url,
                                             component::http::Header header, std::string body,
                                             Clock::duration header_timeout) {
  component::http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header = std::move(header);
  req.version = 20;
  auto opened = co_await cc->OpenStream(ctx, std::move(req));
  if (!opened) co_return std::unexpected(opened.error());
  auto stream = *opened;
  // Wraps the stream before anything is written, so that each early return below closes it through
  // the wrapper's destructor.
  auto conn = std::make_shared<Http2BodyConn>(stream);
  // The server may answer, and end the stream, before the request's end is sent: its answer counts.
  std::optional<common::Error> write_err;
  if (!body.empty()) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    if (auto w = co_await stream->Write(bytes); !w) write_err = w.error();
  }
  if (!write_err) (void)co_await stream->CloseWrite();
  // A server that does not answer in time: the stream is reset.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The limit starts once the request body has been handed over, so a slow upload does not use up
  // the time allowed for the answer.
  timer.expires_after(header_timeout);
  timer.async_wait([stream, timed_out](const boost::system::error_code& ec) {
    if (ec) return;
    *timed_out = true;
    stream->Close();
  });
  auto head = co_await stream->ResponseHead();
  timer.cancel();
  // Tested before the head's own error, since closing the stream makes ResponseHead fail as well
  // and the caller should learn of the timeout instead.
  if (*timed_out) co_return std::unexpected(HeaderTimeoutError());
  // If both sides failed, the write error is reported, as it came first.
  if (!head) co_return std::unexpected(write_err ? *write_err : head.error());
  HttpResponse out;
  out.status = head->status;
  out.status_line = fmt::format("{} {}", head->status, ReasonPhrase(head->status));
  // HTTP/2 frames mark the end of the body, so there is no length or chunk coding to interpret:
  // the reader takes bytes until the stream ends.
  out.body = std::make_shared<BodyReader>(conn, std::string(), BodyReader::Kind::kUntilEnd);
  out.conn = std::move(conn);
  co_return out;
}

// Separates what Send must know before it repeats a request: whether the server had begun to
// answer, and whether the wait simply ran out.
struct RoundTripFailure {
  common::Error err;
  bool before_response = false;  // no byte of the answer arrived
  bool timed_out = false;        // the head did not come within the limit
};

// Writes one HTTP/1.1 request on `conn` and reads the head of its answer, which must start within the
// link's header limit. The connection is closed on failure.
Task<std::expected<HttpResponse, RoundTripFailure>> RoundTrip1(const Link& link, const Context& ctx,
                                                               ConnPtr conn, const std::string& request,
                                                               const std::string& body) {
  auto fail = [&conn](common::Error e, bool before, bool timed_out) {
    (void)conn->Close();
    return std::unexpected(RoundTripFailure{std::move(e), before, timed_out});
  };
  // Closing the connection is what wakes a read or write in progress when the context is
  // cancelled. The registration is held in this frame until success moves it into the response, so
  // it lasts through the reading of the body.
  auto reg = std::make_shared<common::CancelRegistration>(
      ctx.OnCancel([conn](const common::Error&) { (void)conn->Close(); }));
  if (auto d = ctx.Deadline()) (void)conn->SetDeadline(*d);
  std::string out = request + body;
  if (auto w = co_await WriteAll(*conn, out); !w) co_return fail(w.error(), true, false);

  auto ex = co_await asio::this_coro::executor;
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(ex);
  timer.expires_after(link.header_timeout);
  timer.async_wait([conn, timed_out](const boost::system::error_code& ec) {
    if (ec) return;
    *timed_out = true;
    (void)conn->Close();
  });
  // The first read is separate from ReadHead so that a failure can be dated: until it succeeds no
  // byte of the answer has arrived and the failure counts as before_response. After that the
  // request is not repeated on another connection.
  std::vector<uint8_t> first(4096);
  auto n = co_await conn->Read(first);
  if (!n) {
    timer.cancel();
    if (*timed_out) co_return fail(HeaderTimeoutError(), true, true);
    co_return fail(n.error(), true, false);
  }
  std::string rest(reinterpret_cast<const char*>(first.data()), *n);
  // The timer is still running here, so a server that sends one byte and then stalls also hits the
  // header limit. `rest` goes in with the bytes already read and comes out with those beyond the
  // head, which start the body.
  auto resp = co_await ReadHead(*conn, rest, 65536, true);
  timer.cancel();
  if (*timed_out) co_return fail(HeaderTimeoutError(), false, true);
  if (!resp) co_return fail(resp.error(), false, false);
  HttpResponse r;
  // For "HTTP/1.1 200 OK" the parsed fields are method "HTTP/1.1", target "200" and proto "OK",
  // giving status 200 and status_line "200 OK". Text that is not a number becomes status 0, which
  // callers treat as a failure.
  r.status = std::atoi(resp->target.c_str());
  r.status_line = resp->target + (resp->proto.empty() ? "" : " " + resp->proto);
  auto reader = BodyReader::For(conn, std::move(rest), *resp);
  if (!reader) co_return fail(reader.error(), false, false);
  // Must be read from the head before the next line moves it away.
  r.keep_alive = KeepsAlive(*resp);
  r.head = std::move(*resp);
  r.body = std::move(*reader);
  r.conn = std::move(conn);
  r.cancel = std::move(reg);
  r.pool = link.h1;
  r.ex = ex;
  co_return r;
}

// One request, on a connection of its own or, over TLS with h2, as a stream of a shared connection.
// `path` is below the root; the token signs it.
Task<common::Result<HttpResponse>> Send(const Link& link, Context ctx, std::string method, std::string path,
                                        std::map<std::string, std::string> query, std::string body,
                                        std::string content_type, std::string mode) {
  const std::string full_path = httpmask::joinPathRoot(link.path_root, path);
  std::vector<std::pair<std::string, std::string>> fields;
  if (link.auth) {
    // The signature covers the path without the root prefix that joinPathRoot adds, together with
    // the mode, the method and the current time. The token is sent both as a query field and as a
    // bearer header.
    const std::string token = link.auth->token(mode, method, path, NowSeconds());
    query["auth"] = token;
    fields.emplace_back("Authorization", "Bearer " + token);
  }
  std::string target = full_path;
  char sep = '?';
  for (const auto& [k, v] : query) {
    target += sep;
    target += QueryEscape(k) + "=" + QueryEscape(v);
    sep = '&';
  }
  const auto browser = httpmask::RandomBrowserHeaders();
  std::vector<std::pair<std::string, std::string>> all;
  all.emplace_back("User-Agent", browser.user_agent);
  all.emplace_back("Accept", browser.accept);
  all.emplace_back("Accept-Language", browser.accept_language);
  all.emplace_back("Accept-Encoding", browser.accept_encoding);
  all.emplace_back("Cache-Control", "no-cache");
  all.emplace_back("Pragma", "no-cache");
  all.emplace_back("X-Sudoku-Tunnel", mode);
  all.emplace_back("X-Sudoku-Version", "1");
  for (auto& f : fields) all.push_back(std::move(f));
  fields = std::move(all);
  if (!content_type.empty()) fields.emplace_back("Content-Type", content_type);
  if (method == "POST") fields.emplace_back("Content-Length", std::to_string(body.size()));

  std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, link.target.header_host);
  for (const auto& [k, v] : fields) {
    request += k + ": " + v + "\r\n";
    // The Connection header goes straight into the HTTP/1.1 text and not into `fields`, because
    // `fields` also feeds the HTTP/2 request, where connection-specific headers are forbidden.
    if (k == "Pragma") request += "Connection: keep-alive\r\n";
  }
  request += "\r\n";

  auto ex = co_await asio::this_coro::executor;
  const bool https = link.target.scheme == "https";
  std::shared_ptr<component::http::ClientConn> cc;
  if (https && link.h2) cc = link.h2->Pick();
  ConnPtr conn;
  // Looked up only when no HTTP/2 connection was found; taking one regardless would remove it from
  // the pool without using it.
  if (!cc && link.h1) conn = link.h1->Take(ex);
  bool reused = conn != nullptr;
  // Runs at most twice: the second round happens only after a reused HTTP/1.1 connection failed,
  // and reused is then false.
  for (;;) {
    if (!cc && !conn) {
      if (https) {
        auto tls = co_await DialTls(link, ctx);
        if (!tls) co_return std::unexpected(tls.error());
        // The server's choice during the handshake decides the path: with h2 the new connection
        // joins the pool and this request becomes a stream on it, otherwise the TLS stream carries
        // plain HTTP/1.1.
        if (link.h2 && (*tls)->NegotiatedProtocol() == "h2") {
          component::http::Http2Options h2;
          h2.idle_timeout = Http1Pool::kIdleTimeout;
          auto made = co_await component::http::ClientConn::New(*tls, h2);
          if (!made) co_return std::unexpected(made.error());
          cc = *made;
          link.h2->Add(cc);
        } else {
          conn = *tls;
        }
      } else {
        auto dialed = co_await link.dial(ctx, "tcp", link.target.dial_address);
        if (!dialed) co_return std::unexpected(common::Error::AddDetail(dialed.error(), DialFailure{}));
        conn = *dialed;
      }
    }
    if (cc) {
      component::http::Header header;
      // Headers, body and context are moved away from here on, which is fine because this branch
      // returns and does not go round the loop again.
      for (auto& [k, v] : fields) header.Add(std::move(k), std::move(v));
      std::string url = "https://" + link.target.url_host + target;
      auto r = co_await SendHttp2(std::move(cc), std::move(ctx), std::move(method), std::move(url),
                                  std::move(header), std::move(body), link.header_timeout);
      co_return r;
    }
    auto r = co_await RoundTrip1(link, ctx, conn, request, body);
    if (r) co_return std::move(*r);
    // A kept connection the server let go before answering: once more on a fresh one.
    if (reused && r.error().before_response && !r.error().timed_out && IsRetryable(r.error().err) &&
        !ctx.Err()) {
      conn = nullptr;
      reused = false;
      continue;
    }
    co_return std::unexpected(r.error().err);
  }
}

// Before a retry: pooled HTTP/2 connections without a request in flight are let go, so the retry
// opens a fresh one.
void CloseIdleConnections(const Link& link) {
  if (link.h2) link.h2->CloseIdle();
  if (link.h1) link.h1->CloseIdle();
}

// A short answer, read and dropped (at most 4 KiB kept).
Task<common::Result<std::string>> Drain(HttpResponse& r) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await r.body->Read(buf);
    if (!n) {
      (void)r.conn->Close();
      co_return std::unexpected(n.error());
    }
    if (*n == 0) break;
    if (out.size() < 4096)
      out.append(reinterpret_cast<const char*>(buf.data()), std::min<size_t>(*n, 4096 - out.size()));
  }
  Release(r);
  co_return out;
}

struct Authorized {
  std::string token;
};

// Asks for a session token, trying up to three times (attempts 0, 1 and 2) with 25 ms between
// tries. A failed dial, a broken connection, a body cut short and a 5xx status can lead to another
// try; other statuses and unreadable answers end at once.
Task<common::Result<Authorized>> AuthorizeSession(const Link& link, Context ctx, std::string mode,
                                                  std::shared_ptr<ClientEarlyHandshake> early) {
  std::map<std::string, std::string> query;
  if (early && !early->RequestPayload.empty()) {
    const auto& p = early->RequestPayload;
    // The early handshake's request travels in the query, which saves a round trip. The unpadded
    // URL alphabet avoids '+', '/' and '='.
    query["ed"] = b64::EncodeBase64(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()),
                                    b64::Base64Alphabet::RawURL);
  }
  for (int attempt = 0;; ++attempt) {
    auto r = co_await Send(link, ctx, "GET", "/session", query, "", "", mode);
    if (!r) {
      if ((IsDialError(r.error()) || IsRetryable(r.error())) && attempt < 2) {
        CloseIdleConnections(link);
        co_await Sleep(std::chrono::milliseconds(25));
        // If the context ended during the pause, the request's own error is returned, as it says
        // more than the cancellation.
        if (auto e = ctx.Err()) co_return std::unexpected(r.error());
        continue;
      }
      co_return std::unexpected(r.error());
    }
    auto body = co_await Drain(*r);
    if (!body) {
      if (IsRetryable(body.error()) && attempt < 2) {
        co_await Sleep(std::chrono::milliseconds(25));
        continue;
      }
      co_return std::unexpected(body.error());
    }
    if (r->status != 200) {
      if (r->status >= 500 && attempt < 2) {
        CloseIdleConnections(link);
        co_await Sleep(std::chrono::milliseconds(25));
        if (!ctx.Err()) continue;
      }
      co_return std::unexpected(
          common::Errorf("{} authorize bad status: {} ({})", mode, r->status_line, Trim(*body)));
    }
    auto parsed = parseAuthorizeResponse(*body);
    if (!parsed) co_return std::unexpected(common::Errorf("{} authorize failed: \"{}\"", mode, Trim(*body)));
    if (parsed->token.empty()) co_return std::unexpected(common::Errorf("{} authorize empty token", mode));
    // The server's half of the early handshake is processed before a data connection exists;
    // applyEarlyHandshakeOrUpgrade makes use of the outcome later, through WrapConn.
    if (early && early->HandleResponse && !parsed->early_payload.empty()) {
      auto h = co_await early->HandleResponse(std::move(parsed->early_payload));
      if (!h) co_return std::unexpected(h.error());
    }
    co_return Authorized{parsed->token};
  }
}

const boost::system::error_code kNoError;

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<uint8_t>)>;

// The data stream of a stream or poll session: reads take chunks the pull task queued, writes queue
// chunks for the push task.
class SplitConn final : public common::net::Conn {
 public:
  // What the connection and its two tasks share. The tasks hold State and not SplitConn, so the
  // caller can drop the connection while they run; its destructor then closes the State and the
  // tasks stop.
  struct State {
    State(asio::any_io_executor ex, size_t rx_cap) : ex(ex), rx(ex, rx_cap), tx(ex, 256) {}
    asio::any_io_executor ex;
    Link link;
    std::string token;
    bool poll = false;
    Channel rx, tx;
    // Guards closed, write_closed and close_err. The two flags go from false to true and are not
    // reset; the remaining settings are filled in by DialSplit before the tasks start.
    std::mutex mu;
    bool closed = false;
    bool write_closed = false;
    std::optional<common::Error> close_err;
    Context ctx = Context::Background();
    common::CancelFunc cancel;

    bool Closed() {
      std::lock_guard l(mu);
      return closed;
    }
    common::Error ClosedErr() {
      std::lock_guard l(mu);
      return close_err ? *close_err : common::errors::ErrClosedPipe;
    }
    const char* Mode() const { return poll ? "poll" : "stream"; }
  };

  explicit SplitConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~SplitConn() override { (void)Close(); }

  // The first caller fixes the reason and later ones leave it alone. The reason is stored before
  // the channels close, because a reader or writer woken by the close looks it up at once through
  // ClosedErr.
  static void CloseWithError(const std::shared_ptr<State>& s, std::optional<common::Error> reason) {
    {
      std::lock_guard l(s->mu);
      if (!s->closed) {
        if (!s->close_err) s->close_err = reason ? *reason : common::errors::ErrClosedPipe;
        s->closed = true;
      }
    }
    s->rx.close();
    s->tx.close();
    // Ends the context from which pull and upload requests derive theirs, so a request in flight
    // stops too.
    if (s->cancel) s->cancel();
    asio::co_spawn(s->ex, BestEffort(s, "close"), asio::detached);
  }

  // Tells the server about an end, with `what` as the query name: "close" for the whole session,
  // "fin" for the sending side. The context is a fresh one of five seconds, since the session's
  // own is already cancelled when a close is sent. Failures are ignored because nobody is left to
  // act on them.
  static Task<void> BestEffort(std::shared_ptr<State> s, std::string what) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    std::map<std::string, std::string> q{{"token", s->token}, {what, "1"}};
    auto r = co_await Send(s->link, ctx, "POST", "/api/v1/upload", std::move(q), "", "", s->Mode());
    if (r) (void)co_await Drain(*r);
    cancel();
  }

  // Serves bytes from the current chunk and waits for the next one when it is used up. A 10-byte
  // chunk read with a 4-byte buffer yields 4, 4 and 2 bytes, with off_ going 4, 8, 10, and the
  // next call waits on rx. Calls must not overlap, because pending_ and off_ have no lock.
  Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto s = s_;
    if (off_ == pending_.size()) {
      if (eof_) co_return std::unexpected(common::errors::ErrEOF);
      // After a close, chunks still queued are handed out first; the stored reason is returned
      // once nothing is left.
      if (s->Closed() && !s->rx.ready()) co_return std::unexpected(s->ClosedErr());
      boost::system::error_code ec;
      auto chunk = co_await s->rx.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(s->ClosedErr());
      // An empty chunk: the server's side has ended.
      if (chunk.empty()) {
        // Remembered because the pull task sends the end mark once and then finishes; without the
        // flag a second read would wait for a chunk that does not come.
        eof_ = true;
        co_return std::unexpected(common::errors::ErrEOF);
      }
      pending_ = std::move(chunk);
      off_ = 0;
    }
    const size_t n = std::min(buf.size(), pending_.size() - off_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(off_), n, buf.begin());
    off_ += n;
    co_return n;
  }

  // Success means that the bytes are queued, not that the server has them; an upload that fails
  // later closes the session and shows up in subsequent calls.
  Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto s = s_;
    // An empty chunk must not reach the queue, since the push task would take it for the
    // half-close.
    if (buf.empty()) co_return size_t{0};
    {
      std::lock_guard l(s->mu);
      if (s->write_closed) co_return std::unexpected(common::errors::ErrClosedPipe);
      if (s->closed) co_return std::unexpected(s->close_err ? *s->close_err : common::errors::ErrClosedPipe);
    }
    // The push task reads the chunk after this call has returned, when the caller may have reused
    // its buffer.
    std::vector<uint8_t> copy(buf.begin(), buf.end());
    boost::system::error_code ec;
    co_await s->tx.async_send(kNoError, std::move(copy), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(s->ClosedErr());
    co_return buf.size();
  }

  // Ends the sending side while reads go on. The flag is set before the mark is queued, so later
  // writes are refused, and a second call or one after Close returns success without queuing
  // another mark.
  Task<common::Result<void>> CloseWrite() override {
    auto s = s_;
    {
      std::lock_guard l(s->mu);
      if (s->write_closed || s->closed) co_return common::Result<void>{};
      s->write_closed = true;
    }
    boost::system::error_code ec;
    // The empty chunk tells the push task to flush and send the half-close.
    std::vector<uint8_t> end_marker;
    co_await s->tx.async_send(kNoError, std::move(end_marker), asio::redirect_error(asio::use_awaitable, ec));
    co_return common::Result<void>{};
  }

  common::Result<void> Close() override {
    CloseWithError(s_, std::nullopt);
    return {};
  }
  common::net::Addr LocalAddr() const override { return common::net::Addr::Tcp({}); }
  common::net::Addr RemoteAddr() const override { return common::net::Addr::Tcp({}); }
  common::Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

  static Task<void> PullLoop(std::shared_ptr<State> s);
  static Task<void> PushLoop(std::shared_ptr<State> s);

 private:
  std::shared_ptr<State> s_;
  std::vector<uint8_t> pending_;
  size_t off_ = 0;
  bool eof_ = false;
};

// The outer loop handles one response after another, and the inner loop obtains each with retries.
// Data goes to rx in arrival order, and a full queue makes this task stop reading from the server
// until the caller catches up.
Task<void> SplitConn::PullLoop(std::shared_ptr<State> s) {
  const std::string mode = s->Mode();
  std::vector<uint8_t> buf(32768);
  while (!s->Closed()) {
    int attempt = 0;
    auto backoff = std::chrono::milliseconds(10);
    std::optional<HttpResponse> resp;
    while (!s->Closed()) {
      auto [ctx, cancel] =
          Context::WithTimeout(s->ctx, s->poll ? std::chrono::seconds(30) : std::chrono::seconds(120));
      std::map<std::string, std::string> q{{"token", s->token}};
      auto r = co_await Send(s->link, ctx, "GET", "/stream", std::move(q), "", "", mode);
      if (!r) {
        cancel();
        // Twelve retries are allowed per response, waiting 10, 20, 40, 80 and 160 ms and then 250
        // ms each time, about two seconds in total. The next failure closes the session with its
        // cause.
        if ((IsDialError(r.error()) || IsRetryable(r.error())) && attempt < 12) {
          CloseIdleConnections(s->link);
          co_await Sleep(backoff);
          ++attempt;
          backoff = std::min(backoff * 2, std::chrono::milliseconds(250));
          continue;
        }
        CloseWithError(s, Wrapf(fmt::format("{} pull request failed", mode), r.error()));
        co_return;
      }
      // The server is reachable but not ready. The attempt count is set to 1 and not raised, so
      // such answers are repeated every 10 ms or so until the status changes or the session
      // closes.
      if (RetryableStatus(r->status)) {
        (void)co_await Drain(*r);
        cancel();
        CloseIdleConnections(s->link);
        co_await Sleep(std::chrono::milliseconds(10));
        attempt = 1;
        backoff = std::chrono::milliseconds(20);
        continue;
      }
      if (r->status == 410) {
        // The server's side has ended: reads end the stream, writes go on.
        (void)co_await Drain(*r);
        cancel();
        boost::system::error_code ec;
        std::vector<uint8_t> end_marker;
        // rx stays open and the State is not closed, so the push task can keep uploading after
        // this task has returned.
        co_await s->rx.async_send(kNoError, std::move(end_marker),
                                  asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      if (r->status != 200) {
        (void)co_await Drain(*r);
        cancel();
        CloseWithError(s, common::Errorf("{} pull bad status: {}", mode, r->status_line));
        co_return;
      }
      resp = std::move(*r);
      // The request's deadline goes with the response body read below.
      break;
    }
    if (!resp) co_return;
    bool delivered = false;
    // Lives across the reads of one response because a base64 line may be cut at a read boundary;
    // its first part has to be there when the rest arrives.
    std::string line;
    std::optional<common::Error> failed;
    for (;;) {
      auto n = co_await resp->body->Read(buf);
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) break;
      std::vector<std::vector<uint8_t>> chunks;
      if (!s->poll) {
        chunks.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      } else {
        line.append(reinterpret_cast<const char*>(buf.data()), *n);
        if (auto d = DecodePollLines(line, chunks); !d) {
          (void)resp->conn->Close();
          // The two texts distinguish a line that is not valid base64 from input that could not be
          // split into lines.
          const bool bad_data = d.error().Text() == "illegal base64 data";
          CloseWithError(s, Wrapf(bad_data ? "poll pull decode failed" : "poll pull scan failed", d.error()));
          co_return;
        }
      }
      for (auto& c : chunks) {
        boost::system::error_code ec;
        co_await s->rx.async_send(kNoError, std::move(c), asio::redirect_error(asio::use_awaitable, ec));
        // The send fails once the session has been closed, so there is no reader left for the
        // remaining chunks.
        if (ec) {
          (void)resp->conn->Close();
          co_return;
        }
        delivered = true;
      }
    }
    Release(*resp);
    // A response that breaks off with an end of file or a lost connection is normal for a
    // long-lived pull, and the outer loop asks for another. Other errors close the session unless
    // it is closed already.
    if (failed && !failed->Is(common::errors::ErrEOF) && !failed->Is(common::errors::ErrUnexpectedEOF) &&
        !IsRetryable(*failed)) {
      if (s->Closed()) co_return;
      CloseWithError(s, Wrapf(s->poll ? "poll pull scan failed" : "stream pull read failed", *failed));
      co_return;
    }
    // Keeps the loop from spinning when the server answers stream requests at once without data.
    // In poll mode the next request follows directly.
    if (!s->poll && !delivered) co_await Sleep(std::chrono::milliseconds(25));
  }
}

// Makes one upload attempt. The answer's body is drained before the status is judged so that the
// connection can be reused; whether the drain succeeded does not matter, as the status alone
// decides.
Task<common::Result<void>> FlushOnce(const std::shared_ptr<SplitConn::State>& s, const std::string& body) {
  auto [ctx, cancel] = Context::WithTimeout(s->ctx, std::chrono::seconds(20));
  std::map<std::string, std::string> q{{"token", s->token}};
  std::string content_type = s->poll ? "text/plain" : "application/octet-stream";
  auto r = co_await Send(s->link, ctx, "POST", "/api/v1/upload", std::move(q), body, std::move(content_type),
                         s->Mode());
  if (!r) {
    cancel();
    co_return std::unexpected(r.error());
  }
  auto drained = co_await Drain(*r);
  cancel();
  if (r->status != 200) co_return std::unexpected(StatusError(r->status, r->status_line));
  (void)drained;
  co_return common::Result<void>{};
}

// Sends the whole batch again until the server takes it or the retries run out: 13 tries, with the
// same growing pauses as the pull side. `body` is cleared on success alone, so after a failure it
// still holds the data.
Task<common::Result<void>> Flush(const std::shared_ptr<SplitConn::State>& s, std::string& body) {
  if (body.empty()) co_return common::Result<void>{};
  auto backoff = std::chrono::milliseconds(10);
  for (int attempt = 0;; ++attempt) {
    auto r = co_await FlushOnce(s, body);
    if (r) {
      body.clear();
      co_return r;
    }
    const auto* st = r.error().As<StatusFailure>();
    const bool retry = (st && RetryableStatus(st->code)) || IsDialError(r.error()) || IsRetryable(r.error());
    // Checked before the pause and again after it, because the session may close while this task
    // sleeps.
    if (!retry || attempt > 11 || s->Closed()) co_return r;
    CloseIdleConnections(s->link);
    co_await Sleep(backoff);
    if (s->Closed()) co_return r;
    backoff = std::min(backoff * 2, std::chrono::milliseconds(250));
  }
}

// Collects queued chunks into one request body and uploads it when it is large enough or the
// period since its first chunk has passed. One task does the uploads one at a time, which keeps
// the bytes in order.
Task<void> SplitConn::PushLoop(std::shared_ptr<State> s) {
  constexpr size_t kBatch = 524288;
  const auto period = s->poll ? std::chrono::milliseconds(50) : std::chrono::milliseconds(25);
  const std::string fail_text = fmt::format("{} push flush failed", s->Mode());
  std::string body;
  // Counts the bytes before base64 and is used in poll mode; in stream mode the size of `body`
  // already says it.
  size_t raw_bytes = 0;
  asio::steady_timer timer(s->ex);
  auto deadline = Clock::now() + period;
  // Appends one chunk, flushing before and after as the batch limits say; false after a failed flush.
  auto append = [&](const std::vector<uint8_t>& chunk) -> Task<bool> {
    if (!s->poll) {
      // With 500000 bytes waiting, a chunk of 40000 would make 540000, above 524288, so the 500000
      // go out first and the chunk starts the next batch. A single chunk above the limit is not
      // split: it is added whole and flushed below.
      if (!body.empty() && body.size() + chunk.size() > kBatch) {
        auto f = co_await Flush(s, body);
        if (!f) {
          CloseWithError(s, Wrapf(fail_text, f.error()));
          co_return false;
        }
        deadline = Clock::now() + period;
      }
      body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    } else {
      // Each piece is encoded by itself, so each line can be decoded without its neighbours. A
      // full piece of 16384 bytes becomes 21848 characters plus the newline.
      for (size_t off = 0; off < chunk.size(); off += 16384) {
        const size_t n = std::min<size_t>(16384, chunk.size() - off);
        const std::string line =
            b64::EncodeBase64(std::string_view(reinterpret_cast<const char*>(chunk.data()) + off, n),
                              b64::Base64Alphabet::Std) +
            "\n";
        // Two limits, because short lines inflate the text. With full pieces the raw limit comes
        // first: 32 of them make 524288 bytes and about 699000 characters. With one-byte chunks
        // each line takes 5 characters, and the 1 MiB text limit is reached after 209715 bytes.
        if (!body.empty() && (raw_bytes + n > kBatch || body.size() + line.size() > (1u << 20))) {
          auto f = co_await Flush(s, body);
          if (!f) {
            CloseWithError(s, Wrapf(fail_text, f.error()));
            co_return false;
          }
          raw_bytes = 0;
        }
        body += line;
        raw_bytes += n;
      }
    }
    if ((s->poll ? raw_bytes : body.size()) >= kBatch) {
      auto f = co_await Flush(s, body);
      if (!f) {
        CloseWithError(s, Wrapf(fail_text, f.error()));
        co_return false;
      }
      raw_bytes = 0;
      deadline = Clock::now() + period;
    }
    co_return true;
  };
  for (;;) {
    if (s->Closed()) co_return;
    std::vector<uint8_t> chunk;
    bool got = false, ended = false;
    // With nothing to send there is no reason for a timer, so the task sleeps until a chunk
    // arrives and the period begins then. An idle tunnel makes no upload requests.
    if (body.empty()) {
      boost::system::error_code ec;
      chunk = co_await s->tx.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) ended = true;
      got = !ec;
      deadline = Clock::now() + period;
    } else {
      timer.expires_at(deadline);
      // Both results are kept: a receive that completes while the timer's expiry cancels it has
      // already taken its chunk off the queue, and dropping it would lose bytes of the stream.
      auto group = asio::experimental::make_parallel_group(s->tx.async_receive(asio::deferred),
                                                           timer.async_wait(asio::deferred));
      auto [order, receive_ec, received, timer_ec] =
          co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      // Entry 0 of the group is the receive and entry 1 the timer. When both completed, the old
      // batch is flushed here first and the received chunk is added afterwards, which preserves
      // the order of the stream.
      if (order[0] == 1 || !timer_ec) {
        auto f = co_await Flush(s, body);
        if (!f) {
          CloseWithError(s, Wrapf(fail_text, f.error()));
          co_return;
        }
        raw_bytes = 0;
        deadline = Clock::now() + period;
      }
      if (!receive_ec) {
        chunk = std::move(received);
        got = true;
      } else if (order[0] == 0) {
        ended = true;
      } else {
        continue;
      }
    }
    if (ended) co_return;
    if (got && chunk.empty()) {
      // Half-close: what is still queued goes out first, then the fin request.
      std::vector<uint8_t> more;
      // A write that passed its check just before CloseWrite may have queued its chunk behind the
      // mark, so the queue is emptied before the last flush. The fin request must come last, since
      // it ends the sending side on the server.
      while (s->tx.try_receive(
          [&more](boost::system::error_code, std::vector<uint8_t> c) { more = std::move(c); })) {
        if (!more.empty()) {
          const bool ok = co_await append(more);
          if (!ok) co_return;
        }
      }
      (void)co_await Flush(s, body);
      co_await BestEffort(s, "fin");
      co_return;
    }
    const bool ok = co_await append(chunk);
    if (!ok) co_return;
  }
}

// Uses the caller's context for the authorize request alone. The session gets a context of its
// own, so a dial timeout that expires later does not end a tunnel already handed over.
Task<common::Result<ConnPtr>> DialSplit(Context ctx, Link link, bool poll, TunnelDialOptions opts) {
  const std::string mode = poll ? "poll" : "stream";
  auto auth = co_await AuthorizeSession(link, ctx, mode, opts.EarlyHandshake);
  if (!auth) co_return std::unexpected(auth.error());
  auto ex = co_await asio::this_coro::executor;
  // The receive queue is half as long in poll mode, where each decoded line makes a chunk.
  auto st = std::make_shared<SplitConn::State>(ex, poll ? 128 : 256);
  st->link = std::move(link);
  st->token = auth->token;
  st->poll = poll;
  auto [c, cancel] = Context::WithCancel(Context::Background());
  st->ctx = c;
  st->cancel = cancel;
  auto conn = std::make_shared<SplitConn>(st);
  // Both tasks have to run before the handshake step below, because an upgrade that writes or
  // reads through conn would otherwise wait on queues that nobody serves.
  asio::co_spawn(ex, SplitConn::PullLoop(st), asio::detached);
  asio::co_spawn(ex, SplitConn::PushLoop(st), asio::detached);
  auto wrapped = co_await applyEarlyHandshakeOrUpgrade(conn, opts);
  if (!wrapped) {
    (void)conn->Close();
    co_return std::unexpected(wrapped.error());
  }
  co_return *wrapped;
}

// Checks and gathers what the requests of one tunnel need. Without TLS the HTTP/2 pool is dropped,
// which keeps the requests on HTTP/1.1.
common::Result<Link> MakeLink(std::string_view server, const TunnelDialOptions& o, bool tls,
                              std::string_view host, std::shared_ptr<Http2Pool> h2,
                              std::shared_ptr<Http1Pool> h1) {
  if (!o.DialContext) return std::unexpected(common::Error("httpmask: DialContext is nil"));
  auto target = normalizeHTTPDialTarget(server, tls, host);
  if (!target) return std::unexpected(target.error());
  Link link;
  link.target = std::move(*target);
  link.dial = o.DialContext;
  link.path_root = httpmask::normalizePathRoot(o.PathRoot);
  link.auth = httpmask::TunnelAuth::New(o.AuthKey);
  if (tls) link.h2 = std::move(h2);
  link.h1 = std::move(h1);
  return link;
}

Task<common::Result<ConnPtr>> DialWith(Context ctx, Link link, std::string mode, TunnelDialOptions opts) {
  if (mode == "poll") co_return co_await DialSplit(ctx, std::move(link), true, std::move(opts));
  // Tries stream first, for at most three seconds of authorizing, and poll only after that has
  // failed. The stream attempt works on copies because the link and options are needed again for
  // poll.
  if (mode == "auto") {
    auto [sctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(3));
    // The stream attempt's context bounds only its authorize request.
    Link stream_link = link;
    TunnelDialOptions stream_opts = opts;
    auto stream = co_await DialSplit(sctx, std::move(stream_link), false, std::move(stream_opts));
    cancel();
    if (stream) co_return stream;
    auto poll = co_await DialSplit(ctx, std::move(link), true, std::move(opts));
    if (poll) co_return poll;
    // The text names both failures, while the wrapped cause is the one from poll, so tests on the
    // error's kind see the second attempt.
    co_return std::unexpected(common::Error::Wrap(
        fmt::format("auto tunnel failed: stream: {}; poll: {}", stream.error().Text(), poll.error().Text()),
        poll.error()));
  }
  co_return co_await DialSplit(ctx, std::move(link), false, std::move(opts));
}

// Makes one connection and upgrades it, with no session token, no pools and no background tasks of
// this file. Failures on the way are returned without a retry.
Task<common::Result<ConnPtr>> DialWS(Context ctx, std::string server, TunnelDialOptions o) {
  if (!o.DialContext) co_return std::unexpected(common::Error("httpmask: DialContext is nil"));
  std::string addr(Trim(server));
  std::string scheme = o.TLSEnabled ? "wss" : "ws";
  if (const size_t at = addr.find("://"); at != std::string::npos) {
    const std::string s = Lower(Trim(addr.substr(0, at)));
    if (s == "ws" || s == "wss") {
      scheme = s;
      std::string rest = addr.substr(at + 3);
      addr = rest.substr(0, rest.find('/'));
    }
  }
  if (!common::SplitHostPort(addr)) {
    // A colon in an address that does not split means a malformed port or an IPv6 literal without
    // brackets; adding a default port would hide that, so the error is returned.
    if (addr.find(':') != std::string::npos) {
      auto e = common::SplitHostPort(addr).error();
      co_return std::unexpected(
          common::Error::Wrap(fmt::format("invalid server address \"{}\": {}", server, e.Text()), e));
    }
    addr += scheme == "wss" ? ":443" : ":80";
  }
  auto link = MakeLink(addr, o, scheme == "wss", o.HostOverride, nullptr, nullptr);
  if (!link) co_return std::unexpected(link.error());
  std::map<std::string, std::string> query;
  if (o.EarlyHandshake && !o.EarlyHandshake->RequestPayload.empty()) {
    const auto& p = o.EarlyHandshake->RequestPayload;
    query["ed"] = b64::EncodeBase64(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()),
                                    b64::Base64Alphabet::RawURL);
  }
  std::string extra;
  if (link->auth) {
    // Signed for "/ws" without the root prefix, as Send does for its paths.
    const std::string token = link->auth->token("ws", "GET", "/ws", NowSeconds());
    query["auth"] = token;
    extra = "Authorization: Bearer " + token + "\r\n";
  }
  std::string target = httpmask::joinPathRoot(link->path_root, "/ws");
  char sep = '?';
  for (const auto& [k, v] : query) {
    target += sep;
    target += QueryEscape(k) + "=" + QueryEscape(v);
    sep = '&';
  }
  auto dialed = co_await o.DialContext(ctx, "tcp", link->target.dial_address);
  if (!dialed) co_return std::unexpected(dialed.error());
  ConnPtr conn = *dialed;
  if (scheme == "wss") {
    component::tls::Config cfg;
    cfg.server_name = link->target.server_name;
    cfg.min_version = 0x0303;
    auto tls = component::tls::TlsConn::Client(conn, cfg);
    if (!tls) {
      (void)conn->Close();
      co_return std::unexpected(tls.error());
    }
    conn = *tls;
  }
  // Covers the exchange of heads, which has no timer of its own: the end of the context closes the
  // connection and the pending read or write fails.
  auto reg = ctx.OnCancel([conn](const common::Error&) { (void)conn->Close(); });
  std::array<uint8_t, 16> raw{};
  (void)lib::crypto::SystemRandom(raw);
  const std::string key = b64::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), b64::Base64Alphabet::Std);
  const auto browser = httpmask::RandomBrowserHeaders();
  std::string head =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", target,
                  link->target.header_host);
  head += fmt::format("Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n", key);
  head += fmt::format("User-Agent: {}\r\nAccept: {}\r\nAccept-Language: {}\r\nAccept-Encoding: {}\r\n",
                      browser.user_agent, browser.accept, browser.accept_language, browser.accept_encoding);
  head += "Cache-Control: no-cache\r\nPragma: no-cache\r\nX-Sudoku-Tunnel: ws\r\nX-Sudoku-Version: 1\r\n" +
          extra + "\r\n";
  if (auto w = co_await WriteAll(*conn, head); !w) {
    (void)conn->Close();
    co_return std::unexpected(w.error());
  }
  std::string rest;
  auto resp = co_await ReadHead(*conn, rest, 65536, true);
  if (!resp) {
    (void)conn->Close();
    co_return std::unexpected(resp.error());
  }
  // Status 101 alone is not enough. The accept value must be the one derived from the key just
  // sent, which shows that the peer understood this WebSocket request and is not replaying some
  // cached answer.
  if (resp->target != "101" || resp->Get("sec-websocket-accept") != transport::vmess::SecAccept(key)) {
    (void)conn->Close();
    co_return std::unexpected(common::Errorf("websocket: bad handshake: {} {}", resp->target, resp->proto));
  }
  const std::string early_header(Trim(resp->Get("x-sudoku-early")));
  if (!early_header.empty() && o.EarlyHandshake && o.EarlyHandshake->HandleResponse) {
    auto bytes = b64::DecodeBase64As(early_header, b64::Base64Alphabet::RawURL);
    if (!bytes) {
      (void)conn->Close();
      co_return std::unexpected(common::Error("illegal base64 data in X-Sudoku-Early"));
    }
    auto h = co_await o.EarlyHandshake->HandleResponse(std::vector<uint8_t>(bytes->begin(), bytes->end()));
    if (!h) {
      (void)conn->Close();
      co_return std::unexpected(h.error());
    }
  }
  // From here the tunnel outlives the dial. Left registered, the end of the caller's context would
  // close an established connection.
  reg.Reset();
  // ReadHead may have read past the head, and those bytes belong to the first WebSocket frames;
  // the cached connection returns them before reading on.
  if (!rest.empty()) conn = common::net::NewCachedConn(conn, std::vector<uint8_t>(rest.begin(), rest.end()));
  auto ex = co_await asio::this_coro::executor;
  ConnPtr ws = transport::vmess::NewWebsocketConn(conn, true, ex);
  auto wrapped = co_await applyEarlyHandshakeOrUpgrade(ws, o);
  if (!wrapped) {
    (void)ws->Close();
    co_return std::unexpected(wrapped.error());
  }
  co_return *wrapped;
}

}  // namespace

// Gives the tunnel pools of its own, so its authorize, pull and upload requests share connections
// among themselves but not with other tunnels. The pools live as long as the session's link.
Task<common::Result<ConnPtr>> DialTunnel(Context ctx, std::string server_address, TunnelDialOptions options) {
  const std::string mode = normalizeTunnelMode(options.Mode);
  if (mode == "legacy") co_return std::unexpected(common::Error("legacy mode does not use http tunnel"));
  if (mode == "ws") co_return co_await DialWS(std::move(ctx), std::move(server_address), std::move(options));
  auto link = MakeLink(server_address, options, options.TLSEnabled, options.HostOverride,
                       std::make_shared<Http2Pool>(), std::make_shared<Http1Pool>(kDefaultPoolSize));
  if (!link) co_return std::unexpected(link.error());
  co_return co_await DialWith(std::move(ctx), std::move(*link), mode, std::move(options));
}

// Normalizes the address just to reject a bad one early; the result is dropped because each dial
// builds its link afresh. A pool size of zero or less selects the default of 32.
common::Result<std::shared_ptr<TunnelClient>> TunnelClient::New(std::string server_address, bool tls,
                                                                std::string host_override, DialFunc dial,
                                                                int idle_pool_size) {
  auto target = normalizeHTTPDialTarget(server_address, tls, host_override);
  if (!target) return std::unexpected(target.error());
  auto c = std::make_shared<TunnelClient>();
  c->server_ = std::move(server_address);
  c->tls_ = tls;
  c->host_override_ = std::move(host_override);
  c->dial_ = std::move(dial);
  c->h2_ = std::make_shared<Http2Pool>();
  c->h1_ = std::make_shared<Http1Pool>(idle_pool_size > 0 ? static_cast<size_t>(idle_pool_size)
                                                          : kDefaultPoolSize);
  return c;
}

void TunnelClient::CloseIdleConnections() {
  if (h2_) h2_->CloseIdle();
  if (h1_) h1_->CloseIdle();
}

// Affects tunnels dialed afterwards, since the value is copied into the link at dial time.
void TunnelClient::SetResponseHeaderTimeout(std::chrono::steady_clock::duration d) { header_timeout_ = d; }

Task<common::Result<ConnPtr>> TunnelClient::DialTunnel(Context ctx, TunnelDialOptions options) {
  const std::string mode = normalizeTunnelMode(options.Mode);
  if (mode == "legacy") co_return std::unexpected(common::Error("legacy mode does not use http tunnel"));
  if (mode == "ws") co_return std::unexpected(common::Error("ws mode does not support TunnelClient reuse"));
  // The client's dialer, address, TLS choice and host override replace those in the options,
  // because pooled connections can be shared only among tunnels that go to the same place in the
  // same way.
  options.DialContext = dial_;
  auto link = MakeLink(server_, options, tls_, host_override_, h2_, h1_);
  if (!link) co_return std::unexpected(link.error());
  link->header_timeout = header_timeout_;
  co_return co_await DialWith(std::move(ctx), std::move(*link), mode, std::move(options));
}

// Separates where to connect from what to ask for. With server a:8443 and override b, it dials
// a:8443 while the URL and Host header say b:8443 and the TLS name is b. If the override is b:443
// with TLS, the header is plain b, as 443 is the default port.
common::Result<DialTarget> normalizeHTTPDialTarget(std::string_view server_address, bool tls,
                                                   std::string_view host_override) {
  auto split = common::SplitHostPort(server_address);
  if (!split) {
    return std::unexpected(common::Error::Wrap(
        fmt::format("invalid server address \"{}\": {}", server_address, split.error().Text()),
        split.error()));
  }
  std::string host = split->first, port = split->second;
  const std::string server_host = host, server_port = port;
  const std::string_view ov = Trim(host_override);
  if (!ov.empty()) {
    // An override may give a host, a port or both, and a missing part keeps the server's value.
    // Text that does not split into host and port is taken as a host by itself.
    if (auto o = common::SplitHostPort(ov)) {
      if (!o->first.empty()) host = o->first;
      if (!o->second.empty()) port = o->second;
    } else {
      host = std::string(ov);
    }
  }
  auto join = [](const std::string& h, const std::string& p) {
    // A colon inside the host marks an IPv6 literal, which needs brackets so that its colons are
    // not confused with the one before the port.
    return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + p;
  };
  DialTarget t;
  t.scheme = tls ? "https" : "http";
  t.url_host = join(host, port);
  t.dial_address = join(server_host, server_port);
  t.server_name = httpmask::trimPortForHost(host);
  const bool default_port = (tls && port == "443") || (!tls && port == "80");
  t.header_host = default_port ? (host.find(':') != std::string::npos ? "[" + host + "]" : host) : t.url_host;
  return t;
}

// Applies at most one of the two: the early handshake's wrapper if it is present and ready,
// otherwise the Upgrade step. A null result keeps the original connection. On failure the
// connection is left open here, and the callers close it.
Task<common::Result<ConnPtr>> applyEarlyHandshakeOrUpgrade(ConnPtr conn, const TunnelDialOptions& options) {
  const auto& early = options.EarlyHandshake;
  if (early && early->WrapConn && (!early->Ready || early->Ready())) {
    auto w = early->WrapConn(conn);
    if (!w) co_return std::unexpected(w.error());
    co_return *w ? *w : conn;
  }
  if (options.Upgrade) {
    auto u = co_await options.Upgrade(conn);
    if (!u) co_return std::unexpected(u.error());
    co_return *u ? *u : conn;
  }
  co_return conn;
}

}  // namespace transport::sudoku::tunnel
