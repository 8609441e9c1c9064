#include "component/http/http2_client.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

#include "component/http/byte_queue.h"
#include "component/http/url.h"
#include "component/tls/tls_conn.h"

namespace component::http {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

const Error ErrClientConnForceClosed =
    Error::Sentinel("http2: client connection force closed via ClientConn.Close");
const Error ErrClientConnClosed = Error::Sentinel("http2: client conn is closed");

namespace {

struct Stream {
  Response res;
  std::string body;  // request body
  size_t sent = 0;
  size_t header_bytes = 0;
  std::optional<Error> error;
  bool done = false;
  std::unique_ptr<asio::steady_timer> wake;  // cancelled on every change a waiter may look for
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int32_t id = 0;
  // Streamed form: the request body is written by the caller, the response body read by it.
  bool streamed = false;
  ByteQueue out;  // request bytes not yet taken by nghttp2
  bool write_closed = false;
  bool head_done = false;
  ByteQueue in;  // response bytes not yet read; their window is returned as they are read
  // A pending read's buffer, which DATA fills directly while `in` is empty.
  std::span<uint8_t> direct;
  size_t direct_n = 0;
};

// A streamed request keeps at most this much of the caller's body buffered.
constexpr size_t kMaxBufferedWrite = 256 * 1024;

nghttp2_nv Nv(const std::string& k, const std::string& v) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct ClientConn::Impl : std::enable_shared_from_this<Impl> {
  ConnPtr conn;
  Http2Options opt;
  asio::strand<asio::any_io_executor> strand;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams;
  std::optional<Error> closed;  // set once the connection is done
  bool going_away = false;
  std::atomic<bool> shutting_down{false};  // set by Shutdown before its GOAWAY is queued
  bool writing = false;
  size_t queued = 0;  // response bytes waiting in the streams' queues for their readers
  std::atomic<bool> usable{true};
  std::atomic<size_t> active{0};
  std::chrono::steady_clock::time_point last_read = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  asio::steady_timer* idle_timer = nullptr;  // IdleCheck's, while it runs
  asio::steady_timer* ping_timer = nullptr;  // HealthCheck's, while it runs

  explicit Impl(ConnPtr c, Http2Options o, asio::any_io_executor ex)
      : conn(std::move(c)), opt(o), strand(asio::make_strand(ex)) {}
  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  void Finish(const std::shared_ptr<Stream>& s, std::optional<Error> err) {
    if (s->done) return;
    s->done = true;
    if (err && !s->error) s->error = err;
    if (s->wake) s->wake->cancel();
  }

  // On the strand: waits for a change on `s`; a passed deadline resets the stream.
  Task<void> Wait(const std::shared_ptr<Stream>& s) {
    auto self = shared_from_this();
    co_await s->wake->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!s->done && s->deadline && std::chrono::steady_clock::now() >= *s->deadline) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      Finish(s, common::errors::ErrDeadlineExceeded);
      co_await Flush();
    }
  }

  // On the strand: the connection is finished; every stream fails with `err`.
  void Fail(const Error& err) {
    if (!closed) closed = err;
    usable = false;
    conn->Close();
    for (auto& [id, s] : streams) Finish(s, err);
    streams.clear();
    active = 0;
    queued = 0;
    if (idle_timer) idle_timer->cancel();
    // The health check holds the connection: it ends now rather than at its next ping.
    if (ping_timer) ping_timer->cancel();
  }

