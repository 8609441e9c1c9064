/*
 * Serves HTTP/1.x proxy clients: NewWithConfig opens the listener, and an accepted connection gets
 * its own Session through HandleConn. Session::Run reads one head at a time, authenticates it and
 * passes it to Serve, which tunnels CONNECT, hands upgrades to Upgrade or forwards a plain request
 * and relays the answer. Upstreams are in-memory pipes whose far end goes to the tunnel, and
 * reusable ones wait in a pool for the same user. A background watch cancels the session's context
 * when the client leaves. The steps share one buffered client connection, so a step must consume
 * no more than its own bytes.
 */
#include "listener/http/server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <tuple>
#include <vector>

#include "common/net/bufio.h"
#include "common/net/pipe.h"
#include "common/net/relay.h"
#include "common/netip.h"
#include "common/runtime.h"
#include "common/sync/event.h"
#include "component/ca/config.h"
#include "component/http/message.h"
#include "component/tls/base64.h"
#include "component/tls/tls_conn.h"
#include "listener/http/framing.h"
#include "listener/metadata/builders.h"
#include "listener/serve/listen.h"
#include "log/log.h"
#include "transport/http/codec.h"
#include "transport/socks5/addr.h"

namespace listener::http {

using common::Result;
using common::net::BufferedConn;
using common::net::BufferedConnPtr;
using common::net::Conn;
using common::net::ConnPtr;
using common::net::Task;
using component::http::Header;
using transport::http::ErrHeadTooLarge;
using transport::http::ErrMalformed;
using transport::http::FindHeadEnd;
using transport::http::Framing;
using transport::http::kMaxHeadBytes;
using transport::http::kMaxHeaderFields;
using transport::http::kMaxLineBytes;
using transport::http::ParseChunkSize;
using transport::http::ParseRequestHead;
using transport::http::ParseResponseHead;
using transport::http::RequestFraming;
using transport::http::RequestHead;
using transport::http::ResponseFraming;
using transport::http::ResponseHead;
using transport::http::SerializeRequest;
using transport::http::SerializeResponse;
using transport::http::StatusText;

namespace {

constexpr const char* kDefaultName = "DEFAULT-HTTP";
constexpr size_t kMaxIdleUpstreams = 100;
constexpr std::chrono::seconds kOriginTLSHandshakeTimeout{10};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> SplitComma(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t c = v.find(',', start);
    out.emplace_back(Trim(v.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start)));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

// Reads one message head from `c`, consuming exactly its bytes.
Task<Result<std::string>> ReadHead(BufferedConn& c, size_t limit) {
  std::string head;
  while (true) {
    // Waits for a byte only when the buffer is empty; the second Peek then asks just for what is
    // already buffered.
    if (c.Buffered() == 0) {
      auto p = co_await c.Peek(1);
      if (p.data.empty()) co_return common::Fail(p.err ? *p.err : common::errors::ErrEOF);
    }
    auto p = co_await c.Peek(static_cast<int>(c.Buffered()));
    size_t old = head.size();
    head.append(reinterpret_cast<const char*>(p.data.data()), p.data.size());
    // The blank line may be split between two reads, so the search steps back three bytes. With
    // 100 bytes held and a read that starts with the final line feed, it begins at 97 and sees the
    // whole ending.
    size_t from = old >= 3 ? old - 3 : 0;
    if (auto end = FindHeadEnd(std::string_view(head).substr(from))) {
      size_t total = from + *end;
      if (total > limit) co_return common::Fail(ErrHeadTooLarge);
      head.resize(total);
      // Earlier rounds have already discarded `old` bytes, so only the rest of the head goes now.
      // If old is 100, the read brought 60 and the head ends at 130, 30 are discarded and 30 stay
      // for the body.
      co_await c.Discard(static_cast<int>(total - old));
      co_return head;
    }
    if (head.size() > limit) co_return common::Fail(ErrHeadTooLarge);
    co_await c.Discard(static_cast<int>(p.data.size()));
  }
}

// The coroutine holds only a view, so the caller's string must live until the write has been
// awaited; the callers here keep it in a named local.
Task<Result<void>> WriteAll(Conn& c, std::string_view s) {
  auto r = co_await c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  if (!r) co_return common::Fail(r.error());
  co_return Result<void>{};
}

// Copies exactly n bytes; a null destination discards them.
Task<Result<void>> CopyN(BufferedConn& src, Conn* dst, uint64_t n) {
  std::vector<uint8_t> buf(std::min<uint64_t>(n, 32 * 1024));
  while (n > 0) {
    auto got =
        co_await src.Read(std::span(buf.data(), static_cast<size_t>(std::min<uint64_t>(n, buf.size()))));
    // An end of stream before n bytes is a truncated body, so it is reported as ErrUnexpectedEOF
    // and does not pass for a normal end.
    if (!got)
      co_return common::Fail(got.error().Is(common::errors::ErrEOF) ? common::errors::ErrUnexpectedEOF
                                                                    : got.error());
    if (*got == 0) continue;
    if (dst) {
      auto w = co_await dst->Write(std::span(buf.data(), *got));
      if (!w) co_return common::Fail(w.error());
    }
    n -= *got;
  }
  co_return Result<void>{};
}

// Here the close is the end of the body, so ErrEOF counts as success; a truncated body cannot be
// told apart from a whole one.
Task<Result<void>> CopyUntilEOF(BufferedConn& src, Conn& dst) {
  std::vector<uint8_t> buf(32 * 1024);
  while (true) {
    auto got = co_await src.Read(buf);
    if (!got) {
      if (got.error().Is(common::errors::ErrEOF)) co_return Result<void>{};
      co_return common::Fail(got.error());
    }
    auto w = co_await dst.Write(std::span(buf.data(), *got));
    if (!w) co_return common::Fail(w.error());
  }
}

// Relays a chunked body exactly to its end, checking it on the way.
Task<Result<void>> RelayChunked(BufferedConn& src, Conn* dst, bool strict) {
  ChunkedScanner scan(strict);
  while (!scan.Done()) {
    if (src.Buffered() == 0) {
      auto p = co_await src.Peek(1);
      if (p.data.empty()) {
        bool eof = !p.err || p.err->Is(common::errors::ErrEOF);
        co_return common::Fail(eof ? common::errors::ErrUnexpectedEOF : *p.err);
      }
    }
    auto p = co_await src.Peek(static_cast<int>(src.Buffered()));
    auto n = scan.Feed(std::string_view(reinterpret_cast<const char*>(p.data.data()), p.data.size()));
    // Bytes are written on only after the scanner has accepted them. A fault leaves this batch
    // unsent, though earlier batches may already be with the receiver.
    if (!n) co_return common::Fail(n.error());
    if (dst && *n > 0) {
      auto w = co_await dst->Write(p.data.first(*n));
      if (!w) co_return common::Fail(w.error());
    }
    // Discards what the scanner took and no more: after the last chunk the remaining bytes belong
    // to the next message.
    co_await src.Discard(static_cast<int>(*n));
  }
  co_return Result<void>{};
}

// A body from a client (`strict`) is held to the letter of its framing.
Task<Result<void>> CopyBody(BufferedConn& src, Conn* dst, Framing f, bool strict) {
  switch (f.kind) {
    case Framing::kNone:
      co_return Result<void>{};
    case Framing::kLength:
      co_return co_await CopyN(src, dst, f.length);
    case Framing::kChunked:
      co_return co_await RelayChunked(src, dst, strict);
    case Framing::kUntilClose:
      // A body that ends only at the close leaves no next message to drain towards, so a null
      // destination is refused here.
      if (!dst) co_return common::Fail(ErrMalformed);
      co_return co_await CopyUntilEOF(src, *dst);
  }
  co_return Result<void>{};
}

// Upgrade uses this instead of PrepareForward because the Connection and Upgrade fields have to
// reach the other side.
void RemoveProxyHeaders(Header& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}

bool IsUpgrade(const Header& h) {
  for (auto v : h.Values("Connection")) {
    for (auto& n : SplitComma(v)) {
      if (component::http::EqualFold(n, "Upgrade")) return true;
    }
  }
  return false;
}

struct Url {
  std::string scheme, host, path;  // path includes the query; "/" when empty
};

// An absolute URI; none for an origin-form or malformed target.
std::optional<Url> ParseAbsolute(std::string_view t) {
  size_t s = t.find("://");
  if (s == std::string_view::npos || s == 0) return std::nullopt;
  Url u;
  u.scheme = Lower(t.substr(0, s));
  t.remove_prefix(s + 3);
  size_t end = t.find_first_of("/?#");
  std::string_view authority = t.substr(0, end);
  // Drops user information up to the last '@'. Together with the steps below, a target that reads
  // u@h:81?q#f after its scheme gives host "h:81" and path "/?q".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  u.host = std::string(authority);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : t.substr(end);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  u.path = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return u;
}

// The host without brackets or port.
std::string HostName(std::string_view host) {
  if (auto split = common::SplitHostPort(host)) return split->first;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// host:port for dialing, `default_port` when the host has none.
std::string DialTarget(std::string_view host, std::string_view default_port = "80") {
  auto split = common::SplitHostPort(host);
  if (split) return common::JoinHostPort(split->first, split->second);
  return common::JoinHostPort(HostName(host), default_port);
}

struct Rejection {
  int status = 0;  // 0: accepted
  std::string user;
};

Rejection Authenticate(const Header& h, const auth::AuthenticatorPtr& authn, const std::string& client) {
  std::string credential;
  if (auto v = h.Get("Proxy-Authorization");
      v && v->size() >= 6 && component::http::EqualFold(v->substr(0, 6), "Basic "))
    credential = std::string(*v);
  // Without a Basic credential the client is asked for one with 407; one that is present but wrong
  // ends in 403 below. With no authenticator the request goes on.
  if (credential.empty() && authn) return {407, ""};
  std::string user, pass;
  bool decoded = false;
  if (!credential.empty()) {
    auto raw = component::tls::DecodeBase64Std(std::string_view(credential).substr(6));
    if (raw) {
      std::string text(raw->begin(), raw->end());
      // Splits at the first colon, so a password may hold further ones: "user:a:b" is user "user"
      // with password "a:b". Text without a colon stays undecoded and is refused when an
      // authenticator is set.
      if (auto colon = text.find(':'); colon != std::string::npos) {
        user = text.substr(0, colon);
        pass = text.substr(colon + 1);
        decoded = true;
      }
    }
  }
  if (!authn || (decoded && authn->Verify(user, pass))) {
    logging::Debugln("Auth success from {} -> {}", client, user);
    return {0, user};
  }
  logging::Infoln("Auth failed from {}", client);
  return {403, user};
}

ResponseHead LocalResponse(const RequestHead& req, int status) {
  ResponseHead r;
  r.major = req.major;
  r.minor = req.minor;
  r.status = status;
  r.reason = std::string(StatusText(status));
  r.header.Set("Content-Length", "0");
  return r;
}

struct Upstream {
  std::string key;  // scheme and dial target
  BufferedConnPtr conn;
};

// Watches the client while a plain request is in flight: it waits for one byte (which stays buffered
// for the next request) and cancels the connection's context when that wait fails, so that a client
// gone away aborts the upstream request. The next request is read once `done` is set.
struct DisconnectWatch {
  common::sync::Event done;
};

// Peek consumes nothing, so the byte is still there for ReadHead. The task holds its own
// references to the connection and the watch because it is spawned and may outlive the Session.
Task<void> WatchClient(BufferedConnPtr conn, std::shared_ptr<DisconnectWatch> watch,
                       common::CancelFunc cancel) {
  auto p = co_await conn->Peek(1);
  if (p.data.empty()) cancel();
  watch->done.Set();
}

class Session {
 public:
  Session(BufferedConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store,
          listener::metadata::Additions additions)
      : conn_(std::move(conn)), tunnel_(tunnel), store_(std::move(store)), additions_(std::move(additions)) {
    // Reserves the last slot, which Run overwrites with the user of the current request; without
    // it back() would replace one of the listener's own additions.
    additions_.push_back(listener::metadata::Placeholder());
    client_ = conn_->RemoteAddr().String();
    std::tie(ctx_, cancel_) = common::Context::WithCancel(common::Context::Background());
  }
  ~Session() {
    cancel_();
    CloseIdle();
  }

  Task<void> Run();

 private:
  // The connection was handed on (CONNECT, Upgrade) when true.
  Task<bool> Serve(RequestHead req, bool keep, bool& close);
  // Success means just that the target was parsed and a pipe made. The tunnel runs separately, so
  // a failure to reach the target shows up later, when the pipe is read or written.
  Task<Result<BufferedConnPtr>> Dial(const std::string& target);
  // Over TLS to the origin, which is checked against the trusted roots under `server_name`.
  Task<Result<BufferedConnPtr>> DialTLS(const std::string& target, const std::string& server_name);
  // The watch reads from `conn_`, so it may start only when nothing of the current request is left
  // to read.
  void StartWatch() {
    watch_ = std::make_shared<DisconnectWatch>();
    common::Spawn(WatchClient(conn_, watch_, cancel_));
  }
  Task<void> Upgrade(RequestHead req, Url url);
  void CloseIdle() {
    for (auto& u : idle_) (void)u.conn->Close();
    idle_.clear();
  }

  BufferedConnPtr conn_;
  constant::Tunnel& tunnel_;
  auth::AuthStorePtr store_;
  listener::metadata::Additions additions_;
  std::string client_;
  std::string user_;
  // The user whose upstreams are in `idle_`; a change of user empties the pool before the next
  // lookup.
  std::string last_user_;
  std::vector<Upstream> idle_;
  // Shared by every request of the connection; cancelled when the client goes away or the session ends.
  common::Context ctx_ = common::Context::Background();
  common::CancelFunc cancel_;
  std::shared_ptr<DisconnectWatch> watch_;
};

Task<Result<BufferedConnPtr>> Session::Dial(const std::string& target) {
  auto addr = transport::socks5::ParseDestination(target);
  if (!addr) co_return common::Fail(transport::socks5::ReplyError(transport::socks5::ErrAddressNotSupported));
  auto [near, far] = common::net::Pipe();
  auto [c, metadata] = listener::metadata::NewHTTP(*addr, *conn_, far, additions_);
  common::Spawn(tunnel_.HandleTCPConn(std::move(c), std::move(metadata)));
  co_return common::net::NewBufferedConn(near);
}

Task<Result<BufferedConnPtr>> Session::DialTLS(const std::string& target, const std::string& server_name) {
  auto cfg = component::ca::GetTLSConfig({});
  if (!cfg) co_return common::Fail(cfg.error());
  (*cfg)->server_name = server_name;
  auto up = co_await Dial(target);
  if (!up) co_return common::Fail(up.error());
  auto tls = component::tls::TlsConn::Client(*up, **cfg);
  if (!tls) {
    (void)(*up)->Close();
    co_return common::Fail(tls.error());
  }
  auto [hctx, cancel] = common::Context::WithTimeout(ctx_, kOriginTLSHandshakeTimeout);
  auto hs = co_await (*tls)->Handshake(hctx);
  cancel();
  if (!hs) {
    (void)(*tls)->Close();
    co_return common::Fail(hs.error());
  }
  co_return common::net::NewBufferedConn(*tls);
}

Task<void> Session::Run() {
  auto authn = store_->Authenticator();
  while (true) {
    if (watch_) {
      // The watch's byte is the start of the next request.
      co_await watch_->done.Wait();
      // Serve starts a watch after a body only if `watch_` is null, so a stale one would leave
      // that request unwatched.
      watch_.reset();
    }
    auto head = co_await ReadHead(*conn_, kMaxHeadBytes);
    // An unreadable or malformed head gets no answer, as LocalResponse needs a parsed request; the
    // connection is just closed.
    if (!head) break;
    auto req = ParseRequestHead(*head);
    if (!req) break;
    bool close = false;
    bool handed_on = false;
    {
      // Only Proxy-Connection can keep a plain client connection open; an HTTP/1.1 request without
      // it is answered and closed. Trim and Lower make " Keep-ALIVE " count.
      bool keep = Lower(Trim(req->header.Get("Proxy-Connection").value_or(""))) == "keep-alive";
      auto rejection = Authenticate(req->header, authn, client_);
      additions_.back() = listener::metadata::WithInUser(rejection.user);
      user_ = rejection.user;
      if (rejection.status != 0) {
        // The body of a refused request is not read for a client that has not authenticated: the
        // connection closes after the answer instead.
        auto framing = RequestFraming(req->header);
        if (!framing || framing->kind != Framing::kNone) keep = false;
        auto resp = LocalResponse(*req, rejection.status);
        if (rejection.status == 407) resp.header.Set("Proxy-Authenticate", "Basic");
        if (!keep) {
          close = true;
          resp.header.Set("Connection", "close");
        } else {
          resp.header.Set("Proxy-Connection", "keep-alive");
          resp.header.Set("Connection", "keep-alive");
          resp.header.Set("Keep-Alive", "timeout=4");
        }
        const std::string head = SerializeResponse(resp);
        auto w = co_await WriteAll(*conn_, head);
        if (!w || close) break;
        continue;
      }
      handed_on = co_await Serve(std::move(*req), keep, close);
    }
    // The connection went to the tunnel or was closed by Upgrade, so Run must not touch it.
    if (handed_on) co_return;
    if (close) break;
  }
  (void)conn_->Close();
}

Task<bool> Session::Serve(RequestHead req, bool keep, bool& close) {
  if (req.method == "CONNECT") {
    // The 200 is sent before the tunnel is asked to connect, so a failure to reach the target can
    // no longer be reported as a status.
    std::string line =
        fmt::format("HTTP/{}.{} {:03d} {}\r\n\r\n", req.major, req.minor, 200, "Connection established");
    auto w = co_await WriteAll(*conn_, line);
    if (!w) {
      close = true;
      co_return false;
    }
    component::http::Request r;
    r.method = req.method;
    r.url = req.target;
    // Passing the buffered connection keeps bytes that arrived along with the CONNECT head; they
    // are the tunnel's first data.
    auto [c, metadata] = listener::metadata::NewHTTPS(r, conn_, additions_);
    co_await tunnel_.HandleTCPConn(std::move(c), std::move(metadata));
    co_return true;
  }

  auto url = ParseAbsolute(req.target);
  // A non-empty Host field overrides the host of the URI, for dialing too. Port 80 is then cut:
  // for an http target, a Host of "b:80" is sent on as "b" and dialed as "b" with the default port
  // 80.
  if (auto host = req.header.Get("Host"); host && !host->empty() && url) url->host = std::string(*host);
  if (url) {
    url->host = NormalizeHost(url->host);
    req.header.Set("Host", url->host);
  }
  // A body that cannot be framed for certain is refused, and the connection with it.
  auto framing = RequestFraming(req.header);
  if (!framing) {
    // With the length in doubt there is no telling where the next request starts, so the
    // connection cannot be kept.
    close = true;
    auto resp = LocalResponse(req, 400);
    resp.header.Set("Connection", "close");
    const std::string head = SerializeResponse(resp);
    (void)co_await WriteAll(*conn_, head);
    co_return false;
  }
  if (IsUpgrade(req.header) && url && !url->host.empty()) {
    co_await Upgrade(std::move(req), *url);
    co_return true;
  }
  if (user_ != last_user_) {
    // Pooled upstreams carry the record of the user they were opened for.
    CloseIdle();
    last_user_ = user_;
  }

  ResponseHead resp;
  BufferedConnPtr upstream;
  std::string key;
  Framing resp_framing;
  bool resp_close = false;
  const bool tls = url && url->scheme == "https";
  common::CancelRegistration abort;
  if (!url || url->host.empty() || (url->scheme != "http" && !tls)) {
    // The body is read and dropped so that the next request starts at the right byte. A missing
    // host or a malformed body gives 400, a scheme such as ftp gives 502.
    auto drained = co_await CopyBody(*conn_, nullptr, *framing, true);
    if (!drained) close = true;
    bool bad = !url || url->host.empty() || (!drained && drained.error().Is(ErrMalformed));
    resp = LocalResponse(req, bad ? 400 : 502);
  } else {
    PrepareForward(req.header, *framing);
    req.target = url->path;
    const std::string target = DialTarget(url->host, tls ? "443" : "80");
    // The scheme is part of the key, so a plain and a TLS upstream to the same address are not
    // mixed up.
    key = url->scheme + "://" + target;
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->key == key) {
        upstream = it->conn;
        // Taken out of the pool while in use and put back only after a complete exchange, so a
        // broken upstream is not found again.
        idle_.erase(it);
        break;
      }
    }
    if (!upstream) {
      Result<BufferedConnPtr> d;
      if (tls) {
        const std::string server_name = HostName(url->host);
        d = co_await DialTLS(target, server_name);
      } else {
        d = co_await Dial(target);
      }
      if (d) upstream = *d;
    }
    bool ok = false;
    bool bad_body = false;
    if (upstream) {
      // A client gone away aborts the request: the upstream is closed under it.
      abort = ctx_.OnCancel([up = upstream](const common::Error&) { (void)up->Close(); });
      // With no body the next byte from the client already belongs to the following request, so
      // watching can begin before the head is sent. With one, the watch has to wait until CopyBody
      // has stopped reading.
      if (framing->kind == Framing::kNone) StartWatch();
      const std::string head = SerializeRequest(req);
      auto w = co_await WriteAll(*upstream, head);
      if (w) {
        w = co_await CopyBody(*conn_, upstream.get(), *framing, true);
        // Separates a fault in the client's chunks, answered with 400, from a broken read or
        // write, answered with 502.
        bad_body = !w && w.error().Is(ErrMalformed);
      }
      if (!w) close = true;  // the client's body may be half read
      if (w && !watch_) StartWatch();
      while (w) {
        auto rh = co_await ReadHead(*upstream, kMaxHeadBytes);
        if (!rh) break;
        auto parsed = ParseResponseHead(*rh);
        if (!parsed) break;
        if (parsed->status >= 100 && parsed->status < 200) continue;  // interim answers are not relayed
        auto f = ResponseFraming(*parsed, req.method);
        if (!f) break;
        resp = std::move(*parsed);
        resp_framing = *f;
        ok = true;
        break;
      }
    }
    if (!ok) {
      if (upstream) (void)upstream->Close();
      upstream.reset();
      resp = LocalResponse(req, bad_body ? 400 : 502);
    } else {
      // Read before PrepareForward, which removes the Connection fields. HTTP/1.0 answers and
      // bodies ended by a close also rule out reuse of the upstream.
      for (auto v : resp.header.Values("Connection")) {
        for (auto& n : SplitComma(v)) resp_close |= component::http::EqualFold(n, "close");
      }
      if (resp.major == 1 && resp.minor == 0) resp_close = true;
      if (resp_framing.kind == Framing::kUntilClose) resp_close = true;
      PrepareForward(resp.header, resp_framing);
    }
  }

