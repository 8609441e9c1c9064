/*
 * Sends HTTP/1.1 requests over pooled connections and follows redirects. Do validates the request
 * and builds one Hop per redirect step; RoundTrip takes an idle connection or dials one, writes
 * the request, parses the response, then pools the connection or closes it. With a per-host limit,
 * a connection holds one semaphore place from before its dial until it is closed, also while idle.
 * The pool's mutex guards the idle lists, their total and the semaphore map, and is not held while
 * connections are closed or places released.
 */
#include "component/http/client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>

#include "common/sync/semaphore.h"
#include "component/dialer/dialer.h"
#include "component/http/bounded_parser.h"
#include "component/http/conn_stream.h"
#include "component/http/trace.h"
#include "component/http/url.h"
#include "component/tls/tls_conn.h"

namespace component::http {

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

constexpr int kMaxRedirects = 10;

// A string body whose Content-Length reserves at most kReserveAhead: the length is only the peer's
// claim, and a huge one must not allocate (or throw) before a byte has arrived. With a sink, a 2xx
// body goes to it instead and only its size is kept.
struct ResponseBody {
  static constexpr std::uint64_t kReserveAhead = 1 << 20;
  struct value_type {
    std::string data;
    const BodySink* sink = nullptr;
    size_t size = 0;
    std::optional<Error> sink_error;
  };
  static std::uint64_t size(const value_type& b) { return b.size; }

  class reader {
   public:
    // Made with the parser, before the head has been read: the status is asked for in init.
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>& h, value_type& b) : body_(b), header_(&h) {
      // The reader type does not depend on Fields, so the header is kept as a void pointer and
      // this captureless lambda remembers how to cast it back. For a request status_ stays null
      // and init leaves the sink alone.
      if constexpr (!isRequest) {
        status_ = [](const void* p) {
          return static_cast<const bhttp::header<false, Fields>*>(p)->result_int();
        };
      }
    }
    // Runs once the head is parsed, so the status is known by now. Clearing the sink for a 404,
    // say, makes put collect the error body in data, where the caller can read it.
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (status_) {
        const unsigned status = status_(header_);
        if (status < 200 || status > 299) body_.sink = nullptr;
      }
      if (length && !body_.sink) body_.data.reserve(static_cast<size_t>(std::min(*length, kReserveAhead)));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      const size_t n = asio::buffer_size(buffers);
      if (body_.sink) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
          asio::const_buffer b = *it;
          auto r = (*body_.sink)(std::string_view(static_cast<const char*>(b.data()), b.size()));
          if (!r) {
            // An error_code cannot carry the sink's own Error, so it is parked here and the read
            // is aborted; RoundTrip looks for it before translating the code.
            body_.sink_error = r.error();
            ec = asio::error::operation_aborted;
            return 0;
          }
        }
        body_.size += n;
        return n;
      }
      const size_t len = body_.data.size();
      // Compares by subtraction because len + n could wrap around before it was checked.
      if (n > body_.data.max_size() - len) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      body_.data.resize(len + n);
      body_.size = len + n;
      return asio::buffer_copy(asio::buffer(body_.data.data() + len, n), buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    const void* header_;
    unsigned (*status_)(const void*) = nullptr;
  };
};

std::string Base64(std::string_view in) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator.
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

// Used for the method and header names. Spaces, control characters, separators and non-ASCII bytes
// are refused, so neither can end its line early or start another field.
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

// Tab and bytes from 0x80 up pass; CR, LF and the other control characters do not. An empty value
// is valid.
bool ValidValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The order matters: size limits and a message cut short are reported as such first, then the
// connection's own error if the stream recorded one, then a close before any message began.
// Whatever is left is taken as a parse failure.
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

// Idle connections and, with a per-host limit, the places of each host's connections. Shared with the
// idle timers, which may fire after the client is gone.
struct Client::Pool {
  struct Idle {
    ConnPtr conn;
    // Fresh on each return to the pool. A late timer from an earlier idle period therefore cannot
    // match a connection that was taken and put back since.
    uint64_t id;
    std::shared_ptr<asio::steady_timer> timer;  // none without an idle timeout
  };

  explicit Pool(size_t max_conns) : max_conns(max_conns) {}

