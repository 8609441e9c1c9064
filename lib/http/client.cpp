/*
 * Sends HTTP/1.1 requests and follows redirects, with a pool of idle connections kept between
 * requests. Do checks the request, then runs one hop per URL: RoundTrip takes a pooled connection
 * or has Connect dial one, writes the message, reads the response through Beast, and either pools
 * or closes the connection. A redirect response sends Do round its loop again with a new URL. The
 * pool is the state that calls share, so it is touched under mu_, while connections are closed
 * outside the lock. RoundTrip returns plain errors, and Do adds the method and the redacted URL.
 */
#include "lib/http/client.h"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "component/dialer/dialer.h"
#include "component/tls/tls_conn.h"
#include "lib/http/conn_stream.h"
#include "lib/http/trace.h"
#include "lib/http/url.h"

namespace lib::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using common::Error;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

const Error ErrTooManyRedirects = Error::Sentinel("stopped after 10 redirects");
const Error ErrTLSHandshakeTimeout = Error::Sentinel("net/http: TLS handshake timeout");

namespace {

// The text of ErrTooManyRedirects repeats this number, so the two have to change together.
constexpr int kMaxRedirects = 10;

// A string body whose Content-Length reserves at most kReserveAhead: the length is only the peer's
// claim, and a huge one must not allocate (or throw) before a byte has arrived.
struct ResponseBody {
  static constexpr std::uint64_t kReserveAhead = 1 << 20;
  using value_type = std::string;
  static std::uint64_t size(const value_type& b) { return b.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      // A Content-Length of 5 GB reserves 1 MiB here; put then grows the string as bytes really
      // arrive.
      if (length) body_.reserve(static_cast<size_t>(std::min(*length, kReserveAhead)));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const size_t n = asio::buffer_size(buffers);
      const size_t len = body_.size();
      // Compared by subtraction, since len + n could wrap around and pass the check.
      if (n > body_.max_size() - len) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      // Grows first and then copies into the new tail, so len must be the size from before the
      // resize.
      body_.resize(len + n);
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.data() + len, n), buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

std::string Base64(std::string_view in) {
  // Each started group of 3 input bytes gives 4 characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // The encoder also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "GET" -> "Get", as error texts name the method.
std::string MethodWord(std::string_view m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    char c = m[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

// Used for methods and header names. Refusing blanks, control bytes and separators keeps either
// from breaking up the request line or a header line; an empty name is refused too.
bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Tab and bytes from 0x80 up are let through. CR and LF are refused, because they would end the
// header line and begin another one. An empty value is valid.
bool ValidValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The order of the tests decides the result: limits and a cut-off message are named first, then
// the connection's own error if it has one. A plain end of stream counts only after that, and what
// is left is reported as a malformed response.
Error FromBeast(const beast::error_code& ec, const ConnStream& stream) {
  if (ec == bhttp::error::body_limit) return Error("http: response body too large");
  if (ec == bhttp::error::header_limit) return Error("http: response header too large");
  // The stream ended inside a message.
  if (ec == bhttp::error::partial_message) return common::errors::ErrUnexpectedEOF;
  if (stream.LastError()) return *stream.LastError();
  if (ec == bhttp::error::end_of_stream) return common::errors::ErrEOF;
  return Error("malformed HTTP response: " + ec.message());
}

}  // namespace

// What one RoundTrip needs. The body is pointed to, not copied, so the string in Do must outlive
// the hop and stay unchanged while it runs.
struct Client::Hop {
  std::string method;
  Url url;
  Header header;
  const std::string* body;
  std::string key;  // pool key
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.dial) {
    options_.dial = [](common::Context ctx, std::string network, std::string address) {
      return component::dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
    };
  }
}

Client::~Client() { CloseIdleConnections(); }

Task<Result<Response>> Client::Do(common::Context ctx, Request req) {
  // Taken once from the caller's method, so a POST that was redirected into a GET still reports
  // its errors as "Post".
  std::string word = MethodWord(req.method);
  auto parsed = Url::Parse(req.url);
  if (!parsed) {
    co_return common::Fail(
        common::Wrapf(parsed.error(), "{} \"{}\": {}", word, RedactUrlText(req.url), parsed.error()));
  }
  if (!ValidToken(req.method))
    co_return common::Fail(common::Errorf("net/http: invalid method \"{}\"", req.method));
  for (const auto& [k, v] : req.header.Fields()) {
    if (!ValidToken(k) || !ValidValue(v))
      co_return common::Fail(common::Errorf("net/http: invalid header field \"{}\"", k));
  }
  // origin stays fixed while url moves with each redirect; credentials are always judged against
  // origin.
  const Url origin = *parsed;
  Url url = *parsed;
  std::string method = req.method;
  std::string body = std::move(req.body);
  Header header = std::move(req.header);
  const bool caller_auth = header.Has("Authorization");
  for (int redirects = 0;; ++redirects) {
    Hop hop{method, url, header, &body, url.scheme + "://" + url.HostPort()};
    // The header is a copy for this hop, so removing Authorization here leaves the caller's value
    // in place. On a path from a.test to b.test and back to a.test, the last hop carries it again.
    if (!url.SameOrigin(origin)) {
      hop.header.Del("Authorization");
    } else if (!caller_auth && origin.has_user) {
      // User and password come from the first URL, and an Authorization header set by the caller
      // takes precedence over them.
      hop.header.Set("Authorization", "Basic " + Base64(origin.user + ":" + origin.password));
    }
    auto res = co_await RoundTrip(ctx, hop);
    if (!res) {
      co_return common::Fail(common::Wrapf(res.error(), "{} \"{}\": {}", word, url.Redacted(), res.error()));
    }
    int s = res->status;
    auto location = res->header.Get("Location");
    bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && location;
    if (!redirect || !options_.follow_redirects) {
      res->final_url = url.Redacted();
      co_return res;
    }
    // Resolved against the URL of this hop, not the first one, so a relative Location follows the
    // latest redirect.
    auto next = url.Resolve(*location);
    if (!next) {
      co_return common::Fail(common::Wrapf(next.error(),
                                           "{} \"{}\": failed to parse Location header \"{}\": {}", word,
                                           url.Redacted(), RedactUrlText(*location), next.error()));
    }
    // redirects counts the ones already followed. At 10 the eleventh response has come in and asks
    // for yet another hop, which is refused.
    if (redirects == kMaxRedirects) {
      co_return common::Fail(
          common::Wrapf(ErrTooManyRedirects, "{} \"{}\": {}", word, next->Redacted(), ErrTooManyRedirects));
    }
    // These three turn the request into a GET without a body, and the headers describing the body
    // go with it; HEAD stays HEAD. 307 and 308 skip this block and repeat the method and body as
    // they were.
    if (s == 301 || s == 302 || s == 303) {
      if (method != "HEAD") method = "GET";
      body.clear();
      header.Del("Content-Type");
      header.Del("Content-Length");
    }
    url = std::move(*next);
  }
}

// Returns a connection ready for HTTP. For https a caller's dial_tls replaces both the dial and
// the handshake below, including the timeout.
Task<Result<ConnPtr>> Client::Connect(common::Context ctx, const Hop& hop) {
  if (hop.url.scheme == "https" && options_.dial_tls)
    co_return co_await options_.dial_tls(ctx, "tcp", hop.url.HostPort());
  auto conn = co_await options_.dial(ctx, "tcp", hop.url.HostPort());
  if (!conn) co_return conn;
  if (hop.url.scheme != "https") co_return conn;
  // A copy, because the server name and protocol list are filled in for this one connection.
  component::tls::Config cfg = options_.tls;
  if (cfg.server_name.empty()) cfg.server_name = hop.url.host;
  // Offers nothing but HTTP/1.1, as RoundTrip could not read the frames of a server that had
  // picked HTTP/2.
  cfg.next_protos = {"http/1.1"};
  auto tls = component::tls::TlsConn::Client(*conn, cfg);
  if (!tls) {
    (*conn)->Close();
    co_return common::Fail(tls.error());
  }
  common::Context hctx = ctx;
  common::CancelFunc hcancel = [] {};
  if (options_.tls_handshake_timeout.count() > 0) {
    auto [c, f] = common::Context::WithTimeout(
        ctx, std::chrono::duration_cast<common::Context::Clock::duration>(options_.tls_handshake_timeout));
    hctx = c;
    hcancel = f;
  }
  auto hs = co_await (*tls)->Handshake(hctx);
  // Must be worked out before hcancel runs, since cancelling gives hctx an error as well. An error
  // on hctx but none on ctx means the handshake's own timer ran out, not the caller's context.
  const bool timed_out = !hs && hctx.Err() && !ctx.Err();
  hcancel();
  if (!hs) {
    (*tls)->Close();
    co_return common::Fail(timed_out ? ErrTLSHandshakeTimeout : hs.error());
  }
  co_return ConnPtr(*tls);
}

// Makes at most two attempts, the second only after a pooled connection failed without a single
// byte read.
Task<Result<Response>> Client::RoundTrip(common::Context ctx, const Hop& hop) {
  auto ex = co_await asio::this_coro::executor;
  const ClientTrace* trace = ContextClientTrace(ctx);
  for (int attempt = 0;; ++attempt) {
    if (auto err = ctx.Err()) co_return common::Fail(*err);
    // The second attempt skips the pool, which could hold further connections that have gone stale
    // in the same way.
    ConnPtr conn = attempt == 0 ? TakeIdle(hop.key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await Connect(ctx, hop);
      if (!dialed) co_return common::Fail(dialed.error());
      conn = *dialed;
    }
    if (trace && trace->got_conn) trace->got_conn(GotConnInfo{conn, reused});

    // Closing the connection is what wakes a pending read or write on cancel. The resulting I/O
    // error is replaced by the context's error further down.
    auto on_cancel = [conn](const Error&) { conn->Close(); };
    auto reg = ctx.OnCancel(on_cancel);
    if (auto d = ctx.Deadline()) conn->SetDeadline(*d);

    ConnStream stream(conn, ex);
    bhttp::request<bhttp::string_body> msg;
    msg.method_string(hop.method);
    msg.target(hop.url.target);
    msg.version(11);
    msg.set(bhttp::field::host, hop.url.HostHeader());
    for (const auto& [k, v] : hop.header.Fields()) {
      // Host is already set from the URL, and the framing headers must match the body that is
      // really sent, so the caller's versions are left out.
      if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding"))
        continue;
      msg.insert(k, v);
    }
    msg.body() = *hop.body;
    // An empty POST or PUT goes through here too, so that it states a Content-Length of 0.
    if (!hop.body->empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
      msg.prepare_payload();
    }
    auto [wec, wn] = co_await bhttp::async_write(stream, msg, asio::as_tuple(asio::use_awaitable));
    (void)wn;

    // Lives outside the loop because a read may take in bytes past an interim response; the next
    // parser starts with them.
    beast::flat_buffer buf;
    std::optional<bhttp::response_parser<ResponseBody>> parser;
    // Starting from the write error lets a failed write skip the reading and share the cleanup and
    // retry below.
    beast::error_code rec = wec;
    const size_t limit = options_.max_body_bytes;
    const bool truncate = options_.truncate_body && limit > 0;
    while (!rec) {
      // A parser handles one message, so each interim response needs a new one, with its limits
      // set again.
      parser.emplace();
      parser->header_limit(static_cast<uint32_t>(std::min<size_t>(options_.max_header_bytes, UINT32_MAX)));
      if (limit > 0 && !truncate) {
        parser->body_limit(limit);
      } else {
        parser->body_limit(boost::none);
      }
      // A HEAD response may state a Content-Length yet has no body; without this the parser would
      // wait for one.
      if (hop.method == "HEAD") parser->skip(true);
      if (truncate) {
        auto [ec, n] =
            co_await bhttp::async_read_header(stream, buf, *parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        rec = ec;
      } else {
        auto [ec, n] = co_await bhttp::async_read(stream, buf, *parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        rec = ec;
      }
      int status = parser->get().result_int();
      // Interim responses other than a protocol switch are skipped.
      if (rec || status < 100 || status >= 200 || status == 101) break;
    }
    // Truncating: the body is read piecewise until it is complete or holds the limit.
    bool cut = false;
    // The last piece may overshoot: with a limit of 1000, a body of 990 bytes is read once more
    // and trimmed afterwards. A body that stands at the limit with the message unfinished counts
    // as cut.
    while (truncate && !rec && !parser->is_done()) {
      if (parser->get().body().size() >= limit) {
        cut = true;
        break;
      }
      auto [ec, n] =
          co_await bhttp::async_read_some(stream, buf, *parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      rec = ec;
    }
    // Removed before the connection can enter the pool, where a late cancel would close it under
    // another request.
    reg.Reset();
    if (rec) {
      conn->Close();
      if (auto err = ctx.Err()) co_return common::Fail(*err);
      // A pooled connection the server closed meanwhile: once more on a fresh one.
      if (reused && stream.BytesRead() == 0) continue;
      co_return common::Fail(FromBeast(rec, stream));
    }
    auto& res = parser->get();
    Response out;
    out.status = res.result_int();
    out.reason = std::string(res.reason());
    out.version = res.version();
    for (const auto& f : res) out.header.Add(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    if (truncate && out.body.size() > limit) {
      out.body.resize(limit);
      cut = true;
    }
    // A cut body leaves its remainder on the wire, and leftover bytes in buf would be lost to the
    // next user. In both cases the next response would be misread, so the connection is closed.
    if (!cut && res.keep_alive() && buf.size() == 0 && ctx.Err() == std::nullopt) {
      // Clears this request's deadline, which would otherwise fail a later request on the same
      // connection.
      conn->SetDeadline({});
      PutIdle(hop.key, conn);
    } else {
      conn->Close();
    }
    co_return out;
  }
}

ConnPtr Client::TakeIdle(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  // An empty list can exist, because PutIdle creates the entry before it checks the limit.
  if (it == idle_.end() || it->second.empty()) return nullptr;
  // Takes the connection that was returned last, the one least likely to have been timed out by
  // the server.
  ConnPtr c = std::move(it->second.back());
  it->second.pop_back();
  if (it->second.empty()) idle_.erase(it);
  return c;
}

// Takes over the connection: it is kept while the key has room and closed if not. With
// max_idle_per_host at 0 nothing is pooled.
void Client::PutIdle(const std::string& key, ConnPtr conn) {
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    if (list.size() < options_.max_idle_per_host) {
      list.push_back(std::move(conn));
      return;
    }
  }
  conn->Close();
}

void Client::CloseIdleConnections() {
  std::map<std::string, std::vector<ConnPtr>> idle;
  {
    std::lock_guard lock(mu_);
    // Empties the pool in one step, so the lock is not held during the closes. The client stays
    // usable and pools new connections afterwards.
    idle.swap(idle_);
  }
  for (auto& [k, list] : idle) {
    for (auto& c : list) c->Close();
  }
}

size_t Client::IdleCount(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace lib::http
