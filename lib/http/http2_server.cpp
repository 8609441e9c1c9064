/*
 * Serves one HTTP/2 connection, with nghttp2 doing the framing. Run reads bytes and feeds them to
 * nghttp2, whose callbacks gather each request in streams and put finished ones in pending. Run
 * then starts a Dispatch for each of these, which awaits the handler, queues the response through
 * Submit and sends it through Flush. The nghttp2 session and the flags are shared without a lock,
 * so all of this has to run on the one strand that ServeHttp2 creates.
 */
#include "lib/http/http2_server.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>

namespace lib::http {

namespace asio = boost::asio;
using common::net::ConnPtr;
using common::net::Task;

namespace {

constexpr uint32_t kMaxConcurrentStreams = 100;

// One request and its response. The streams map and the running Dispatch share ownership, so a
// stream the peer resets does not take the request away from its handler.
struct SStream {
  int32_t id = 0;
  Request req;
  size_t header_bytes = 0;
  bool too_large = false;
  Response res;
  size_t sent = 0;
  std::vector<std::string> names_values;  // keeps response header texts alive
};

struct Session : std::enable_shared_from_this<Session> {
  Handler handler;
  ServerOptions opt;
  ConnPtr conn;
  common::Context ctx;
  nghttp2_session* session = nullptr;
  // Entries last from the first header of a request, or the upgrade, until nghttp2 reports the
  // stream closed.
  std::map<int32_t, std::shared_ptr<SStream>> streams;
  bool writing = false;
  bool closed = false;

  Session(const Handler& h, const ServerOptions& o, ConnPtr c, common::Context x)
      : handler(h), opt(o), conn(std::move(c)), ctx(std::move(x)) {}
  ~Session() {
    if (session) nghttp2_session_del(session);
  }

  static Session* Of(void* p) { return static_cast<Session*>(p); }

  // One Flush writes at a time. A second caller can return at once, because the running one asks
  // nghttp2 again after each write and so picks up what was queued meanwhile. No suspension lies
  // between the last empty round and clearing the flag, so nothing slips through.
  Task<void> Flush() {
    if (writing || closed) co_return;
    writing = true;
    auto self = shared_from_this();
    std::vector<uint8_t> out;
    for (;;) {
      out.clear();
      // Gathers small frames into one write. The bytes are copied because nghttp2 keeps them valid
      // only until the next call; the last frame may carry the buffer past 64 KiB.
      while (out.size() < 64 * 1024) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n <= 0) break;
        out.insert(out.end(), data, data + n);
      }
      if (out.empty() || closed) break;
      auto w = co_await conn->Write(out);
      if (!w) {
        closed = true;
        conn->Close();
        break;
      }
    }
    writing = false;
  }

