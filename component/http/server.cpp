/*
 * Accepts connections and runs one coroutine for each, which speaks HTTP/1.x itself and passes the
 * connection to ServeHttp2 when ALPN, a client preface or an h2c upgrade selects HTTP/2. A round
 * of the HTTP/1.x loop parses one request under limits, makes it a Request or a refusal, calls the
 * handler and writes the result; streamed bodies bypass the parser and serializer and use the
 * connection directly. The Server, its accept loops and its connections share one State, whose
 * mutex guards the closed flag, the listener and the tracked connections. Close shuts these, and
 * the coroutines end on the errors that follow.
 */
#include "component/http/server.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <mutex>
#include <set>

#include "common/net/accept_backoff.h"
#include "common/net/sharded_listener.h"
#include "common/runtime.h"
#include "component/http/bounded_parser.h"
#include "component/http/chunked.h"
#include "component/http/conn_stream.h"
#include "component/http/http2_server.h"
#include "component/tls/base64.h"
#include "component/tls/tls_conn.h"

namespace component::http {

// This default makes two writes under one deadline, so a chunked body carries two chunks with the
// same bytes in the same order. If the first write fails, `data` is not tried.
common::net::Task<common::Result<void>> BodyWriter::WritePieces(
    std::string_view head, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  auto w = co_await Write(head, deadline);
  if (!w || data.empty()) co_return w;
  co_return co_await Write(data, deadline);
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using common::net::ConnPtr;
using common::net::Task;

// Held by shared_ptr, so accept loops and connection tasks can outlive the Server. The handler and
// options are set before any task starts and are read without the lock.
struct Server::State {
  Handler handler;
  ServerOptions options;
  std::mutex mu;
  bool closed = false;
  common::net::ListenerPtr listener;
  std::set<ConnPtr> conns;

  // The check and the insert share one lock: a connection is either refused or in the set that
  // Close takes. As two steps, one could be added after Close and stay open.
  bool Track(const ConnPtr& c) {
    std::lock_guard lock(mu);
    if (closed) return false;
    conns.insert(c);
    return true;
  }
  bool Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
  void Untrack(const ConnPtr& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
};

namespace {

// Serve drops keep-alive when it sees this Connection header, so the 500 for a handler that threw
// also ends the connection.
Response Plain(int status, std::string body) {
  Response r;
  r.status = status;
  r.header.Set("Content-Type", "text/plain; charset=utf-8");
  r.header.Set("Connection", "close");
  r.body = std::move(body);
  return r;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A streamed body on HTTP/1.1: chunks after a head that goes out with the first one. An HTTP/1.0
// client gets the bytes as they are, ended by the close.
class ConnBodyWriter final : public BodyWriter {
 public:
  ConnBodyWriter(ConnPtr conn, const Response& res, int version)
      : conn_(std::move(conn)), chunked_(version >= 11) {
    std::string reason = res.reason;
    if (reason.empty()) reason = std::string(bhttp::obsolete_reason(bhttp::int_to_status(res.status)));
    head_ = fmt::format("HTTP/1.{} {} {}\r\n", version >= 11 ? 1 : 0, res.status, reason);
    for (const auto& [k, v] : res.header.Fields()) {
      // The writer decides the framing itself; a length or encoding from the handler could
      // contradict the chunks that follow.
      if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
          beast::iequals(k, "Connection")) {
        continue;
      }
      head_ += k + ": " + v + "\r\n";
    }
    if (chunked_) head_ += "Transfer-Encoding: chunked\r\n";
    head_ += "Connection: close\r\n\r\n";
  }

  Task<common::Result<void>> Write(std::string_view data, common::net::Deadline deadline) override {
    // Once the head is out an empty piece is skipped, because a zero-length chunk would end the
    // body. As the first piece it sends the head alone.
    if (data.empty() && started_) co_return common::Result<void>{};
    std::string out = Start();
    if (!data.empty()) {
      // The size is in hexadecimal: 26 bytes go out as "1a", CRLF, the data, CRLF.
      if (chunked_) out += fmt::format("{:x}\r\n", data.size());
      out.append(data);
      if (chunked_) out += "\r\n";
    }
    (void)conn_->SetWriteDeadline(deadline);
    auto w = co_await conn_->Write(Bytes(out));
    if (!w) co_return common::Fail(w.error());
    co_return common::Result<void>{};
  }

  // The connection ends with the body.
  void Close() override { (void)conn_->Close(); }

  // The head when nothing was written, and the last chunk unless the request was HEAD.
  Task<void> Finish(common::net::Deadline deadline, bool head) {
    std::string out = Start();
    if (chunked_ && !head) out += "0\r\n\r\n";
    (void)conn_->SetWriteDeadline(deadline);
    (void)co_await conn_->Write(Bytes(out));
  }

 private:
  // Gives the head to the first caller and an empty string afterwards, so it is sent at most once
  // however Write and Finish are mixed, even when the first write fails.
  std::string Start() {
    if (started_) return {};
    started_ = true;
    return std::move(head_);
  }

  ConnPtr conn_;
  bool chunked_;
  bool started_ = false;
  std::string head_;
};

constexpr auto kStreamEndTimeout = std::chrono::seconds(5);

// Reads the client of a streamed body until it closes or fails, then ends the request's context: a
// body with nothing to write meanwhile learns that its client has gone. Bytes read are dropped, since
// the connection closes after the body.
Task<void> WatchPeer(ConnPtr conn, common::CancelFunc cancel) {
  std::array<uint8_t, 512> buf;
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
  }
  cancel();
}

// `watch`: the request body is read already, so the client is watched for its close. A streamed
// request's body reader does that instead.
Task<void> StreamBody(ConnPtr conn, Response res, int version, bool head, common::CancelFunc cancel,
                      bool watch) {
  (void)conn->SetReadDeadline({});
  // The read deadline was cleared first, so a client that is merely silent during a long body is
  // not taken for one that left. HEAD needs no watcher, as its stream function is not run.
  if (!head && watch) common::Spawn(WatchPeer(conn, std::move(cancel)));
  ConnBodyWriter writer(conn, res, version);
  if (!head) co_await res.stream(writer);
  // The closing chunk gets its own five seconds, whatever deadlines the handler used for its
  // pieces.
  co_await writer.Finish(std::chrono::steady_clock::now() + kStreamEndTimeout, head);
}

// The body of a streamed HTTP/1.1 request, read from the connection as the handler asks for it:
// chunked or of a stated length. A broken chunk framing or a connection that ends inside the body
// fails the read and ends the request's context.
class ConnBodyReader final : public BodyReader {
 public:
  ConnBodyReader(ConnPtr conn, std::string buffered, bool chunked, uint64_t length, common::CancelFunc cancel)
      : conn_(std::move(conn)),
        raw_(std::move(buffered)),
        chunked_(chunked),
        remain_(length),
        cancel_(std::move(cancel)) {}

  // Hands out decoded bytes from body_ and decodes more from raw_ when they run out, reading the
  // connection only when raw_ is empty too. It loops because input such as a lone chunk-size line
  // yields no body bytes, and returning 0 then would look like the end.
  Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    if (buf.empty()) co_return size_t{0};
    while (body_off_ == body_.size()) {
      body_.clear();
      body_off_ = 0;
      // Tested before reading, since after a complete body the client may send nothing more and
      // the read would wait. A request with neither chunking nor a stated length starts with
      // remain_ at 0 and ends here.
      if (chunked_ ? decoder_.Done() : remain_ == 0) co_return size_t{0};
      if (raw_.empty()) {
        std::array<uint8_t, 16 * 1024> chunk;
        auto n = co_await conn_->Read(chunk);
        if (!n) {
          // A close inside the body means a truncated request, so a plain EOF is reported as an
          // unexpected one.
          co_return common::Fail(
              Broken(n.error().Is(common::errors::ErrEOF) ? common::errors::ErrUnexpectedEOF : n.error()));
        }
        raw_.assign(reinterpret_cast<const char*>(chunk.data()), *n);
      }
      if (chunked_) {
        auto used = decoder_.Feed(raw_, body_);
        if (!used) co_return common::Fail(Broken(used.error()));
        raw_.erase(0, *used);
      } else {
        // With 10 bytes remaining and 25 in raw_, 10 go to the body and 15 stay behind, so the
        // handler gets nothing past the stated length.
        size_t n = static_cast<size_t>(std::min<uint64_t>(remain_, raw_.size()));
        body_.append(raw_, 0, n);
        raw_.erase(0, n);
        remain_ -= n;
      }
    }
    size_t n = std::min(buf.size(), body_.size() - body_off_);
    std::memcpy(buf.data(), body_.data() + body_off_, n);
    body_off_ += n;
    co_return n;
  }

  void Close() override { closed_ = true; }

 private:
  // Makes later reads fail with ErrClosed, ends the request's context, and returns the error so
  // that callers can pass it straight on.
  common::Error Broken(const common::Error& e) {
    closed_ = true;
    cancel_();
    return e;
  }

  ConnPtr conn_;
  std::string raw_;  // read from the connection, not yet decoded
  std::string body_;
  // Bytes of body_ before this offset are already handed out; moving it avoids erasing the front
  // on each small read.
  size_t body_off_ = 0;
  bool chunked_;
  ChunkedDecoder decoder_;
  // Bytes of the stated length still to come; not consulted when chunked_ is set.
  uint64_t remain_;
  common::CancelFunc cancel_;
  bool closed_ = false;
};

// Turns a std::exception from the handler into a 500. Left to unwind through Serve, it would skip
// the cleanup in `done`.
Task<Response> CallHandler(const Handler& h, Request& req) {
  try {
    co_return co_await h(req);
  } catch (const std::exception&) {
    co_return Plain(500, "Internal Server Error\n");
  }
}

// Runs one connection to its end. The exits after setup go through `done`, which ends the
// requests' context, closes and untracks; a takeover leaves without it, because the connection
// then has another owner.
Task<void> Serve(std::shared_ptr<Server::State> st, ConnPtr conn) {
  if (!st->Track(conn)) {
    conn->Close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  ctx = common::Context::WithValue(ctx, &LocalAddrContextKey, conn->LocalAddr());
  const std::string remote = conn->RemoteAddr().String();
  ConnStream stream(conn, ex);
  // Outlives the single request: bytes read past one message, such as a pipelined request, are the
  // start of the next.
  beast::flat_buffer buf;
  const auto& opt = st->options;
  auto done = [&] {
    cancel();
    conn->Close();
    st->Untrack(conn);
  };
  // HTTP/2 chosen by ALPN, or by prior knowledge (the connection starts with the client preface).
  if (auto* tls = dynamic_cast<component::tls::TlsConn*>(conn.get());
      tls && tls->NegotiatedProtocol() == "h2") {
    std::string nothing_read;
    co_await ServeHttp2(st->handler, opt, conn, std::move(nothing_read), std::nullopt, ctx);
    done();
    co_return;
  }
  {
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // One deadline covers the whole preface check, so a client that sends it byte by byte gains no
    // time.
    conn->SetReadDeadline(std::chrono::steady_clock::now() + opt.read_timeout);
    bool h2 = false;
    for (;;) {
      std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
      // Compares just the bytes present. An empty buffer or "PRI" matches so far and more is read;
      // "POST" differs at its second byte and goes on to HTTP/1.x with its bytes still in buf.
      size_t k = std::min(have.size(), kPreface.size());
      if (have.substr(0, k) != kPreface.substr(0, k)) break;
      if (k == kPreface.size()) {
        h2 = true;
        break;
      }
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        done();
        co_return;
      }
      buf.commit(n);
    }
    if (h2) {
      std::string initial(static_cast<const char*>(buf.data().data()), buf.size());
      co_await ServeHttp2(st->handler, opt, conn, std::move(initial), std::nullopt, ctx);
      done();
      co_return;
    }
  }
  // A `break` in this loop ends the connection with nothing more written by it. A refusal is kept
  // instead, and goes out through the same code as a handler's response, with keep-alive off.
  for (bool first = true;; first = false) {
    BoundedRequestParser<bhttp::string_body> parser;
    // Clamped because the limit is passed as 32 bits: a plain cast of 4294967296 would give 0.
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opt.max_header_bytes, UINT32_MAX)));
    parser.body_limit(opt.max_body_bytes);
    auto now = std::chrono::steady_clock::now();
    // The idle timeout applies only between requests. A new connection, or one with bytes of the
    // next request already in buf, gets the read timeout.
    conn->SetReadDeadline(now + (first || buf.size() > 0 ? opt.read_timeout : opt.idle_timeout));
    auto [hec, hn] =
        co_await bhttp::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    (void)hn;
    std::optional<Response> refusal;
    bool streamed = false;
    if (hec == bhttp::error::header_limit) refusal = Plain(431, "431 Request Header Fields Too Large\n");
    if (hec == bhttp::error::body_limit) refusal = Plain(413, "413 Request Entity Too Large\n");
    if (!hec && !refusal) {
      // Restarts the clock, so the body does not have to fit in what the header left over.
      conn->SetReadDeadline(std::chrono::steady_clock::now() + opt.read_timeout);
      auto& h = parser.get();
      // A request the options pick (an h2c upgrade aside) has its body read by the handler.
      if (opt.stream_request &&
          !(h[bhttp::field::upgrade].size() && h[bhttp::field::http2_settings].size())) {
        // The choice is made on a copy without a body; the full Request is built further down.
        Request head;
        head.method = std::string(h.method_string());
        head.url = std::string(h.target());
        head.host = std::string(h[bhttp::field::host]);
        for (const auto& f : h) head.header.Add(std::string(f.name_string()), std::string(f.value()));
        streamed = opt.stream_request(head);
      }
      // Judged before the 100 Continue below, so a client waiting for that need not send a body
      // that would be refused. A chunked body states no length and is limited while it is read.
      if (auto cl = parser.content_length(); !streamed && cl && *cl > opt.max_body_bytes) {
        refusal = Plain(413, "413 Request Entity Too Large\n");
      } else {
        // Such a client may hold its body back until the interim answer arrives, so this precedes
        // the body read, for streamed requests too.
        auto expect = h[bhttp::field::expect];
        if (beast::iequals(expect, "100-continue")) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, h.version()};
          auto [cec, cn] = co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
          (void)cn;
          if (cec) break;
        }
        // Stays clear for a streamed request, whose body is left for ConnBodyReader.
        boost::system::error_code bec;
        if (!streamed) {
          auto [rec, rn] =
              co_await bhttp::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
          (void)rn;
          bec = rec;
        }
        if (bec == bhttp::error::body_limit) {
          refusal = Plain(413, "413 Request Entity Too Large\n");
        } else if (bec == bhttp::error::header_limit) {  // a trailer field
          refusal = Plain(431, "431 Request Header Fields Too Large\n");
        } else if (bec) {
          break;
        }
      }
    } else if (hec && !refusal) {
      // An end between requests or a recorded stream error closes quietly; what remains is a
      // header that does not parse, which gets a 400.
      if (hec != bhttp::error::end_of_stream && hec != asio::error::eof && !stream.LastError()) {
        refusal = Plain(400, "400 Bad Request\n");
      } else {
        break;
      }
    }
    // Time spent in the handler must not count against the read timeout, nor should a takeover
    // inherit an old deadline.
    conn->SetReadDeadline({});

    Response res;
    // These defaults serve refusals, where the header may not have parsed and there is no version
    // to echo.
    bool keep_alive = false;
    bool head = false;
    int version = 11;
    if (refusal) {
      res = std::move(*refusal);
    } else {
      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.url = std::string(msg.target());
      req.host = std::string(msg[bhttp::field::host]);
      for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());
      req.remote_addr = remote;
      req.context = ctx;
      req.version = msg.version() == 10 ? 10 : 11;
      // A handler may leave part of a streamed body unread, and those bytes would be parsed as the
      // next request, so the connection is not reused.
      keep_alive = msg.keep_alive() && !streamed;
      if (streamed) {
        // Body bytes that arrived with the header move into the reader, which continues from the
        // connection after them.
        std::string buffered(static_cast<const char*>(buf.data().data()), buf.size());
        buf.consume(buf.size());
        req.body_reader = std::make_shared<ConnBodyReader>(conn, std::move(buffered), parser.chunked(),
                                                           parser.content_length().value_or(0), cancel);
      }
      head = msg.method() == bhttp::verb::head;
      version = msg.version();
      // "Upgrade: h2c" with the client's settings: 101, then HTTP/2 with this request as stream 1.
      auto up = req.header.Get("Upgrade");
      auto settings = req.header.Get("HTTP2-Settings");
      if (up && settings && beast::iequals(*up, "h2c")) {
        auto decoded = component::tls::DecodeBase64RawURL(*settings);
        // Settings that do not decode cancel the upgrade, and the request is answered over
        // HTTP/1.x like any other.
        if (decoded) {
          static constexpr std::string_view kSwitch =
              "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
          auto w = co_await conn->Write(
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kSwitch.data()), kSwitch.size()));
          if (!w) break;
          H2cUpgrade u;
          u.settings.assign(decoded->begin(), decoded->end());
          // These fields concern the HTTP/1.1 hop and have no place in an HTTP/2 request.
          req.header.Del("Upgrade");
          req.header.Del("HTTP2-Settings");
          req.header.Del("Connection");
          u.request = std::move(req);
          std::string initial(static_cast<const char*>(buf.data().data()), buf.size());
          co_await ServeHttp2(st->handler, opt, conn, std::move(initial), std::move(u), ctx);
          break;
        }
      }
      res = co_await CallHandler(st->handler, req);
      if (res.takeover) {
        std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
        // Untracked before the handover, so Close no longer reaches a connection the server has
        // given up. The context ends only after the takeover function returns.
        st->Untrack(conn);
        auto takeover = std::move(res.takeover);
        co_await takeover(conn, std::move(rest));
        cancel();
        co_return;
      }
      if (res.stream) {
        co_await StreamBody(conn, std::move(res), version, head, cancel, !streamed);
        break;
      }
      // The handler can end keep-alive here but cannot restore it once the request ruled it out.
      if (auto c = res.header.Get("Connection"); c && beast::iequals(*c, "close")) keep_alive = false;
    }

    bhttp::response<bhttp::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    if (!res.reason.empty()) out.reason(res.reason);
    for (const auto& [k, v] : res.header.Fields()) {
      if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
          beast::iequals(k, "Connection")) {
        continue;
      }
      // insert keeps repeated fields, such as several Set-Cookie lines, where set would leave one.
      out.insert(k, v);
    }
    // HEAD states the length without the bytes: a 12-byte body gives "Content-Length: 12" and
    // nothing after the header. prepare_payload would measure the empty body instead.
    if (head) {
      out.content_length(res.body.size());
    } else {
      out.body() = std::move(res.body);
      out.prepare_payload();
    }
    out.keep_alive(keep_alive);
    auto [wec, wn] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec || !keep_alive) break;
  }
  done();
}

