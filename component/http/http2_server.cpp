#include "component/http/http2_server.h"

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>

namespace component::http {

namespace asio = boost::asio;
using common::net::ConnPtr;
using common::net::Task;

namespace {

constexpr uint32_t kMaxConcurrentStreams = 100;
// A streamed request body is taken from the client only as fast as it is read: each stream's window.
// The connection's window is given back on receipt, so one stalled stream holds up no other.
constexpr uint32_t kStreamWindow = 256 * 1024;
// A streamed body waits for the peer once this much of it is queued.
constexpr size_t kStreamBuffer = 256 * 1024;
// Bytes of frames gathered into one socket write.
constexpr size_t kMaxGather = 256 * 1024;
// A stream whose write times out while one socket write has been pending this long means the peer
// stopped reading the connection: it is closed instead of being held.
constexpr auto kStalledWrite = std::chrono::seconds(5);

const common::Error ErrStreamClosed("http2: stream closed");

struct SStream {
  int32_t id = 0;
  Request req;
  size_t header_bytes = 0;
  bool too_large = false;
  Response res;
  size_t sent = 0;
  std::vector<std::string> names_values;  // keeps response header texts alive

  // A streamed body: bytes queued for DATA frames, and where the stream stands.
  std::string pending;
  size_t pending_off = 0;
  bool submitted = false;
  bool eof = false;
  bool deferred = false;
  bool closed = false;  // reset, or the connection ended
  asio::steady_timer* waiter = nullptr;
  // Ends the request's context when the stream closes.
  common::CancelFunc cancel;

  // A streamed request body: bytes received and not yet read, and whether the client ended it.
  bool streamed = false;
  std::string in;
  size_t in_off = 0;
  bool in_eof = false;
  bool in_closed = false;  // the handler stopped reading
  bool response_done = false;
  asio::steady_timer* in_waiter = nullptr;

  size_t Pending() const { return pending.size() - pending_off; }
  void Wake() {
    if (waiter) waiter->cancel();
    if (in_waiter) in_waiter->cancel();
  }
  void Close() {
    closed = true;
    Wake();
    if (cancel) cancel();
  }
  // The request's context: the connection's, ended early by the stream's close.
  void Bind(const common::Context& conn_ctx) {
    auto [c, f] = common::Context::WithCancel(conn_ctx);
    req.context = std::move(c);
    cancel = std::move(f);
  }
};

struct Session;

// The body of an upgraded request, read whole before the switch, for a handler that streams it.
class WholeBodyReader final : public BodyReader {
 public:
  explicit WholeBodyReader(std::string body) : body_(std::move(body)) {}
  Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    size_t n = std::min(buf.size(), body_.size() - off_);
    std::memcpy(buf.data(), body_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string body_;
  size_t off_ = 0;
  std::atomic<bool> closed_{false};
};

// The writer handed to a streamed body; it lives on the stream's dispatch task. Its calls may come from
// any task: they run on the session's strand.
class StreamWriter final : public BodyWriter {
 public:
  StreamWriter(std::shared_ptr<Session> session, std::shared_ptr<SStream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  Task<common::Result<void>> Write(std::string_view data, common::net::Deadline deadline) override;
  Task<common::Result<void>> WritePieces(std::string_view head, std::string_view data,
                                         common::net::Deadline deadline) override;
  void Close() override;

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<SStream> stream_;
};

// The reader of a streamed request body. The stream holds it (in its request), so it holds the stream
// and the session weakly: reads after both are gone fail. Like the writer, it may be used from any task.
class StreamReader final : public BodyReader {
 public:
  StreamReader(std::weak_ptr<Session> session, std::weak_ptr<SStream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  void Close() override;

 private:
  std::weak_ptr<Session> session_;
  std::weak_ptr<SStream> stream_;
};

struct Session : std::enable_shared_from_this<Session> {
  Handler handler;
  ServerOptions opt;
  ConnPtr conn;
  common::Context ctx;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<SStream>> streams;
  asio::strand<asio::any_io_executor> strand;
  asio::any_io_executor ex;  // the strand, as handlers see it
  bool writing = false;
  bool flush_scheduled = false;
  bool closed = false;
  std::chrono::steady_clock::time_point write_started;