  // nghttp2 calls this for each DATA frame. With 16384 bytes allowed per call, a 40000-byte body
  // goes out as 16384, 16384 and 7232, the last one with the end flag.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* s = static_cast<SStream*>(src->ptr);
    size_t n = std::min(length, s->res.body.size() - s->sent);
    std::memcpy(buf, s->res.body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->res.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void Submit(const std::shared_ptr<SStream>& s) {
    // The stream may have been closed while the handler ran; its response is then dropped.
    if (!streams.contains(s->id) || closed) return;
    auto& st = s->names_values;
    st.push_back(":status");
    st.push_back(std::to_string(s->res.status));
    for (const auto& [k, v] : s->res.header.Fields()) {
      std::string lk = k;
      // HTTP/2 demands lower-case field names, while handlers may write them in any case.
      for (char& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The connection-level fields are not allowed in HTTP/2. The handler's content-length is
      // dropped in favour of the real body size below.
      if (lk == "connection" || lk == "transfer-encoding" || lk == "keep-alive" || lk == "upgrade" ||
          lk == "content-length") {
        continue;
      }
      st.push_back(std::move(lk));
      st.push_back(v);
    }
    if (s->req.method != "HEAD") {
      st.push_back("content-length");
      st.push_back(std::to_string(s->res.body.size()));
    }
    // Built only after the last push_back: a growing st moves its strings, and pointers taken
    // earlier would dangle.
    std::vector<nghttp2_nv> nva;
    for (size_t i = 0; i + 1 < st.size(); i += 2) {
      nva.push_back({reinterpret_cast<uint8_t*>(st[i].data()), reinterpret_cast<uint8_t*>(st[i + 1].data()),
                     st[i].size(), st[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    // A raw pointer, kept valid by the entry in streams, which stays until the stream closes.
    prd.source.ptr = s.get();
    prd.read_callback = ReadBody;
    // Without a data provider nghttp2 ends the stream with the header frame, as HEAD and empty
    // bodies need.
    bool body = s->req.method != "HEAD" && !s->res.body.empty();
    nghttp2_submit_response(session, s->id, nva.data(), nva.size(), body ? &prd : nullptr);
  }

  Task<void> Dispatch(std::shared_ptr<SStream> s) {
    // Keeps the session alive for a handler that finishes after Run has returned.
    auto self = shared_from_this();
    if (s->too_large) {
      s->res.status = 413;
      s->res.body = "413 Request Entity Too Large\n";
    } else {
      try {
        s->res = co_await handler(s->req);
      } catch (const std::exception&) {
        s->res = Response{};
        s->res.status = 500;
        s->res.body = "Internal Server Error\n";
      }
    }
    Submit(s);
    co_await Flush();
  }

  static int OnBegin(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    // Trailers are HEADERS frames too, but of another category, and must not replace the request
    // already being gathered.
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = Of(ud);
    auto s = std::make_shared<SStream>();
    s->id = f->hd.stream_id;
    s->req.version = 20;
    s->req.context = self->ctx;
    s->req.remote_addr = self->conn->RemoteAddr().String();
    self->streams[s->id] = s;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = Of(ud);
    auto it = self->streams.find(f->hd.stream_id);
    if (it == self->streams.end()) return 0;
    auto& s = *it->second;
    // HTTP/2 counts 32 extra bytes per field towards the header list size, so ":method" with "GET"
    // counts 7 + 3 + 32 = 42. Going over the limit resets this stream, not the connection.
    s.header_bytes += namelen + valuelen + 32;
    if (s.header_bytes > self->opt.max_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string k(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (k == ":method") {
      s.req.method = std::move(v);
    } else if (k == ":path") {
      s.req.url = std::move(v);
    } else if (k == ":authority") {
      s.req.host = std::move(v);
    } else if (!k.starts_with(':')) {
      // :authority comes before the ordinary fields and wins over host. The value is copied here
      // because the next line moves it into the header.
      if (k == "host" && s.req.host.empty()) s.req.host = v;
      s.req.header.Add(std::move(k), std::move(v));
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* self = Of(ud);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    auto& s = *it->second;
    if (s.req.body.size() + len > self->opt.max_body_bytes) {
      // The chunk is dropped but the stream goes on, so that Dispatch can answer with 413 once the
      // request is complete.
      s.too_large = true;
      return 0;
    }
    s.req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = Of(ud);
    // A request without a body ends on its HEADERS frame, others on DATA or on trailers. It is
    // only queued here, since nghttp2 must not be asked to send from inside its own callbacks.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto it = self->streams.find(f->hd.stream_id);
      if (it != self->streams.end()) self->pending.push_back(it->second);
    }
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    Of(ud)->streams.erase(id);
    return 0;
  }

  std::vector<std::shared_ptr<SStream>> pending;  // complete requests not yet handed to the handler

  bool Start() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBegin);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
    nghttp2_option* o;
    nghttp2_option_new(&o);
    nghttp2_option_set_max_settings(o, 64);
    int rv = nghttp2_session_server_new2(&session, cbs, this, o);
    // nghttp2 has copied the options and callbacks by now, so both are freed whether or not the
    // session was created.
    nghttp2_option_del(o);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opt.max_header_bytes)}};
    // Only queues the SETTINGS frame; the first Flush in Run sends it.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 2);
    return true;
  }

  Task<void> Run(std::string initial, std::optional<H2cUpgrade> upgrade) {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    if (!Start()) co_return;
    // The upgraded request arrived as HTTP/1.1, so no callback will build it. HTTP/2 gives it
    // stream 1, and it is entered by hand, already complete.
    if (upgrade) {
      int head = upgrade->request.method == "HEAD";
      if (nghttp2_session_upgrade2(session, reinterpret_cast<const uint8_t*>(upgrade->settings.data()),
                                   upgrade->settings.size(), head, nullptr) != 0) {
        conn->Close();
        co_return;
      }
      auto s = std::make_shared<SStream>();
      s->id = 1;
      s->req = std::move(upgrade->request);
      s->req.version = 20;
      streams[1] = s;
      pending.push_back(s);
    }
    std::vector<uint8_t> buf(32 * 1024);
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
    for (;;) {
      // On the first round this is what was read before the session began. It may be empty, and
      // the round still sends the settings.
      if (!data.empty()) {
        ssize_t r = nghttp2_session_mem_recv(session, data.data(), data.size());
        if (r < 0) break;
      }
      // Started on the same strand but not awaited, so a slow handler does not hold up reading or
      // the other streams.
      for (auto& s : pending) asio::co_spawn(ex, Dispatch(s), asio::detached);
      pending.clear();
      co_await Flush();
      // When nghttp2 wants neither to read nor to write, the session is over, for instance after a
      // GOAWAY with no streams left.
      if (closed || (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))) break;
      auto n = co_await conn->Read(buf);
      if (!n) break;
      data = std::span<const uint8_t>(buf.data(), *n);
    }
    // Handlers may still be running; the flag makes their Submit and Flush do nothing.
    closed = true;
    conn->Close();
  }
};

}  // namespace

Task<void> ServeHttp2(const Handler& handler, const ServerOptions& options, ConnPtr conn, std::string initial,
                      std::optional<H2cUpgrade> upgrade, common::Context ctx) {
  auto s = std::make_shared<Session>(handler, options, std::move(conn), std::move(ctx));
  // The session and its handlers share one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Waits for Run, not for the handlers it started. Those hold the session through their own
  // shared pointers.
  co_await asio::co_spawn(strand, s->Run(std::move(initial), std::move(upgrade)), asio::use_awaitable);
}

}  // namespace lib::http
