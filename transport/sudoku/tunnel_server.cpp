/*
 * Decides whether a new connection carries an HTTP tunnel request and returns a verdict: a tunnel
 * stream, a finished connection, or a stream that replays the bytes already read. HandleConn reads
 * the head and picks a handler, which checks the path and credentials before it does any work. A
 * stream or poll tunnel can span many requests: Authorize creates a half pipe and stores one end
 * under a random token, Push writes to that end and Pull reads from it. The session map is shared
 * under mu_, which is not held across a co_await, and each session has a Reap coroutine that
 * removes it when idle.
 */
#include "transport/sudoku/tunnel_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/convert/base64.h"
#include "common/net/conn_wrappers.h"
#include "lib/crypto/system_random.h"
#include "transport/sudoku/early.h"
#include "transport/sudoku/half_pipe.h"
#include "transport/sudoku/tunnel_http.h"
#include "transport/vmess/websocket.h"
#include "transport/vmess/websocket_codec.h"

namespace transport::sudoku::tunnel {

using common::net::ConnPtr;
using common::net::Task;
namespace b64 = common::convert;

namespace {

// One deadline covers the first four bytes and the whole head together; it is not renewed after
// each read.
constexpr auto kFirstBytesTimeout = std::chrono::seconds(5);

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

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsTunnelPath(std::string_view p) {
  return std::find(httpmask::kMaskPaths.begin(), httpmask::kMaskPaths.end(), p) != httpmask::kMaskPaths.end();
}

// Wall-clock seconds for checking credentials. Deadlines and idle times use steady_clock, which
// changes to the system time do not move.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A view only, so the string must outlive every use of the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

HandleResult Done() { return {ConnVerdict::kDone, nullptr, std::nullopt}; }

// The stream of a single-request tunnel: the request body in, a chunked response body out.
class BodyConn final : public common::net::Conn {
 public:
  BodyConn(ConnPtr conn, std::shared_ptr<BodyReader> body) : conn_(std::move(conn)), body_(std::move(body)) {}
  Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto body = body_;
    auto n = co_await body->Read(buf);
    // BodyReader marks the end with 0 bytes, while this stream reports it as ErrEOF. An empty buf
    // also yields 0 and must not be taken for the end.
    if (n && *n == 0 && !buf.empty()) co_return std::unexpected(common::errors::ErrEOF);
    co_return n;
  }
  Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // Chunk would turn an empty write into the zero-size chunk and end the response early.
    if (buf.empty()) co_return size_t{0};
    auto conn = conn_;
    const std::string chunk = Chunk(buf);
    auto w = co_await WriteAll(*conn, chunk);
    if (!w) co_return std::unexpected(w.error());
    // Reports payload bytes, not framed ones: 5 bytes go out as 10 with the size line and line
    // ends, yet the caller must see 5.
    co_return buf.size();
  }
  common::Result<void> Close() override { return conn_->Close(); }
  Task<common::Result<void>> CloseWrite() override {
    auto conn = conn_;
    // Ends the response body only. The connection stays open, so the request body can still be
    // read.
    auto w = co_await WriteAll(*conn, "0\r\n\r\n");
    co_return w;
  }
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return conn_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override { return conn_->SetReadDeadline(t); }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return conn_->SetWriteDeadline(t);
  }

 private:
  ConnPtr conn_;
  std::shared_ptr<BodyReader> body_;
};

// Reads and drops what the peer still sends after its answer, then closes. A socket closed with unread
// bytes (a request body never read, a front's chunked end of an empty body) is reset, and the reset
// throws away the answer's tail at the peer before it reads it; so the answer ends with the write
// side, and the close waits for the peer's end, a bounded amount of input or two seconds.
Task<void> DrainAndClose(ConnPtr conn) {
  (void)co_await conn->CloseWrite();
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  std::vector<uint8_t> sink(16384);
  // The test comes before each read, so the total may pass 1 MiB by less than one buffer. The
  // deadline set above is not renewed by arriving data.
  for (size_t total = 0; total < (1u << 20);) {
    auto n = co_await conn->Read(sink);
    if (!n || *n == 0) break;
    total += *n;
  }
  (void)conn->Close();
}