  // On the strand: writes what nghttp2 has to send; one writer at a time.
  Task<void> Flush() {
    if (writing) co_return;
    writing = true;
    auto self = shared_from_this();
    std::vector<uint8_t> out;
    for (;;) {
      out.clear();
      while (!closed && out.size() < 64 * 1024) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) {
          Fail(Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n))));
          break;
        }
        if (n == 0) break;
        out.insert(out.end(), data, data + n);
      }
      if (out.empty() || closed) break;
      auto w = co_await conn->Write(out);
      if (!w) {
        Fail(w.error());
        break;
      }
    }
    writing = false;
    if (!closed && going_away && streams.empty()) Fail(ErrClientConnClosed);
  }

  Task<void> ReadLoop() {
    auto self = shared_from_this();
    std::vector<uint8_t> buf(128 * 1024);
    while (!closed) {
      auto n = co_await conn->Read(buf);
      if (closed) break;
      if (!n) {
        Fail(n.error());
        break;
      }
      last_read = std::chrono::steady_clock::now();
      ssize_t r = nghttp2_session_mem_recv(session, buf.data(), *n);
      if (r < 0) {
        Fail(Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(r))));
        break;
      }
      co_await Flush();
      // Readers woken by this batch take it while it is still in cache, before the next read; a
      // reader that takes nothing holds up the connection no further.
      for (int turn = 0; turn < 8 && queued > 0; ++turn) {
        size_t before = queued;
        co_await asio::post(strand, asio::use_awaitable);
        if (queued >= before && turn > 0) break;
      }
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) {
        Fail(ErrClientConnClosed);
      }
    }
  }

  Task<void> HealthCheck() {
    auto self = shared_from_this();
    asio::steady_timer t(strand);
    ping_timer = &t;
    while (!closed) {
      auto idle_for = std::chrono::steady_clock::now() - last_read;
      if (idle_for < opt.read_idle_timeout) {
        t.expires_after(opt.read_idle_timeout - idle_for);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      auto sent_at = std::chrono::steady_clock::now();
      nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
      co_await Flush();
      t.expires_after(opt.ping_timeout);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!closed && last_read < sent_at) Fail(Error("http2: client connection lost"));
    }
    ping_timer = nullptr;
  }

  // On the strand: GOAWAY, after which the connection closes once its streams are done.
  void GoAway() {
    usable = false;
    shutting_down = true;
    if (idle_timer) idle_timer->cancel();
    if (closed) return;
    going_away = true;
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    asio::co_spawn(strand, Flush(), asio::detached);
  }

  Task<void> IdleCheck() {
    auto self = shared_from_this();
    asio::steady_timer t(strand);
    idle_timer = &t;
    while (!closed && !going_away) {
      auto idle_for = std::chrono::steady_clock::now() - idle_since;
      if (!streams.empty() || idle_for < opt.idle_timeout) {
        t.expires_after(streams.empty() ? opt.idle_timeout - idle_for : opt.idle_timeout);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      GoAway();
    }
    idle_timer = nullptr;
  }

  static Impl* Of(void* p) { return static_cast<Impl*>(p); }
  std::shared_ptr<Stream> Find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = Of(ud);
    auto s = self->Find(f->hd.stream_id);
    if (!s || f->hd.type != NGHTTP2_HEADERS) return 0;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self->opt.max_header_bytes) {
      s->error = Error("http2: response header too large");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string k(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (k == ":status") {
      int status = std::atoi(v.c_str());
      // Interim responses are dropped.
      if (status >= 100 && status < 200) return 0;
      s->res.status = status;
      s->res.header = {};
    } else if (!k.starts_with(':') && s->res.status >= 200) {
      s->res.header.Add(std::move(k), std::move(v));
    }
    return 0;
  }

  static int OnData(nghttp2_session* sess, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* self = Of(ud);
    auto s = self->Find(id);
    if (s && s->streamed && !s->done) {
      // The window is returned once the reader takes these bytes.
      if (s->in.Empty() && s->direct_n < s->direct.size()) {
        size_t n = std::min(len, s->direct.size() - s->direct_n);
        std::memcpy(s->direct.data() + s->direct_n, data, n);
        s->direct_n += n;
        data += n;
        len -= n;
      }
      s->in.Append(data, len);
      self->queued += len;
      s->wake->cancel();
      return 0;
    }
    nghttp2_session_consume(sess, id, len);
    if (!s || s->done) return 0;
    if (self->opt.max_body_bytes > 0 && s->res.body.size() + len > self->opt.max_body_bytes) {
      s->error = Error("http: response body too large");
      nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    s->res.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto* self = Of(ud);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    auto s = it->second;
    self->streams.erase(it);
    self->active = self->streams.size();
    if (self->streams.empty()) self->idle_since = std::chrono::steady_clock::now();
    std::optional<Error> err;
    if (code != NGHTTP2_NO_ERROR) {
      err = common::Errorf("stream error: stream ID {}; {}", id, nghttp2_http2_strerror(code));
    } else if (s->res.status == 0) {
      err = Error("http2: response without status");
    }
    self->Finish(s, err);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = Of(ud);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      self->going_away = true;
      self->usable = false;
    }
    if (f->hd.type == NGHTTP2_HEADERS) {
      auto s = self->Find(f->hd.stream_id);
      if (s && !s->head_done && s->res.status >= 200) {
        s->head_done = true;
        s->wake->cancel();
      }
    }
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* s = static_cast<Stream*>(src->ptr);
    if (s->streamed) {
      if (s->out.Empty()) {
        if (!s->write_closed) return NGHTTP2_ERR_DEFERRED;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      size_t n = s->out.Take(std::span<uint8_t>(buf, length));
      if (s->out.Empty() && s->write_closed) *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->wake->cancel();
      return static_cast<ssize_t>(n);
    }
    size_t n = std::min(length, s->body.size() - s->sent);
    std::memcpy(buf, s->body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  Result<void> Start() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_option* o;
    nghttp2_option_new(&o);
    // Bounds what a peer can make this side hold in header blocks.
    nghttp2_option_set_max_settings(o, 64);
    // Received DATA is acknowledged as it is consumed, so a slow stream reader holds back its peer.
    nghttp2_option_set_no_auto_window_update(o, 1);
    int rv = nghttp2_session_client_new2(&session, cbs, this, o);
    nghttp2_option_del(o);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return common::Fail("http2: cannot create session");
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4 << 20},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opt.max_header_bytes)}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 3);
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 16 << 20);
    return {};
  }

  // On the strand: submits the request of `s`; the stream id, or the error.
  Result<int32_t> Submit(const common::Context& ctx, const Request& req, const std::shared_ptr<Stream>& s) {
    if (closed) return common::Fail(*closed);
    if (going_away || shutting_down) return common::Fail(ErrClientConnClosed);
    auto url = Url::Parse(req.url);
    if (!url) return common::Fail(url.error());
    s->wake = std::make_unique<asio::steady_timer>(strand);
    s->deadline = ctx.Deadline();
    s->wake->expires_at(s->deadline ? *s->deadline : asio::steady_timer::time_point::max());
    std::vector<std::pair<std::string, std::string>> fields = {{":method", req.method},
                                                               {":scheme", url->scheme},
                                                               {":authority", url->HostHeader()},
                                                               {":path", url->target}};
    for (const auto& [k, v] : req.header.Fields()) {
      std::string lk = k;
      for (char& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lk == "host" || lk == "connection" || lk == "keep-alive" || lk == "proxy-connection" ||
          lk == "transfer-encoding" || lk == "upgrade" || lk == "te") {
        continue;
      }
      fields.emplace_back(std::move(lk), v);
    }
    if (!s->streamed && !s->body.empty())
      fields.emplace_back("content-length", std::to_string(s->body.size()));
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : fields) nva.push_back(Nv(k, v));
    nghttp2_data_provider prd{};
    prd.source.ptr = s.get();
    prd.read_callback = ReadBody;
    bool with_body = s->streamed || !s->body.empty();
    int32_t id =
        nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), with_body ? &prd : nullptr, nullptr);
    if (id < 0) return common::Fail(Error(std::string("http2: ") + nghttp2_strerror(id)));
    s->id = id;
    streams[id] = s;
    active = streams.size();
    return id;
  }

  // Resets `s` when `ctx` ends.
  common::CancelRegistration ResetOnCancel(const common::Context& ctx, const std::shared_ptr<Stream>& s) {
    std::weak_ptr<Impl> weak = shared_from_this();
    int32_t id = s->id;
    auto on_cancel = [weak, s, id](const Error& e) {
      auto me = weak.lock();
      if (!me) return;
      asio::post(me->strand, [me, s, id, e] {
        if (s->done) return;
        nghttp2_submit_rst_stream(me->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        me->Finish(s, e);
        asio::co_spawn(me->strand, me->Flush(), asio::detached);
      });
    };
    return ctx.OnCancel(on_cancel);
  }

  Task<Result<Response>> Exchange(common::Context ctx, Request req) {
    auto self = shared_from_this();
    auto s = std::make_shared<Stream>();
    s->body = std::move(req.body);
    auto id = Submit(ctx, req, s);
    if (!id) co_return common::Fail(id.error());
    auto reg = ResetOnCancel(ctx, s);
    co_await Flush();
    while (!s->done) co_await Wait(s);
    if (s->error) co_return common::Fail(*s->error);
    s->res.version = 20;
    co_return std::move(s->res);
  }
};