// Serves the connections of one listener (a shard's, on its loop) until it closes. The first loop to
// end records why.
Task<void> AcceptLoop(std::shared_ptr<Server::State> state, common::net::ListenerPtr listener,
                      std::shared_ptr<common::Result<void>> result) {
  common::net::AcceptBackoff backoff("HTTP server " + listener->ListenAddr().String());
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) {
      // A closed listener or server ends the loop; other accept errors are waited out, so a
      // passing failure does not stop the server.
      if (conn.error().Is(common::errors::ErrClosed) || state->Closed()) {
        std::lock_guard lock(state->mu);
        // Replaced only while it still holds success, so a later shard does not overwrite the
        // first error.
        if (*result) *result = common::Fail(conn.error());
        co_return;
      }
      co_await backoff.Wait(conn.error());
      continue;
    }
    backoff.Reset();
    // A task per connection, on this loop: a slow request holds up no other.
    common::Spawn(component::http::Serve(state, *conn));
  }
}

}  // namespace

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
}

Server::~Server() { Close(); }

// Returns when the accept loops have ended; connection tasks were spawned separately and may still
// run. The closed check and the storing of the listener share a lock, so a concurrent Close either
// finds the listener or makes this fail.
Task<common::Result<void>> Server::Serve(common::net::ListenerPtr listener) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) co_return common::Fail(common::errors::ErrClosed);
    state_->listener = listener;
  }
  auto result = std::make_shared<common::Result<void>>();
  // The loops hold this copy and do not go through `this`, which may be gone while they wait.
  auto state = state_;
  auto each = [state, result](common::net::ListenerPtr shard) {
    return AcceptLoop(state, std::move(shard), result);
  };
  co_await common::net::AcceptOnEach(std::move(listener), std::move(each));
  co_return *result;
}

// Qualified because a bare Serve would name the member. The connection is tracked like an accepted
// one, and the task lasts until its serving ends.
Task<void> Server::ServeConn(ConnPtr conn) { co_await component::http::Serve(state_, std::move(conn)); }

// Takes everything out under the lock but closes it afterwards, since a task that wakes may call
// Untrack or Closed, which need the same mutex. A repeated call finds no connections left, so the
// destructor can follow an explicit Close.
void Server::Close() {
  std::set<ConnPtr> conns;
  common::net::ListenerPtr listener;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    conns.swap(state_->conns);
    listener = std::move(state_->listener);
  }
  if (listener) listener->Close();
  for (const auto& c : conns) c->Close();
}

}  // namespace component::http