// Ends an answered connection in the background, as above.
Task<void> EndAnswered(ConnPtr conn) {
  // Returns once the drain is spawned, so the caller can hand back its verdict without waiting for
  // the peer. The coroutine owns its own pointer to the connection.
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, DrainAndClose(std::move(conn)), boost::asio::detached);
}

}  // namespace

// Matching ignores case and outer spaces, so " WS " gives "ws". Any other value, empty included,
// becomes "legacy", under which HandleConn refuses tunnel requests.
std::string normalizeTunnelMode(std::string_view mode) {
  std::string m = Lower(Trim(mode));
  if (m == "stream" || m == "poll" || m == "auto" || m == "ws") return m;
  return "legacy";
}

// What the handlers pass along for one request. Together raw and buffered are all the bytes read
// so far, which Reject replays; once buffered has been moved into a BodyReader, the request can no
// longer be rejected that way.
struct TunnelServer::Request {
  ConnPtr conn;
  Head head;
  std::string raw;       // the head as read
  std::string buffered;  // bytes read past it
  std::optional<Target> target;
  std::string sub_path;  // the path below the root, when it is below it
  bool below_root = false;
};

// The server has to be owned by a shared_ptr, because Authorize gives weak_from_this() to the
// reaper.
std::shared_ptr<TunnelServer> TunnelServer::New(TunnelServerOptions options) {
  return std::shared_ptr<TunnelServer>(new TunnelServer(std::move(options)));
}

// Timeouts with a count below 1 fall back to 10 and 120 seconds. The session limit has no such
// fallback: 0 makes Authorize refuse every new session.
TunnelServer::TunnelServer(TunnelServerOptions o)
    : mode_(normalizeTunnelMode(o.mode)),
      path_root_(httpmask::normalizePathRoot(o.path_root)),
      pass_through_(o.pass_through_on_reject),
      auth_(httpmask::TunnelAuth::New(o.auth_key)),
      pull_read_timeout_(o.pull_read_timeout.count() < 1 ? std::chrono::seconds(10) : o.pull_read_timeout),
      session_ttl_(o.session_ttl.count() < 1 ? std::chrono::seconds(120) : o.session_ttl),
      prepare_(std::move(o.prepare)),
      max_sessions_(o.max_sessions) {}

size_t TunnelServer::Sessions() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

// Without auth_ every request passes. The Authorization header wins, and the "auth" query
// parameter is consulted only when that header is missing or empty. The method is passed as
// received, not upper-cased.
bool TunnelServer::Verify(const Request& r, std::string_view mode, std::string_view path) const {
  if (!auth_) return true;
  std::string value = r.head.Get("authorization");
  if (value.empty() && r.target) value = r.target->Query("auth");
  return auth_->verifyValue(value, mode, r.head.method, path, NowSeconds());
}