  bool until_close = upstream && resp_framing.kind == Framing::kUntilClose;
  // If the upstream is closing, the client connection closes as well, except when the answer has a
  // positive length: with Content-Length 5 it can stay open, with 0 or a chunked body it does not.
  if (!keep) {
    close = true;
  } else if (!(resp_framing.kind == Framing::kLength && resp_framing.length > 0)) {
    close = close || (upstream && resp_close);
  }
  if (until_close) close = true;
  if (!close) {
    resp.header.Set("Proxy-Connection", "keep-alive");
    resp.header.Set("Connection", "keep-alive");
    resp.header.Set("Keep-Alive", "timeout=4");
  } else {
    resp.header.Set("Connection", "close");
  }
  const std::string head = SerializeResponse(resp);
  auto w = co_await WriteAll(*conn_, head);
  if (!w) close = true;
  if (upstream) {
    bool reusable = w.has_value() && !resp_close;
    if (w) {
      // The head is already out, so a copy that fails midway can be signalled only by closing.
      // Chunks from the origin are checked in the lenient mode.
      auto copied = co_await CopyBody(*upstream, conn_.get(), resp_framing, false);
      if (!copied) {
        close = true;
        reusable = false;
      }
    }
    // The callback holds this upstream and would close it in the pool on a later cancel. After the
    // reset the context is checked, because the callback may have run already.
    abort.Reset();
    if (ctx_.Done()) reusable = false;
    if (reusable && idle_.size() < kMaxIdleUpstreams) {
      idle_.push_back({key, upstream});
    } else {
      (void)upstream->Close();
    }
  }
  co_return false;
}

Task<void> Session::Upgrade(RequestHead req, Url url) {
  RemoveProxyHeaders(req.header);
  req.target = url.path;
  const std::string target = DialTarget(url.host);
  auto up = co_await Dial(target);
  if (!up) {
    (void)conn_->Close();
    co_return;
  }
  BufferedConnPtr upstream = *up;
  bool ok = false;
  ResponseHead resp;
  Framing f;
  const std::string head = SerializeRequest(req);
  auto w = co_await WriteAll(*upstream, head);
  if (w) {
    auto rh = co_await ReadHead(*upstream, kMaxHeadBytes);
    if (rh) {
      auto parsed = ParseResponseHead(*rh);
      if (parsed) {
        auto framing = ResponseFraming(*parsed, req.method);
        if (framing) {
          resp = std::move(*parsed);
          f = *framing;
          ok = true;
        }
      }
    }
  }
  if (ok) {
    RemoveProxyHeaders(resp.header);
    const std::string head = SerializeResponse(resp);
    ok = (co_await WriteAll(*conn_, head)).has_value();
  }
  // After a 101 the bytes are no longer HTTP, and Relay gets the buffered connections so that data
  // read past either head is not lost.
  if (ok && resp.status == 101) {
    co_await common::net::Relay(conn_, upstream);
  } else if (ok) {
    (void)co_await CopyBody(*upstream, conn_.get(), f, false);
  }
  (void)upstream->Close();
  (void)conn_->Close();
}

}  // namespace