  // Null means no limit. Semaphores stay in the map once made, so holders and waiters of a key
  // share the same one. This locks mu, so a caller must not already hold it.
  std::shared_ptr<common::sync::Semaphore> Places(const std::string& key) {
    if (max_conns == 0) return nullptr;
    std::lock_guard lock(mu);
    auto& s = places[key];
    if (!s) s = std::make_shared<common::sync::Semaphore>(static_cast<int64_t>(max_conns));
    return s;
  }
  void Release(const std::string& key) {
    if (auto s = Places(key)) s->Release();
  }
  // The idle connection `id` of `key`, taken out of the pool; none once it was taken.
  ConnPtr Remove(const std::string& key, uint64_t id) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto e = std::find_if(it->second.begin(), it->second.end(), [id](const Idle& i) { return i.id == id; });
    if (e == it->second.end()) return nullptr;
    ConnPtr c = std::move(e->conn);
    it->second.erase(e);
    --idle_total;
    if (it->second.empty()) idle.erase(it);
    return c;
  }

  static void StopTimer(const std::shared_ptr<asio::steady_timer>& t) {
    // On the timer's strand: its wait was started there.
    if (t) asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  // Holds the pool weakly, so a pending wait does not keep it alive. The timer may expire just as
  // a request takes the connection; Remove settles that under the lock, and the loser gets null
  // and closes nothing.
  static Task<void> ExpireIdle(std::weak_ptr<Pool> weak, std::string key, uint64_t id,
                               std::shared_ptr<asio::steady_timer> timer) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto pool = weak.lock();
    if (!pool) co_return;
    if (ConnPtr c = pool->Remove(key, id)) {
      c->Close();
      pool->Release(key);
    }
  }

  const size_t max_conns;
  std::mutex mu;
  std::map<std::string, std::vector<Idle>> idle;
  size_t idle_total = 0;
  uint64_t next_id = 0;
  std::map<std::string, std::shared_ptr<common::sync::Semaphore>> places;
};

// One step of a redirect chain. The body and sink are borrowed from Do's frame, which outlives the
// hop because Do awaits RoundTrip.
struct Client::Hop {
  std::string method;
  Url url;
  Header header;
  const std::string* body;
  std::string key;  // pool key
  const BodySink* sink;
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>(options_.max_conns_per_host)) {
  if (!options_.dial) {
    options_.dial = [](common::Context ctx, std::string network, std::string address) {
      return component::dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
    };
  }
}

Client::~Client() { CloseIdleConnections(); }

Task<Result<Response>> Client::Do(common::Context ctx, Request req) {
  // Taken once from the caller's method, so a POST redirected into a GET still reports its errors
  // as "Post".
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
  // Kept unchanged for the whole chain: later hops are compared with it, and the Basic credentials
  // come from it, not from a redirect's URL.
  const Url origin = *parsed;
  Url url = *parsed;
  std::string method = req.method;
  std::string body = std::move(req.body);
  Header header = std::move(req.header);
  const bool caller_auth = header.Has("Authorization");
  for (int redirects = 0;; ++redirects) {
    // Built anew from the shared header each time. Deleting Authorization for a foreign origin
    // thus affects that hop alone, and a redirect back to the first origin sends it again.
    Hop hop{method,
            url,
            header,
            &body,
            url.scheme + "://" + url.HostPort(),
            req.body_sink && !options_.truncate_body ? &req.body_sink : nullptr};
    if (!url.SameOrigin(origin)) {
      hop.header.Del("Authorization");
    } else if (!caller_auth && origin.has_user) {
      hop.header.Set("Authorization", "Basic " + Base64(origin.user + ":" + origin.password));
    }
    auto res = co_await RoundTrip(ctx, hop);
    if (!res) {
      co_return common::Fail(common::Wrapf(res.error(), "{} \"{}\": {}", word, url.Redacted(), res.error()));
    }
    int s = res->status;
    auto location = res->header.Get("Location");
    // A redirect status without a Location is handed to the caller as an ordinary response.
    bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && location;
    if (!redirect || !options_.follow_redirects) {
      res->final_url = url.Redacted();
      co_return res;
    }
    auto next = url.Resolve(*location);
    if (!next) {
      co_return common::Fail(common::Wrapf(next.error(),
                                           "{} \"{}\": failed to parse Location header \"{}\": {}", word,
                                           url.Redacted(), RedactUrlText(*location), next.error()));
    }
    // The count starts at 0, so ten redirects are followed and the redirect answering the eleventh
    // request fails.
    if (redirects == kMaxRedirects) {
      co_return common::Fail(
          common::Wrapf(ErrTooManyRedirects, "{} \"{}\": {}", word, next->Redacted(), ErrTooManyRedirects));
    }
    // These go on without a body, as GET unless the method was HEAD. 307 and 308 repeat the method
    // and body, which is still intact because a hop only points to it.
    if (s == 301 || s == 302 || s == 303) {
      if (method != "HEAD") method = "GET";
      body.clear();
      header.Del("Content-Type");
      header.Del("Content-Length");
    }
    url = std::move(*next);
  }
}