// Every byte read is kept, because a connection that turns out not to be a tunnel has to go on as
// if nothing had been taken from it.
Task<HandleResult> TunnelServer::HandleConn(ConnPtr conn) {
  if (!conn) co_return HandleResult{ConnVerdict::kDone, nullptr, common::Error("nil conn")};
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kFirstBytesTimeout);
  std::string in;
  std::vector<uint8_t> chunk(4096);
  // A read may return a single byte, and the check below takes a span of exactly four, so this
  // loop must finish first.
  while (in.size() < 4) {
    auto n = co_await conn->Read(chunk);
    if (!n) {
      (void)conn->SetReadDeadline({});
      // With nothing read there is nothing to replay, so the error is returned. One to three bytes
      // are passed on instead.
      if (in.empty()) co_return HandleResult{ConnVerdict::kDone, nullptr, n.error()};
      co_return HandleResult{ConnVerdict::kPassOn, std::make_shared<ReplayConn>(conn, std::move(in), false),
                             std::nullopt};
    }
    in.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  if (!httpmask::LooksLikeHTTPRequestStart(Bytes(in).first(4))) {
    (void)conn->SetReadDeadline({});
    co_return HandleResult{ConnVerdict::kPassOn, std::make_shared<ReplayConn>(conn, std::move(in), false),
                           std::nullopt};
  }
  HeadScan scan;
  for (;;) {
    scan = ScanHead(Bytes(in));
    if (scan.error || scan.length > 0) break;
    auto n = co_await conn->Read(chunk);
    // A failure here, the deadline included, is not reported as an error: scan.length is still 0,
    // so the bytes read so far are passed on below.
    if (!n) break;
    in.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  (void)conn->SetReadDeadline({});
  // A broken or unfinished head goes on with every byte read, for the handshake or the fallback.
  if (scan.length == 0) {
    co_return HandleResult{ConnVerdict::kPassOn, std::make_shared<ReplayConn>(conn, std::move(in), false),
                           std::nullopt};
  }
  Request r;
  r.conn = conn;
  r.head = std::move(scan.head);
  r.raw = in.substr(0, scan.length);
  r.buffered = in.substr(scan.length);
  r.target = ParseTarget(r.head.target);
  if (r.target) {
    if (auto sub = httpmask::stripPathRoot(path_root_, r.target->path)) {
      r.sub_path = std::move(*sub);
      r.below_root = true;
    }
  }

  std::string kind = Lower(Trim(r.head.Get("x-sudoku-tunnel")));
  // A client may leave out the tunnel header, and its mode is then found by testing its credential
  // for both. This needs auth_, since without it Verify accepts both and decides nothing.
  if (kind.empty() && auth_ && r.below_root && IsTunnelPath(r.sub_path)) {
    const bool s = Verify(r, "stream", r.sub_path);
    const bool p = Verify(r, "poll", r.sub_path);
    // Only a credential valid for exactly one mode settles the question. If both or neither pass,
    // kind stays empty and the request is passed on as ordinary HTTP.
    if (s != p) kind = s ? "stream" : "poll";
  }
  if (kind.empty()) {
    co_return HandleResult{ConnVerdict::kPassOn,
                           std::make_shared<ReplayConn>(conn, r.raw + r.buffered, false), std::nullopt};
  }
  // Even in legacy mode a request that names a tunnel goes through Reject, so with pass-through on
  // it carries the rejected flag, unlike the ordinary request above.
  if (mode_ == "legacy") co_return co_await Reject(r, 404);
  const bool any = mode_ == "auto";
  if (kind == "ws" && (any || mode_ == "ws")) co_return co_await HandleWS(r);
  if (kind == "poll" && (any || mode_ == "poll")) co_return co_await HandleStreamOrPoll(r, true);
  if (kind == "stream" && (any || mode_ == "stream")) co_return co_await HandleStreamOrPoll(r, false);
  co_return co_await Reject(r, 404);
}

// Must be called before anything is written to the connection and while r.buffered is still whole,
// because with pass-through on the entire request is replayed for a fallback. Otherwise it answers
// directly, and every status but 400 gets the text "not found".
Task<HandleResult> TunnelServer::Reject(const Request& r, int status) {
  if (pass_through_) {
    co_return HandleResult{ConnVerdict::kPassOn,
                           std::make_shared<ReplayConn>(r.conn, r.raw + r.buffered, true), std::nullopt};
  }
  const std::string answer = SimpleResponse(status, status == 400 ? "bad request" : "not found");
  (void)co_await WriteAll(*r.conn, answer);
  co_await EndAnswered(r.conn);
  co_return Done();
}

namespace {
// Replies directly even when pass-through is on, so it serves requests that have already passed
// the path and credential checks. A failed write is ignored because the connection is being ended
// anyway.
Task<HandleResult> Answer(ConnPtr conn, int status, std::string_view text) {
  const std::string answer = SimpleResponse(status, text);
  (void)co_await WriteAll(*conn, answer);
  co_await EndAnswered(conn);
  co_return Done();
}
}  // namespace

// Routes by method, token and path. A GET without a token opens a session and one with a token
// pulls from it. A POST with a token to the upload path pushes, half-closes or closes, and any
// other POST is a whole tunnel in one request, in stream mode only.
Task<HandleResult> TunnelServer::HandleStreamOrPoll(Request& r, bool poll) {
  const std::string_view mode = poll ? "poll" : "stream";
  if (!r.target) co_return co_await Reject(r, 400);
  if (!r.below_root || !IsTunnelPath(r.sub_path)) co_return co_await Reject(r, 404);
  // A bad credential gets the same 404 as an unknown path, so the answer does not tell the two
  // apart.
  if (!Verify(r, mode, r.sub_path)) co_return co_await Reject(r, 404);
  const std::string token = r.target->Query("token");
  const bool close = r.target->Query("close") == "1";
  const bool fin = r.target->Query("fin") == "1";
  const std::string method = Upper(r.head.method);
  if (method == "GET") {
    if (token.empty()) {
      if (r.sub_path != "/session") co_return co_await Reject(r, 400);
      std::vector<uint8_t> early;
      const std::string ed(Trim(r.target->Query("ed")));
      if (!ed.empty()) {
        auto raw = b64::DecodeBase64As(ed, b64::Base64Alphabet::RawURL);
        if (!raw) co_return co_await Reject(r, 400);
        early.assign(raw->begin(), raw->end());
      }
      co_return co_await Authorize(r, std::move(early));
    }
    if (r.sub_path != "/stream") co_return co_await Reject(r, 400);
    // An unknown token has to be caught here while the request can still be replayed, as Pull
    // itself would answer 403. The lookup also counts as use of the session.
    if (pass_through_ && !Get(token)) co_return co_await Reject(r, 404);
    co_return co_await Pull(r, token, poll);
  }
  if (method == "POST") {
    if (!token.empty() && r.sub_path == "/api/v1/upload") {
      if (pass_through_ && !Get(token)) co_return co_await Reject(r, 404);
      if (close) {
        // Remove ignores a token it does not know, so without pass-through a repeated close is
        // answered with 200 as well.
        Remove(token);
        co_return co_await Answer(r.conn, 200, "");
      }
      if (fin) {
        // Ends only the upload direction. The session stays in the map, so pulls can still fetch
        // what remains.
        if (auto s = Get(token)) (void)co_await s->CloseWrite();
        co_return co_await Answer(r.conn, 200, "");
      }
      co_return co_await Push(r, token, poll);
    }
    // Poll has no single-request form, so a POST without a token or to another path is an error in
    // that mode.
    if (poll) co_return co_await Reject(r, 400);
    co_return co_await SingleStream(r);
  }
  co_return co_await Reject(r, 400);
}

// Opens a session: the caller receives one end of the pipe as the tunnel, while the other waits in
// the map for Push and Pull. Early data, if any, goes through prepare_ first, and its response
// travels back beside the token.
Task<HandleResult> TunnelServer::Authorize(Request& r, std::vector<uint8_t> early) {
  if (Sessions() >= max_sessions_) co_return co_await Answer(r.conn, 503, "too many sessions");
  // Later requests find the session by this token alone, so it comes from the system's random
  // source, and a failure there ends the request instead of producing a weak token.
  std::array<uint8_t, 16> raw{};
  if (!lib::crypto::SystemRandom(raw)) co_return co_await Answer(r.conn, 500, "internal error");
  const std::string token = b64::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), b64::Base64Alphabet::RawURL);
  // The sudoku side's stream stands for the client's HTTP connection: its addresses are the source
  // and inbound address the dispatcher sees.
  auto [a, b] = NewHalfPipe(r.conn->LocalAddr(), r.conn->RemoteAddr());
  std::vector<uint8_t> response;
  if (!early.empty() && prepare_) {
    // Runs before the session is stored and before anything is written, so a refused handshake
    // leaves no entry behind and Reject can still replay the request. Both pipe ends must be
    // closed on that way out.
    auto prepared = co_await prepare_(std::move(early));
    if (!prepared) {
      (void)a->Close();
      (void)b->Close();
      co_return co_await Reject(r, 404);
    }
    if (prepared->WrapConn) {
      auto wrapped = prepared->WrapConn(a);
      if (!wrapped) {
        (void)a->Close();
        (void)b->Close();
        co_return co_await Answer(r.conn, 500, "internal error");
      }
      // Only the end given to the caller is wrapped; the stored end carries the bytes exactly as
      // clients push and pull them.
      a = std::make_shared<EarlyHandshakeConn>(std::move(*wrapped), prepared->UserHash);
    }
    response = std::move(prepared->ResponsePayload);
  }
  {
    // The entry must exist before the token is sent, or the client's next request could arrive
    // first and be refused.
    std::lock_guard l(mu_);
    sessions_[token] = Session{b, std::chrono::steady_clock::now()};
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // The reaper gets a weak pointer, so its long wait does not keep the server alive.
  boost::asio::co_spawn(ex, Reap(weak_from_this(), token, session_ttl_), boost::asio::detached);
  const std::string answer = TokenResponse(token, response);
  (void)co_await WriteAll(*r.conn, answer);
  co_await EndAnswered(r.conn);
  // The request's connection is already being ended here; the tunnel lives on in the pipe and
  // outlasts it.
  co_return HandleResult{ConnVerdict::kTunnel, std::move(a), std::nullopt};
}