  Session(const Handler& h, const ServerOptions& o, ConnPtr c, common::Context x,
          asio::strand<asio::any_io_executor> st)
      : handler(h), opt(o), conn(std::move(c)), ctx(std::move(x)), strand(std::move(st)), ex(strand) {}
  ~Session() {
    if (session) nghttp2_session_del(session);
  }

  static Session* Of(void* p) { return static_cast<Session*>(p); }

  // Frames gathered for one socket write; DATA payloads of streamed bodies are copied here straight
  // from the stream's queue (OnSendData) rather than through nghttp2's frame buffer.
  std::vector<uint8_t> out;

  Task<void> Flush() {
    if (writing || closed) co_return;
    writing = true;
    auto self = shared_from_this();
    for (;;) {
      out.clear();
      while (out.size() < kMaxGather) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n <= 0) break;
        out.insert(out.end(), data, data + n);
      }
      if (out.empty() || closed) break;
      write_started = std::chrono::steady_clock::now();
      auto w = co_await conn->Write(out);
      if (!w) {
        closed = true;
        conn->Close();
        break;
      }
    }
    // A large batch gives its memory back once the connection goes quiet.
    if (out.capacity() > kMaxGather * 2) out = {};
    writing = false;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* s = static_cast<SStream*>(src->ptr);
    size_t n = std::min(length, s->res.body.size() - s->sent);
    std::memcpy(buf, s->res.body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->res.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static Task<void> FlushTask(std::shared_ptr<Session> self) {
    self->flush_scheduled = false;
    co_await self->Flush();
  }
  // A flush already under way takes up what was queued since it began.
  void StartFlush() {
    if (writing || flush_scheduled || closed) return;
    flush_scheduled = true;
    asio::co_spawn(ex, FlushTask(shared_from_this()), asio::detached);
  }

  // Streamed bodies send their DATA without a copy into nghttp2: OnSendData writes the frame.
  static ssize_t ReadStream(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                            nghttp2_data_source* src, void*) {
    auto* s = static_cast<SStream*>(src->ptr);
    size_t n = std::min(length, s->Pending());
    if (n == 0 && !s->eof) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == s->Pending() && s->eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int OnSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                        nghttp2_data_source* src, void* ud) {
    auto* self = Of(ud);
    auto* s = static_cast<SStream*>(src->ptr);
    auto& out = self->out;
    out.insert(out.end(), framehd, framehd + 9);
    const size_t padlen = frame->data.padlen;
    if (padlen > 0) out.push_back(static_cast<uint8_t>(padlen - 1));
    const auto* p = reinterpret_cast<const uint8_t*>(s->pending.data()) + s->pending_off;
    out.insert(out.end(), p, p + length);
    if (padlen > 1) out.insert(out.end(), padlen - 1, 0);
    s->pending_off += length;
    if (s->Pending() == 0) {
      s->pending.clear();
      s->pending_off = 0;
    } else if (s->pending_off >= kStreamBuffer && s->pending_off * 2 >= s->pending.size()) {
      s->pending.erase(0, s->pending_off);
      s->pending_off = 0;
    }
    s->Wake();
    return 0;
  }

  // Hands what a streamed body queued to nghttp2: the response head with the first piece, later the
  // data of a deferred stream.
  void Push(const std::shared_ptr<SStream>& s) {
    if (s->closed || closed) return;
    if (!s->submitted) {
      s->submitted = true;
      Submit(s);
    } else if (s->deferred) {
      s->deferred = false;
      nghttp2_session_resume_data(session, s->id);
    }
    StartFlush();
  }

  Task<common::Result<void>> StreamWrite(std::shared_ptr<SStream> s, std::string_view head,
                                         std::string_view data, common::net::Deadline deadline) {
    auto self = shared_from_this();
    if (s->closed || closed) co_return common::Fail(ErrStreamClosed);
    if (head.empty() && data.empty() && s->submitted) co_return common::Result<void>{};
    s->pending.append(head);
    s->pending.append(data);
    Push(s);
    asio::steady_timer timer(ex);
    while (s->Pending() > kStreamBuffer && !s->closed && !closed) {
      auto now = std::chrono::steady_clock::now();
      if (deadline != common::net::Deadline{} && now >= deadline) {
        Abandon(s, now);
        co_return common::Fail(common::errors::ErrTimeout);
      }
      timer.expires_at(deadline == common::net::Deadline{} ? common::net::Deadline::max() : deadline);
      s->waiter = &timer;
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      s->waiter = nullptr;
    }
    if (s->closed || closed) co_return common::Fail(ErrStreamClosed);
    co_return common::Result<void>{};
  }

  // A body the peer did not take in time: the stream is reset, and the connection closed when its
  // socket stopped taking bytes too.
  void Abandon(const std::shared_ptr<SStream>& s, std::chrono::steady_clock::time_point now) {
    s->closed = true;
    if (writing && now - write_started >= kStalledWrite) {
      closed = true;
      (void)conn->Close();
      return;
    }
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    StartFlush();
  }

  // The handler gave the body up: the stream is reset.
  void CloseBody(const std::shared_ptr<SStream>& s) {
    if (s->closed || closed) return;
    s->closed = true;
    s->Wake();
    if (streams.contains(s->id)) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    StartFlush();
  }

  Task<common::Result<size_t>> BodyRead(std::shared_ptr<SStream> s, std::span<uint8_t> buf) {
    auto self = shared_from_this();
    asio::steady_timer timer(ex);
    while (s->in_off == s->in.size() && !s->in_eof && !s->closed && !s->in_closed && !closed) {
      timer.expires_at(common::net::Deadline::max());
      s->in_waiter = &timer;
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      s->in_waiter = nullptr;
    }
    if (s->in_closed) co_return common::Fail(common::errors::ErrClosed);
    if (size_t have = s->in.size() - s->in_off; have > 0) {
      size_t n = std::min(buf.size(), have);
      std::memcpy(buf.data(), s->in.data() + s->in_off, n);
      s->in_off += n;
      if (s->in_off == s->in.size()) {
        s->in.clear();
        s->in_off = 0;
      }
      if (!closed && !s->closed) {
        nghttp2_session_consume_stream(session, s->id, n);
        StartFlush();
      }
      co_return n;
    }
    if (s->in_eof) co_return size_t{0};
    co_return common::Fail(ErrStreamClosed);
  }

  // The end of the connection wakes every streamed body still waiting.
  void EndStreams() {
    for (auto& [id, s] : streams) s->Close();
  }

  void Submit(const std::shared_ptr<SStream>& s) {
    if (!streams.contains(s->id) || closed) return;
    auto& st = s->names_values;
    st.push_back(":status");
    st.push_back(std::to_string(s->res.status));
    for (const auto& [k, v] : s->res.header.Fields()) {
      std::string lk = k;
      for (char& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lk == "connection" || lk == "transfer-encoding" || lk == "keep-alive" || lk == "upgrade" ||
          lk == "content-length") {
        continue;
      }
      st.push_back(std::move(lk));
      st.push_back(v);
    }
    const bool streamed = static_cast<bool>(s->res.stream);
    if (s->req.method != "HEAD" && !streamed) {
      st.push_back("content-length");
      st.push_back(std::to_string(s->res.body.size()));
    }
    std::vector<nghttp2_nv> nva;
    for (size_t i = 0; i + 1 < st.size(); i += 2) {
      nva.push_back({reinterpret_cast<uint8_t*>(st[i].data()), reinterpret_cast<uint8_t*>(st[i + 1].data()),
                     st[i].size(), st[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    prd.source.ptr = s.get();
    prd.read_callback = streamed ? ReadStream : ReadBody;
    bool body = s->req.method != "HEAD" && (streamed || !s->res.body.empty());
    nghttp2_submit_response(session, s->id, nva.data(), nva.size(), body ? &prd : nullptr);
  }

  static Task<void> Dispatch(std::shared_ptr<Session> self, std::shared_ptr<SStream> s) {
    co_await self->Handle(std::move(s));
  }

  Task<void> Handle(std::shared_ptr<SStream> s) {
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
    if (s->res.stream && !s->res.takeover && s->req.method != "HEAD") {
      StreamWriter writer(shared_from_this(), s);
      try {
        co_await s->res.stream(writer);
      } catch (const std::exception&) {
        s->closed = true;
        if (!closed && streams.contains(s->id)) {
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        }
      }
      s->eof = true;
      Push(s);
      co_return;
    }
    if (s->streamed) {
      // A streamed request answered whole: the body still coming in is not wanted.
      s->response_done = true;
      Submit(s);
      co_await Flush();
      co_return;
    }
    Submit(s);
    co_await Flush();
  }

  static int OnBegin(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = Of(ud);
    auto s = std::make_shared<SStream>();
    s->id = f->hd.stream_id;
    s->req.version = 20;
    s->Bind(self->ctx);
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
    nghttp2_session_consume_connection(self->session, len);
    if (s.streamed) {
      if (s.in_closed || s.closed) {
        nghttp2_session_consume_stream(self->session, id, len);
        return 0;
      }
      s.in.append(reinterpret_cast<const char*>(data), len);
      s.Wake();
      return 0;
    }
    nghttp2_session_consume_stream(self->session, id, len);
    if (s.req.body.size() + len > self->opt.max_body_bytes) {
      s.too_large = true;
      return 0;
    }
    s.req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = Of(ud);
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto it = self->streams.find(f->hd.stream_id);
    if (it == self->streams.end()) return 0;
    auto& s = it->second;
    const bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST && self->opt.stream_request &&
        self->opt.stream_request(s->req)) {
      s->streamed = true;
      s->req.body_reader = std::make_shared<StreamReader>(self->weak_from_this(), s);
      s->in_eof = end;
      self->pending.push_back(s);
      return 0;
    }
    if (!end) return 0;
    if (s->streamed) {
      s->in_eof = true;
      s->Wake();
    } else {
      self->pending.push_back(s);
    }
    return 0;
  }

  // A streamed request whose response ended before its body: the client is told to stop.
  static int OnFrameSent(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = Of(ud);
    if ((f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) ||
        !(f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto it = self->streams.find(f->hd.stream_id);
    if (it == self->streams.end()) return 0;
    const auto& s = it->second;
    if (s->streamed && !s->in_eof) {
      nghttp2_submit_rst_stream(self->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto* self = Of(ud);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    it->second->Close();
    self->streams.erase(it);
    // The last stream may end while a read is pending: the idle timeout starts now.
    if (self->streams.empty() && self->opt.idle_timeout > std::chrono::steady_clock::duration::zero())
      (void)self->conn->SetReadDeadline(std::chrono::steady_clock::now() + self->opt.idle_timeout);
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
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSent);
    nghttp2_session_callbacks_set_send_data_callback(cbs, OnSendData);
    nghttp2_option* o;
    nghttp2_option_new(&o);
    nghttp2_option_set_max_settings(o, 64);
    nghttp2_option_set_no_auto_window_update(o, 1);
    int rv = nghttp2_session_server_new2(&session, cbs, this, o);
    nghttp2_option_del(o);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opt.max_header_bytes)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 3);
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 4 << 20);
    return true;
  }

  Task<void> Run(std::string initial, std::optional<H2cUpgrade> upgrade) {
    auto self = shared_from_this();
    if (!Start()) co_return;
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
      s->Bind(s->req.context);
      // A request the options stream reads the body that came before the upgrade, then its end.
      if (opt.stream_request && opt.stream_request(s->req)) {
        s->req.body_reader = std::make_shared<WholeBodyReader>(std::move(s->req.body));
        s->req.body.clear();
      }
      streams[1] = s;
      pending.push_back(s);
    }
    std::vector<uint8_t> buf(32 * 1024);
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
    for (;;) {
      if (!data.empty()) {
        ssize_t r = nghttp2_session_mem_recv(session, data.data(), data.size());
        if (r < 0) break;
      }
      for (auto& s : pending) asio::co_spawn(ex, Dispatch(self, s), asio::detached);
      pending.clear();
      co_await Flush();
      if (closed || (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))) break;
      // A connection without a stream ends after the idle timeout, with GOAWAY.
      const bool idle = streams.empty() && opt.idle_timeout > std::chrono::steady_clock::duration::zero();
      const auto until = idle ? std::chrono::steady_clock::now() + opt.idle_timeout : common::net::Deadline{};
      (void)conn->SetReadDeadline(until);
      auto n = co_await conn->Read(buf);
      if (!n) {
        if (streams.empty() && n.error().Timeout() && !closed) {
          nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
          co_await Flush();
        }
        break;
      }
      data = std::span<const uint8_t>(buf.data(), *n);
    }
    closed = true;
    conn->Close();
    EndStreams();
  }
};

// The stream's state belongs to the session's strand: a caller on another executor (a multiplexed
// stream relayed by tasks of its own) hops onto it, or a wake-up could fall between a waiter's check
// and its wait.
Task<common::Result<void>> StreamWriter::Write(std::string_view data, common::net::Deadline deadline) {
  const std::string_view none;
  co_return co_await WritePieces(none, data, deadline);
}

Task<common::Result<void>> StreamWriter::WritePieces(std::string_view head, std::string_view data,
                                                     common::net::Deadline deadline) {
  auto write = session_->StreamWrite(stream_, head, data, deadline);
  if (session_->strand.running_in_this_thread()) co_return co_await std::move(write);
  co_return co_await asio::co_spawn(session_->strand, std::move(write), asio::use_awaitable);
}

// The writer may be gone by the time the strand runs this, so only the shared state is captured.
void StreamWriter::Close() {
  asio::dispatch(session_->strand, [session = session_, stream = stream_] { session->CloseBody(stream); });
}

Task<common::Result<size_t>> StreamReader::Read(std::span<uint8_t> buf) {
  auto session = session_.lock();
  auto stream = stream_.lock();
  if (!session || !stream) co_return common::Fail(ErrStreamClosed);
  if (buf.empty()) co_return size_t{0};
  auto read = session->BodyRead(std::move(stream), buf);
  if (session->strand.running_in_this_thread()) co_return co_await std::move(read);
  co_return co_await asio::co_spawn(session->strand, std::move(read), asio::use_awaitable);
}

void StreamReader::Close() {
  auto session = session_.lock();
  auto stream = stream_.lock();
  if (!session || !stream) return;
  asio::dispatch(session->strand, [stream] {
    stream->in_closed = true;
    stream->Wake();
  });
}

}  // namespace

Task<void> ServeHttp2(const Handler& handler, const ServerOptions& options, ConnPtr conn, std::string initial,
                      std::optional<H2cUpgrade> upgrade, common::Context ctx) {
  // The session and its handlers share one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto s = std::make_shared<Session>(handler, options, std::move(conn), std::move(ctx), strand);
  auto run = s->Run(std::move(initial), std::move(upgrade));
  co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

}  // namespace component::http