Task<Result<ConnPtr>> Client::Connect(common::Context ctx, const Hop& hop) {
  std::string address = hop.url.HostPort();
  // A custom dial_tls replaces both the dial and the handshake below, so the TLS options and
  // handshake timeout do not apply to it.
  if (hop.url.scheme == "https" && options_.dial_tls)
    co_return co_await options_.dial_tls(ctx, "tcp", address);
  auto conn = co_await options_.dial(ctx, "tcp", address);
  if (!conn) co_return conn;
  if (hop.url.scheme != "https") co_return conn;
  component::tls::Config cfg = options_.tls;
  if (cfg.server_name.empty()) cfg.server_name = hop.url.host;
  // Set on the copy, replacing any configured list: RoundTrip speaks only HTTP/1.1, so no other
  // protocol may be negotiated.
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
  // Only the handshake's own timeout counts here, not the caller's context ending. It has to be
  // worked out before hcancel, which would itself end hctx.
  const bool timed_out = !hs && hctx.Err() && !ctx.Err();
  hcancel();
  if (!hs) {
    (*tls)->Close();
    co_return common::Fail(timed_out ? ErrTLSHandshakeTimeout : hs.error());
  }
  co_return ConnPtr(*tls);
}

// Waits for a place before connecting and gives it back if that fails. On success the place stays
// with the connection until Drop or the idle timer releases it.
Task<Result<ConnPtr>> Client::Dial(common::Context ctx, const Hop& hop) {
  if (auto places = pool_->Places(hop.key)) {
    auto got = co_await places->Acquire(ctx);
    if (!got) co_return common::Fail(got.error());
  }
  auto conn = co_await Connect(ctx, hop);
  if (!conn) pool_->Release(hop.key);
  co_return conn;
}

// Call once per connection, and only when it is out of the idle list; a second Release would admit
// more connections than the limit.
void Client::Drop(const std::string& key, const ConnPtr& conn) {
  conn->Close();
  pool_->Release(key);
}