// A lookup is also a sign of life: it resets the idle time that Reap measures. Returns null for an
// unknown token.
ConnPtr TunnelServer::Get(const std::string& token) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  it->second.last_active = std::chrono::steady_clock::now();
  return it->second.conn;
}

void TunnelServer::Remove(const std::string& token) {
  ConnPtr conn;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    // Takes the pointer out under the lock so that Close runs after the lock is released.
    conn = std::move(it->second.conn);
    sessions_.erase(it);
  }
  (void)conn->Close();
}

// The arguments are taken by value because this detached coroutine outlives the call that started
// it.
Task<void> TunnelServer::Reap(std::weak_ptr<TunnelServer> weak, std::string token,
                              std::chrono::milliseconds ttl) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(ttl);
  for (;;) {
    timer.expires_after(wait);
    boost::system::error_code ec;
    // The error code overload keeps a cancelled wait from throwing; the session's state is
    // examined either way.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // The strong pointer lasts for one pass of the loop, so the server can be destroyed during the
    // next wait.
    auto self = weak.lock();
    if (!self) co_return;
    ConnPtr expired;
    {
      std::lock_guard l(self->mu_);
      auto it = self->sessions_.find(token);
      // Remove got there first, so there is nothing left to close.
      if (it == self->sessions_.end()) co_return;
      const auto idle = std::chrono::steady_clock::now() - it->second.last_active;
      if (idle >= ttl) {
        expired = std::move(it->second.conn);
        self->sessions_.erase(it);
      } else {
        // Sleeps only for what is left: with a 120 second limit and a last use 50 seconds ago, it
        // wakes after another 70. The 50 ms floor prevents a run of tiny waits near the limit.
        wait = std::max<std::chrono::steady_clock::duration>(ttl - idle, std::chrono::milliseconds(50));
      }
    }
    if (expired) {
      (void)expired->Close();
      co_return;
    }
  }
}