Task<Result<std::shared_ptr<ClientConn>>> ClientConn::New(ConnPtr conn, Http2Options options) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(conn, options, ex);
  if (auto r = impl->Start(); !r) co_return common::Fail(r.error());
  asio::co_spawn(impl->strand, impl->ReadLoop(), asio::detached);
  asio::co_spawn(impl->strand, impl->Flush(), asio::detached);
  if (options.read_idle_timeout.count() > 0)
    asio::co_spawn(impl->strand, impl->HealthCheck(), asio::detached);
  if (options.idle_timeout.count() > 0) asio::co_spawn(impl->strand, impl->IdleCheck(), asio::detached);
  co_return std::shared_ptr<ClientConn>(new ClientConn(impl));
}

ClientConn::~ClientConn() { Close(ErrClientConnClosed); }

Task<Result<Response>> ClientConn::RoundTrip(common::Context ctx, Request req) {
  auto exchange = impl_->Exchange(std::move(ctx), std::move(req));
  co_return co_await asio::co_spawn(impl_->strand, std::move(exchange), asio::use_awaitable);
}

struct Http2Stream::State {
  std::shared_ptr<ClientConn::Impl> impl;
  std::shared_ptr<Stream> s;
  common::CancelRegistration reg;
};

namespace {

const Error ErrStreamClosed = Error::Sentinel("http2: stream closed");

using Impl = ClientConn::Impl;
using State = Http2Stream::State;

Task<Result<std::shared_ptr<State>>> Open(std::shared_ptr<Impl> impl, common::Context ctx, Request req) {
  auto s = std::make_shared<Stream>();
  s->streamed = true;
  auto id = impl->Submit(ctx, req, s);
  if (!id) co_return common::Fail(id.error());
  auto st = std::make_shared<State>();
  st->impl = impl;
  st->s = s;
  st->reg = impl->ResetOnCancel(ctx, s);
  co_await impl->Flush();
  co_return st;
}

Task<Result<Response>> Head(std::shared_ptr<State> st) {
  auto& s = st->s;
  while (!s->head_done && !s->done) co_await st->impl->Wait(s);
  if (!s->head_done) co_return common::Fail(s->error ? *s->error : ErrStreamClosed);
  Response r;
  r.status = s->res.status;
  r.header = s->res.header;
  r.version = 20;
  co_return r;
}

Task<Result<size_t>> ReadSome(std::shared_ptr<State> st, std::span<uint8_t> buf) {
  auto& s = st->s;
  auto& impl = st->impl;
  if (s->in.Empty() && !s->done) {
    s->direct = buf;
    s->direct_n = 0;
    while (s->direct_n == 0 && s->in.Empty() && !s->done) co_await impl->Wait(s);
    s->direct = {};
  }
  size_t n = std::exchange(s->direct_n, 0);
  size_t taken = s->in.Take(buf.subspan(n));
  impl->queued -= std::min(impl->queued, taken);
  n += taken;
  if (n == 0) {
    if (s->error) co_return common::Fail(*s->error);
    co_return size_t{0};
  }
  if (!impl->closed) {
    nghttp2_session_consume(impl->session, s->id, n);
    co_await impl->Flush();
  }
  co_return n;
}

Task<Result<size_t>> WriteSome(std::shared_ptr<State> st, std::span<const uint8_t> buf) {
  auto& s = st->s;
  auto& impl = st->impl;
  if (s->write_closed) co_return common::Fail(Error("http2: write after CloseWrite"));
  size_t written = 0;
  while (written < buf.size()) {
    while (!s->done && s->out.Size() >= kMaxBufferedWrite) co_await impl->Wait(s);
    if (s->done) co_return common::Fail(s->error ? *s->error : ErrStreamClosed);
    size_t n = std::min(buf.size() - written, kMaxBufferedWrite - s->out.Size());
    s->out.Append(buf.data() + written, n);
    written += n;
    nghttp2_session_resume_data(impl->session, s->id);
    co_await impl->Flush();
  }
  co_return written;
}

Task<Result<void>> EndWrite(std::shared_ptr<State> st) {
  auto& s = st->s;
  if (s->done) co_return common::Fail(s->error ? *s->error : ErrStreamClosed);
  if (s->write_closed) co_return Result<void>{};
  s->write_closed = true;
  nghttp2_session_resume_data(st->impl->session, s->id);
  co_await st->impl->Flush();
  co_return Result<void>{};
}

}  // namespace