Task<Result<Response>> Client::RoundTrip(common::Context ctx, const Hop& hop) {
  auto ex = co_await asio::this_coro::executor;
  const ClientTrace* trace = ContextClientTrace(ctx);
  // Two attempts at most: only the first may use an idle connection, and only a reused one is
  // retried.
  for (int attempt = 0;; ++attempt) {
    if (auto err = ctx.Err()) co_return common::Fail(*err);
    ConnPtr conn = attempt == 0 ? TakeIdle(hop.key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await Dial(ctx, hop);
      if (!dialed) co_return common::Fail(dialed.error());
      conn = *dialed;
    }
    if (trace && trace->got_conn) trace->got_conn(GotConnInfo{conn, reused});

    // Closing the connection is how cancellation interrupts a pending read or write. The resulting
    // error is replaced by the context's own below.
    auto on_cancel = [conn](const Error&) { conn->Close(); };
    auto reg = ctx.OnCancel(on_cancel);
    if (auto d = ctx.Deadline()) conn->SetDeadline(*d);

    ConnStream stream(conn, ex);
    bhttp::request<bhttp::string_body> msg;
    msg.method_string(hop.method);
    msg.target(hop.url.target);
    msg.version(11);
    msg.set(bhttp::field::host, hop.url.HostHeader());
    // The caller's Host and framing fields are skipped because Host is already set from the URL
    // and the framing is derived from the body. insert keeps repeated fields, where set would
    // replace them.
    for (const auto& [k, v] : hop.header.Fields()) {
      if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding"))
        continue;
      msg.insert(k, v);
    }
    msg.body() = *hop.body;
    // An empty POST or PUT still gets Content-Length: 0, while a GET without a body gets no
    // framing field.
    if (!hop.body->empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
      msg.prepare_payload();
    }
    auto [wec, wn] = co_await bhttp::async_write(stream, msg, asio::as_tuple(asio::use_awaitable));
    (void)wn;

    beast::flat_buffer buf;
    std::optional<BoundedResponseParser<ResponseBody>> parser;
    // Starting from the write's result skips the read loop after a failed write, which leaves
    // parser empty; the error path tests for that.
    beast::error_code rec = wec;
    const size_t limit = options_.max_body_bytes;
    const bool truncate = options_.truncate_body && limit > 0;
    while (!rec) {
      // A parser handles one message, so a final response after a 100 needs a new one, with its
      // limits and sink set again. buf stays outside the loop because it may already hold the next
      // message's first bytes.
      parser.emplace();
      parser->header_limit(static_cast<uint32_t>(std::min<size_t>(options_.max_header_bytes, UINT32_MAX)));
      if (limit > 0 && !truncate) {
        parser->body_limit(limit);
      } else {
        // Also used when truncating, since a body limit would fail the read where a shortened body
        // is wanted.
        parser->body_limit(boost::none);
      }
      // A HEAD response may announce a Content-Length but carries no body; without this the read
      // would wait for bytes that do not come.
      if (hop.method == "HEAD") parser->skip(true);
      parser->get().body().sink = hop.sink;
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
    // The size is checked before each read, so the last piece may overshoot: with a limit of 1000,
    // 900 held and 300 more arriving, the body reaches 1200 and is trimmed below.
    while (truncate && !rec && !parser->is_done()) {
      if (parser->get().body().size >= limit) {
        cut = true;
        break;
      }
      auto [ec, n] =
          co_await bhttp::async_read_some(stream, buf, *parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      rec = ec;
    }
    // Must come before the connection is pooled, or a later cancel of this context would close it
    // under another request.
    reg.Reset();
    // Errors are picked by cause: the context first, then the sink, then the transport or parser.
    // A retry needs zero response bytes read, so the sink cannot have received anything twice.
    if (rec) {
      Drop(hop.key, conn);
      if (auto err = ctx.Err()) co_return common::Fail(*err);
      if (parser && parser->get().body().sink_error) co_return common::Fail(*parser->get().body().sink_error);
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
    out.body = std::move(res.body().data);
    if (truncate && out.body.size() > limit) {
      out.body.resize(limit);
      cut = true;
    }
    // Reuse needs a stream positioned exactly at the next response. A cut body leaves unread bytes
    // on the wire, leftovers in buf would be lost with it, and an ended context may already have
    // closed the connection.
    if (!cut && res.keep_alive() && buf.size() == 0 && ctx.Err() == std::nullopt) {
      // Reset before pooling, since another request can take the connection at once and must not
      // inherit this one's deadline.
      conn->SetDeadline({});
      PutIdle(hop.key, conn, ex);
    } else {
      Drop(hop.key, conn);
    }
    co_return out;
  }
}

ConnPtr Client::TakeIdle(const std::string& key) {
  Pool::Idle e;
  {
    std::lock_guard lock(pool_->mu);
    auto it = pool_->idle.find(key);
    if (it == pool_->idle.end() || it->second.empty()) return nullptr;
    // Takes the most recently returned connection, the one idle for the shortest time. Its place
    // comes along, so no Acquire is needed.
    e = std::move(it->second.back());
    it->second.pop_back();
    --pool_->idle_total;
    if (it->second.empty()) pool_->idle.erase(it);
  }
  Pool::StopTimer(e.timer);
  return e.conn;
}

void Client::PutIdle(const std::string& key, ConnPtr conn, const asio::any_io_executor& ex) {
  // Fetched before the lock below because Places takes the same mutex.
  auto places = pool_->Places(key);
  std::shared_ptr<asio::steady_timer> timer;
  uint64_t id = 0;
  {
    std::lock_guard lock(pool_->mu);
    auto& list = pool_->idle[key];
    // A total of 0 means no overall limit, but a per-host maximum of 0 keeps nothing. With a
    // per-host maximum of 2 and two idle, a third connection is closed.
    const bool room = list.size() < options_.max_idle_per_host &&
                      (options_.max_idle_total == 0 || pool_->idle_total < options_.max_idle_total);
    // A request waiting for a place of this host gets this one's, to dial afresh.
    const bool wanted = places && places->Waiters() > 0;
    // Waiters are blocked on the semaphore and do not look at the idle list, so pooling now would
    // leave them waiting on a place held by an unused connection.
    if (room && !wanted) {
      id = ++pool_->next_id;
      if (options_.idle_timeout.count() > 0) {
        timer = std::make_shared<asio::steady_timer>(ex);
        timer->expires_after(options_.idle_timeout);
      }
      list.push_back({std::move(conn), id, timer});
      ++pool_->idle_total;
    } else if (list.empty()) {
      pool_->idle.erase(key);
    }
  }
  // Still set only if it was not moved into the list. Drop runs outside the lock because releasing
  // a place may take the mutex again.
  if (conn) {
    Drop(key, conn);
    return;
  }
  if (timer) {
    // On the timer's strand, where StopTimer cancels its wait.
    asio::co_spawn(timer->get_executor(), Pool::ExpireIdle(pool_, key, id, timer), asio::detached);
  }
}

void Client::CloseIdleConnections() {
  // The lists are swapped out under the lock and closed after it, as Drop may lock again.
  // Connections in use are untouched, and a timer that fires meanwhile finds nothing to remove.
  std::map<std::string, std::vector<Pool::Idle>> idle;
  {
    std::lock_guard lock(pool_->mu);
    idle.swap(pool_->idle);
    pool_->idle_total = 0;
  }
  for (auto& [k, list] : idle) {
    for (auto& e : list) {
      Pool::StopTimer(e.timer);
      Drop(k, e.conn);
    }
  }
}

size_t Client::IdleCount(const std::string& key) const {
  std::lock_guard lock(pool_->mu);
  auto it = pool_->idle.find(key);
  return it == pool_->idle.end() ? 0 : it->second.size();
}

}  // namespace component::http