// Reads the whole upload before delivering any of it, so an oversized or broken body leaves the
// session untouched. In poll mode the lines are then delivered one by one, so those ahead of an
// undecodable line have already gone through when 400 is sent.
Task<HandleResult> TunnelServer::Push(Request& r, const std::string& token, bool poll) {
  ConnPtr session = Get(token);
  if (!session) co_return co_await Answer(r.conn, 403, "forbidden");
  auto body = BodyReader::For(r.conn, std::move(r.buffered), r.head);
  if (!body) co_return co_await Answer(r.conn, 400, "bad request");
  auto all = co_await (*body)->ReadAll(kMaxPushBytes);
  if (!all) {
    // Matches the message produced by BodyReader::ReadAll; other failures count as a bad request.
    if (all.error().Text() == "body too large") co_return co_await Answer(r.conn, 413, "too large");
    co_return co_await Answer(r.conn, 400, "bad request");
  }
  // Holds references to this call's token and session, so each delivery must be awaited before
  // Push returns, as it is below.
  auto deliver = [this, &token, &session](std::span<const uint8_t> data) -> Task<bool> {
    if (data.empty()) co_return true;
    (void)session->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    auto w = co_await session->Write(data);
    (void)session->SetWriteDeadline({});
    // A failed write, the 30 second timeout included, may leave a gap in the byte stream, so the
    // session is dropped and the client is told 410.
    if (!w) Remove(token);
    co_return w.has_value();
  };
  if (!poll) {
    const bool ok = co_await deliver(Bytes(*all));
    if (!ok) co_return co_await Answer(r.conn, 410, "gone");
    co_return co_await Answer(r.conn, 200, "");
  }
  std::string_view rest = *all;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const std::string_view line = Trim(rest.substr(0, lf));
    // The body is complete, so a last line without a newline is decoded too, whereas
    // DecodePollLines would hold it back for more input.
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (line.empty()) continue;
    auto data = b64::DecodeBase64As(line, b64::Base64Alphabet::Std);
    if (!data) co_return co_await Answer(r.conn, 400, "bad request");
    const bool ok = co_await deliver(Bytes(*data));
    if (!ok) co_return co_await Answer(r.conn, 410, "gone");
  }
  co_return co_await Answer(r.conn, 200, "");
}