Task<Result<std::shared_ptr<Http2Stream>>> ClientConn::OpenStream(common::Context ctx, Request req) {
  auto open = Open(impl_, std::move(ctx), std::move(req));
  auto st = co_await asio::co_spawn(impl_->strand, std::move(open), asio::use_awaitable);
  if (!st) co_return common::Fail(st.error());
  co_return std::shared_ptr<Http2Stream>(new Http2Stream(std::move(*st)));
}

Http2Stream::~Http2Stream() { Close(); }

Task<Result<Response>> Http2Stream::ResponseHead() {
  auto head = Head(st_);
  co_return co_await asio::co_spawn(st_->impl->strand, std::move(head), asio::use_awaitable);
}

Task<Result<size_t>> Http2Stream::Read(std::span<uint8_t> buf) {
  auto read = ReadSome(st_, buf);
  co_return co_await asio::co_spawn(st_->impl->strand, std::move(read), asio::use_awaitable);
}

Task<Result<size_t>> Http2Stream::Write(std::span<const uint8_t> buf) {
  auto write = WriteSome(st_, buf);
  co_return co_await asio::co_spawn(st_->impl->strand, std::move(write), asio::use_awaitable);
}

Task<Result<void>> Http2Stream::CloseWrite() {
  auto end = EndWrite(st_);
  co_return co_await asio::co_spawn(st_->impl->strand, std::move(end), asio::use_awaitable);
}