std::string NormalizeHost(std::string_view host) {
  auto split = common::SplitHostPort(host);
  if (!split || split->second != "80") return std::string(host);
  // The split takes the brackets off, so a host that still has a colon is an IPv6 address and gets
  // them back.
  if (split->first.find(':') != std::string::npos) return "[" + split->first + "]";
  return split->first;
}

Task<void> HandleConn(ConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store,
                      listener::metadata::Additions additions) {
  auto session = std::make_shared<Session>(common::net::NewBufferedConn(std::move(conn)), tunnel,
                                           std::move(store), std::move(additions));
  co_await session->Run();
}

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const { return state_->listener->ListenAddr().String(); }

common::Result<void> Listener::Close() {
  state_->closed.store(true);
  return state_->listener->Close();
}

Task<Result<std::unique_ptr<Listener>>> NewWithConfig(config::AuthServer cfg, constant::Tunnel& tunnel,
                                                      listener::metadata::Additions additions) {
  // Taken before the defaults are filled in, since afterwards the list is no longer empty.
  bool is_default = additions.empty();
  if (is_default)
    additions = {listener::metadata::WithInName(kDefaultName), listener::metadata::WithSpecialRules("")};
  auto ln = co_await serve::OpenListener(cfg);
  if (!ln) co_return common::Fail(ln.error());
  std::unique_ptr<Listener> l(new Listener);
  l->state_ = std::make_shared<serve::ListenState>();
  l->state_->listener = *ln;
  l->addr_ = cfg.Listen;
  constant::Tunnel* t = &tunnel;
  // The handler passes a copy of `additions` to each connection, so a session changing its last
  // slot does not affect another. The tunnel is captured as a pointer and must outlive the
  // connections.
  serve::StartAccept(l->state_, cfg.AuthStore, is_default,
                     [t, additions](ConnPtr c, auth::AuthStorePtr store) {
                       return HandleConn(std::move(c), *t, std::move(store), additions);
                     });
  co_return l;
}

}  // namespace listener::http