// Streams session data to the client until a read times out, the session ends or a write fails.
// After a timeout the session stays, and the client is expected to pull again with the same token.
Task<HandleResult> TunnelServer::Pull(Request& r, const std::string& token, bool poll) {
  ConnPtr session = Get(token);
  if (!session) co_return co_await Answer(r.conn, 403, "forbidden");
  bool ended = false;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(token);
    ended = it != sessions_.end() && it->second.read_done;
  }
  // A client that pulls again after the end learns it instead of polling until the session expires.
  if (ended) co_return co_await Answer(r.conn, 410, "gone");
  // The head goes out before any data is available, so the client need not wait for it. From here
  // on the status is fixed, and later failures can only end the body.
  if (auto w = co_await WriteAll(*r.conn, kStreamingHead); !w) {
    (void)r.conn->Close();
    co_return HandleResult{ConnVerdict::kDone, nullptr, w.error()};
  }
  // In poll mode a full buffer becomes at most 43692 base64 characters, which stays within the
  // 65536 that DecodePollLines accepts for a line.
  std::vector<uint8_t> buf(32768);
  for (;;) {
    (void)session->SetReadDeadline(std::chrono::steady_clock::now() + pull_read_timeout_);
    auto n = co_await session->Read(buf);
    if (!n) {
      const common::Error& e = n.error();
      // A quiet session is the normal case, not a failure: the response ends and the session is
      // kept. A poll client gets an empty line, which its decoder skips.
      if (e.Timeout()) {
        if (poll) {
          const std::string empty_line = Chunk(Bytes("\n"));
          (void)co_await WriteAll(*r.conn, empty_line);
        }
      } else if (!e.Is(common::errors::ErrEOF) && !e.Is(common::errors::ErrClosedPipe) &&
                 !e.Is(common::errors::ErrClosed)) {
        // An error other than a timeout or an orderly end means the session cannot go on, so it is
        // removed at once.
        Remove(token);
      } else {
        std::lock_guard l(mu_);
        // The entry stays in the map, so the next pull finds this flag and gets 410 instead of the
        // 403 for an unknown token. The map is searched again because the session may have been
        // removed during the read.
        if (auto it = sessions_.find(token); it != sessions_.end()) it->second.read_done = true;
      }
      break;
    }
    std::string out;
    if (poll) {
      out = b64::EncodeBase64(std::string_view(reinterpret_cast<const char*>(buf.data()), *n),
                              b64::Base64Alphabet::Std);
      // The newline marks where one piece ends, independent of the HTTP chunks: "abc" is sent as
      // "YWJj" plus a newline.
      out += '\n';
    } else {
      out.assign(reinterpret_cast<const char*>(buf.data()), *n);
    }
    const std::string chunk = Chunk(Bytes(out));
    if (auto w = co_await WriteAll(*r.conn, chunk); !w) break;
  }
  (void)co_await WriteAll(*r.conn, "0\r\n\r\n");
  co_await EndAnswered(r.conn);
  co_return Done();
}

// Carries the whole tunnel on one request without token or session. The response head is sent
// before the request body is read, so both directions can flow at once; after that no error status
// can follow, and a bad content-length simply closes the connection.
Task<HandleResult> TunnelServer::SingleStream(Request& r) {
  if (auto w = co_await WriteAll(*r.conn, kStreamingHead); !w) {
    (void)r.conn->Close();
    co_return HandleResult{ConnVerdict::kDone, nullptr, w.error()};
  }
  auto body = BodyReader::For(r.conn, std::move(r.buffered), r.head);
  if (!body) {
    (void)r.conn->Close();
    co_return HandleResult{ConnVerdict::kDone, nullptr, body.error()};
  }
  co_return HandleResult{ConnVerdict::kTunnel, std::make_shared<BodyConn>(r.conn, std::move(*body)),
                         std::nullopt};
}