void Http2Stream::Close() {
  auto st = st_;
  asio::post(st->impl->strand, [st] {
    auto& impl = st->impl;
    auto& s = st->s;
    st->reg.Reset();
    if (impl->closed) return;
    // Unread bytes give their window back, or the connection would shrink for good.
    if (size_t left = s->in.Size(); left > 0) {
      nghttp2_session_consume(impl->session, s->id, left);
      impl->queued -= std::min(impl->queued, left);
    }
    s->in.Clear();
    if (!s->done) {
      nghttp2_submit_rst_stream(impl->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      impl->Finish(s, ErrStreamClosed);
    }
    asio::co_spawn(impl->strand, impl->Flush(), asio::detached);
  });
}

void ClientConn::Shutdown() {
  auto impl = impl_;
  impl->usable = false;
  impl->shutting_down = true;
  asio::post(impl->strand, [impl] { impl->GoAway(); });
}

void ClientConn::Close(const Error& err) {
  auto impl = impl_;
  impl->usable = false;
  // The stream's Close is synchronous and wakes its pending operations, so this never waits on a
  // peer; the streams fail on the strand.
  impl->conn->Close();
  asio::post(impl->strand, [impl, err] { impl->Fail(err); });
}

bool ClientConn::CanTakeNewRequest() const { return impl_->usable.load(); }
size_t ClientConn::ActiveStreams() const { return impl_->active.load(); }
const ConnPtr& ClientConn::TransportConn() const { return impl_->conn; }

Http2Transport::Http2Transport(ClientOptions options, Http2Options h2)
    : options_(std::move(options)), h2_(h2) {
  if (!options_.dial) options_.dial = Client(ClientOptions{}).Options().dial;
}

Http2Transport::~Http2Transport() { CloseAllConnections(); }

Task<Result<Response>> Http2Transport::RoundTrip(common::Context ctx, Request req) {
  auto url = Url::Parse(req.url);
  if (!url) co_return common::Fail(url.error());
  const std::string key = url->scheme + "://" + url->HostPort();
  std::shared_ptr<ClientConn> cc;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_[key]) {
      if (c->CanTakeNewRequest()) {
        cc = c;
        break;
      }
    }
  }
  if (!cc) {
    std::string address = url->HostPort();
    auto conn = co_await options_.dial(ctx, "tcp", address);
    if (!conn) co_return common::Fail(conn.error());
    ConnPtr c = *conn;
    if (url->scheme == "https") {
      component::tls::Config cfg = options_.tls;
      if (cfg.server_name.empty()) cfg.server_name = url->host;
      cfg.next_protos = {"h2"};
      auto tls = component::tls::TlsConn::Client(c, cfg);
      if (!tls) {
        c->Close();
        co_return common::Fail(tls.error());
      }
      auto hs = co_await (*tls)->Handshake(ctx);
      if (!hs) {
        (*tls)->Close();
        co_return common::Fail(hs.error());
      }
      if ((*tls)->NegotiatedProtocol() != "h2") {
        (*tls)->Close();
        co_return common::Fail(common::Errorf("http2: unexpected ALPN protocol \"{}\"; want \"h2\"",
                                              (*tls)->NegotiatedProtocol()));
      }
      c = *tls;
    }
    auto made = co_await ClientConn::New(c, h2_);
    if (!made) co_return common::Fail(made.error());
    cc = *made;
    std::lock_guard lock(mu_);
    conns_[key].push_back(cc);
    keys_[cc.get()].push_back(key);
  }
  auto res = co_await cc->RoundTrip(ctx, std::move(req));
  if (!cc->CanTakeNewRequest()) {
    std::lock_guard lock(mu_);
    std::erase(conns_[key], cc);
    keys_.erase(cc.get());
  }
  co_return res;
}

void Http2Transport::CloseIdleConnections() {
  std::vector<std::shared_ptr<ClientConn>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, list] : conns_) {
      std::erase_if(list, [&](const std::shared_ptr<ClientConn>& c) {
        if (c->ActiveStreams() > 0) return false;
        idle.push_back(c);
        keys_.erase(c.get());
        return true;
      });
    }
  }
  for (auto& c : idle) c->Close(ErrClientConnClosed);
}

void Http2Transport::CloseAllConnections() {
  std::lock_guard lock(mu_);
  for (auto& [key, list] : conns_) {
    for (auto& c : list) c->Close(ErrClientConnForceClosed);
  }
  conns_ = {};
  keys_ = {};
}

size_t Http2Transport::PooledConnections() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& [k, l] : conns_) n += l.size();
  return n;
}

}  // namespace component::http