// Everything that may call Reject comes before the 101 answer, while the request can still be
// replayed. After that answer, a failure closes the connection.
Task<HandleResult> TunnelServer::HandleWS(Request& r) {
  if (!r.target) co_return co_await Reject(r, 400);
  if (!r.below_root || r.sub_path != "/ws") co_return co_await Reject(r, 404);
  if (Upper(Trim(r.head.method)) != "GET") co_return co_await Reject(r, 400);
  bool upgrade = Lower(Trim(r.head.Get("upgrade"))) == "websocket";
  bool connection = false;
  const std::string connection_header = r.head.Get("connection");
  std::string_view tokens = connection_header;
  // The Connection header is a comma-separated list, so "keep-alive, Upgrade" has to match as well
  // as "Upgrade" alone.
  while (!tokens.empty()) {
    const size_t comma = tokens.find(',');
    if (Lower(Trim(tokens.substr(0, comma))) == "upgrade") connection = true;
    tokens = comma == std::string_view::npos ? std::string_view{} : tokens.substr(comma + 1);
  }
  const std::string key(Trim(r.head.Get("sec-websocket-key")));
  if (!upgrade || !connection || key.empty()) co_return co_await Reject(r, 400);
  if (!Verify(r, "ws", "/ws")) co_return co_await Reject(r, 404);
  std::vector<uint8_t> early;
  const std::string ed(Trim(r.target->Query("ed")));
  if (!ed.empty()) {
    auto raw = b64::DecodeBase64As(ed, b64::Base64Alphabet::RawURL);
    if (!raw) co_return co_await Reject(r, 400);
    early.assign(raw->begin(), raw->end());
  }
  std::optional<PreparedServerEarlyHandshake> prepared;
  if (!early.empty() && prepare_) {
    auto p = co_await prepare_(std::move(early));
    if (!p) co_return co_await Reject(r, 404);
    prepared = std::move(*p);
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  // The client checks this value, derived from its key, before it accepts the switch to WebSocket.
  answer += "Sec-WebSocket-Accept: " + transport::vmess::SecAccept(key) + "\r\n";
  // A 101 answer has no body, so the early handshake's response travels in a header.
  if (prepared && !prepared->ResponsePayload.empty()) {
    const auto& p = prepared->ResponsePayload;
    answer += "X-Sudoku-Early: " +
              b64::EncodeBase64(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()),
                                b64::Base64Alphabet::RawURL) +
              "\r\n";
  }
  answer += "\r\n";
  if (auto w = co_await WriteAll(*r.conn, answer); !w) {
    (void)r.conn->Close();
    co_return Done();
  }
  ConnPtr inner = r.conn;
  // A client may send frames right behind its request, and these were read together with the head.
  // They go in front of the stream, or the WebSocket layer would miss its first frames.
  if (!r.buffered.empty()) {
    inner = common::net::NewCachedConn(inner, std::vector<uint8_t>(r.buffered.begin(), r.buffered.end()));
  }
  auto ex = co_await boost::asio::this_coro::executor;
  ConnPtr ws = transport::vmess::NewWebsocketConn(inner, false, ex);
  if (prepared && prepared->WrapConn) {
    // The wrapper goes around the WebSocket stream, not the raw connection, so it works on the
    // content of the frames.
    auto wrapped = prepared->WrapConn(ws);
    if (!wrapped) {
      (void)ws->Close();
      co_return Done();
    }
    co_return HandleResult{ConnVerdict::kTunnel,
                           std::make_shared<EarlyHandshakeConn>(std::move(*wrapped), prepared->UserHash),
                           std::nullopt};
  }
  co_return HandleResult{ConnVerdict::kTunnel, std::move(ws), std::nullopt};
}

}  // namespace transport::sudoku::tunnel
