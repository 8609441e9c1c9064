/*
 * Opens stream connections carried by HTTP/2 requests. Client::Dial takes an upload transport and
 * perhaps a separate download one, gets HTTP/2 connections from RoundTripper::Conn, and joins a
 * reader and a writer with NewConn. In stream-one a single POST carries both directions; otherwise
 * a GET carries the download, and one long POST or many numbered ones the upload, linked by a
 * session id. A Held keeps a transport until the connection closes, so the error paths in Dial
 * must release what was taken. The client's context is passed to these calls and cancelled by
 * Close.
 */
#include "transport/xhttp/client.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>

#include "common/sync/mutex.h"
#include "component/http/http2_client.h"
#include "component/http/net_addr.h"
#include "transport/xhttp/conn.h"

namespace transport::xhttp {

namespace asio = boost::asio;
using common::Result;
using common::net::Addr;
using common::net::ConnPtr;
using common::net::Deadline;
using common::net::Task;

const common::Error ErrHTTP3NotBuilt("xhttp: HTTP/3 needs the QUIC stack (lib/quic), which is not built yet");
const common::Error ErrHTTP11NotBuilt("xhttp: the streaming HTTP/1.1 transport is not built yet");

// Two locks with different jobs: dial_mu is awaited and held across a whole dial, so one dial runs
// at a time, while mu guards cc and closed and is not held over a co_await, since it would block
// the thread.
struct RoundTripper::State {
  Dial dial;
  component::http::Http2Options opts;
  std::optional<common::Error> refuse;
  common::sync::Mutex dial_mu;
  std::mutex mu;
  std::shared_ptr<component::http::ClientConn> cc;
  bool closed = false;
};

RoundTripper::RoundTripper(Dial dial, std::chrono::steady_clock::duration read_idle,
                           std::optional<common::Error> refuse)
    : st_(std::make_shared<State>()) {
  st_->dial = std::move(dial);
  st_->opts.read_idle_timeout = read_idle;
  st_->opts.idle_timeout = std::chrono::seconds(300);
  st_->refuse = std::move(refuse);
}

RoundTripper::~RoundTripper() { CloseTransport(); }

// Returns the current HTTP/2 connection while it can take another request, and otherwise dials a
// new one in its place. The copy of st_ keeps the state alive if the RoundTripper is destroyed
// while this coroutine is suspended.
Task<Result<std::shared_ptr<component::http::ClientConn>>> RoundTripper::Conn(common::Context ctx) {
  auto st = st_;
  if (st->refuse) co_return common::Fail(*st->refuse);
  auto lock = co_await st->dial_mu.Lock(ctx);
  if (!lock) co_return common::Fail(lock.error());
  common::sync::Mutex::Guard guard(&st->dial_mu);
  {
    // Looked up only after dial_mu is held, so callers that waited behind a dial find its
    // connection here instead of dialling again.
    std::lock_guard l(st->mu);
    if (st->closed) co_return common::Fail(common::errors::ErrClosed);
    if (st->cc && st->cc->CanTakeNewRequest()) co_return st->cc;
  }
  auto conn = co_await st->dial(ctx);
  if (!conn) co_return common::Fail(conn.error());
  auto cc = co_await component::http::ClientConn::New(*conn, st->opts);
  if (!cc) co_return common::Fail(cc.error());
  std::lock_guard l(st->mu);
  // CloseTransport may have run during the dial, when cc did not yet hold this connection, so it
  // has to be closed here.
  if (st->closed) {
    (*cc)->Close(common::errors::ErrClosed);
    co_return common::Fail(common::errors::ErrClosed);
  }
  st->cc = *cc;
  co_return st->cc;
}

// Final: closed is not reset, so later Conn calls fail with ErrClosed. The connection is moved out
// under the lock and closed after its release, so Close does not run with mu held.
void RoundTripper::CloseTransport() {
  std::shared_ptr<component::http::ClientConn> cc;
  {
    std::lock_guard l(st_->mu);
    st_->closed = true;
    cc = std::move(st_->cc);
  }
  if (cc) cc->Close(common::errors::ErrClosed);
}

std::shared_ptr<RoundTripper> NewTransport(RoundTripper::Dial dial, const std::vector<std::string>& alpn,
                                           std::chrono::steady_clock::duration keep_alive) {
  if (alpn == std::vector<std::string>{"h3"})
    return std::make_shared<RoundTripper>(dial, keep_alive, ErrHTTP3NotBuilt);
  if (alpn == std::vector<std::string>{"http/1.1"}) {
    return std::make_shared<RoundTripper>(dial, keep_alive, ErrHTTP11NotBuilt);
  }
  // A negative keep_alive becomes 0, zero becomes the default of 45 seconds, and a positive value
  // is kept.
  auto idle = keep_alive < decltype(keep_alive){0}    ? std::chrono::steady_clock::duration{0}
              : keep_alive == decltype(keep_alive){0} ? std::chrono::seconds(45)
                                                      : keep_alive;
  return std::make_shared<RoundTripper>(std::move(dial), idle);
}

namespace {

// "302 Found": the status and its text, which HTTP/2 responses do not carry.
std::string StatusText(int status, const std::string& reason) {
  if (!reason.empty()) return fmt::format("{} {}", status, reason);
  namespace bhttp = boost::beast::http;
  // Falls back to Beast's own table, so 404 without a reason gives "404 Not Found".
  return fmt::format("{} {}", status, std::string(bhttp::obsolete_reason(bhttp::int_to_status(status))));
}

// The cast throws std::bad_cast for another kind of Transport, so the TransportMaker given to
// Client must produce RoundTrippers.
RoundTripper& RT(component::http::Transport& t) { return dynamic_cast<RoundTripper&>(t); }

// A transport of one connection: a fresh one (closed with the connection) or a hand-out (released).
struct Held {
  // At most one of the two is set. Copies share the same transport, so closing one copy closes it
  // for them all. Get needs one of them to be set, while Close on an empty Held does nothing.
  std::shared_ptr<component::http::Transport> own;
  std::shared_ptr<ReuseTransport> lent;
  component::http::Transport& Get() const { return own ? *own : lent->Get(); }
  void Close() {
    if (own) component::http::CloseTransport(*own);
    if (lent) lent->Close();
  }
};

// The response body of a streamed request as a stream's reads.
class BodyReader final : public common::net::Conn {
 public:
  explicit BodyReader(std::shared_ptr<component::http::Http2Stream> s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // The local copy keeps the stream alive if this reader is destroyed while the read is
    // suspended.
    auto s = s_;
    auto r = co_await s->Read(buf);
    if (!r) co_return common::Fail(r.error());
    // The stream signals its end with a read of 0 bytes, which becomes ErrEOF. An empty buffer
    // also reads 0 and must not be taken for the end.
    if (*r == 0 && !buf.empty()) co_return common::Fail(common::errors::ErrEOF);
    co_return *r;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t>) override {
    co_return common::Fail(common::errors::ErrUnsupported);
  }
  Result<void> Close() override {
    s_->Close();
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }

 private:
  std::shared_ptr<component::http::Http2Stream> s_;
};

// The request body of a streamed upload as a stream's writes. A failed upload (its error set) fails
// every later write with the closed-pipe error.
class BodyWriter final : public common::net::Conn {
 public:
  explicit BodyWriter(std::shared_ptr<component::http::Http2Stream> s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<uint8_t>) override {
    co_return common::Fail(common::errors::ErrUnsupported);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (Failed()) co_return common::Fail(common::errors::ErrClosedPipe);
    auto s = s_;
    auto w = co_await s->Write(buf);
    // Asked again after the wait, because WatchUpload or Close may have failed the upload while
    // the write was suspended.
    if (!w) co_return common::Fail(Failed() ? common::errors::ErrClosedPipe : w.error());
    co_return *w;
  }
  Result<void> Close() override {
    // Marked as failed before the stream closes, so a write woken by the close reports
    // ErrClosedPipe and not the stream's own error. In stream-one the reader holds the same
    // stream, so this ends both directions.
    Fail(common::errors::ErrClosedPipe);
    s_->Close();
    return {};
  }
  void Fail(const common::Error& e) {
    std::lock_guard l(mu_);
    // The first error is kept, so a later Close does not replace the cause.
    if (!err_) err_ = e;
  }
  bool Failed() const {
    std::lock_guard l(mu_);
    return err_.has_value();
  }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }

 private:
  std::shared_ptr<component::http::Http2Stream> s_;
  mutable std::mutex mu_;
  std::optional<common::Error> err_;
};

// The stream-up POST after it went out: its response is read to its end (the server may pad it); a
// failure or a status outside 2xx fails the upload's writes.
Task<void> WatchUpload(std::shared_ptr<component::http::Http2Stream> s, std::shared_ptr<BodyWriter> w) {
  // Runs detached from Dial, so it holds its own references to the stream and the writer; they may
  // outlive the connection.
  auto head = co_await s->ResponseHead();
  if (!head) {
    w->Fail(head.error());
    co_return;
  }
  if (head->status < 200 || head->status > 299) {
    w->Fail(common::Errorf("xhttp stream-up upload bad status: {}", StatusText(head->status, head->reason)));
    s->Close();
    co_return;
  }
  // The body is discarded. An error while draining does not fail the writer, since the status was
  // already good.
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r || *r == 0) break;
  }
}

// The upload of a packet-up connection: each write cut into chunks, one numbered POST each.
class PacketUpWriter final : public common::net::Conn {
 public:
  PacketUpWriter(const common::Context& parent, Config cfg, Range chunk, std::string session, Held upload)
      : cfg_(std::move(cfg)), chunk_(chunk), session_(std::move(session)), upload_(std::move(upload)) {
    // A child context: closing this writer stops its own requests, while closing the client stops
    // those of all its writers.
    std::tie(ctx_, cancel_) = common::Context::WithCancel(parent);
  }
  ~PacketUpWriter() override { cancel_(); }

  Task<Result<size_t>> Read(std::span<uint8_t>) override {
    co_return common::Fail(common::errors::ErrUnsupported);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (ctx_.Done()) co_return common::Fail(common::errors::ErrClosedPipe);
    // Held for the whole Write, so two writers cannot mix their chunks and the next POST starts
    // only after the last was answered. It also protects seq_, which has no lock of its own.
    auto lock = co_await write_mu_.Lock(ctx_);
    if (!lock) co_return common::Fail(common::errors::ErrClosedPipe);
    common::sync::Mutex::Guard guard(&write_mu_);
    // Drawn once per Write. With n at 1000, a buffer of 2500 bytes goes out as 1000, 1000 and 500.
    // n must be above zero, or the loop would not advance.
    size_t n = DrawChunkSize(chunk_);
    size_t sent = 0;
    // An empty buffer still sends one POST with an empty body, then leaves through the break
    // below.
    while (sent < buf.size() || buf.empty()) {
      size_t len = std::min(n, buf.size() - sent);
      auto r = co_await Post(buf.subspan(sent, len));
      if (!r) co_return common::Fail(r.error());
      sent += len;
      if (buf.empty()) break;
    }
    co_return sent;
  }
  Result<void> Close() override {
    cancel_();
    // Releases the upload transport here, because the on_close that Dial builds for packet-up
    // covers only the download side.
    upload_.Close();
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }

 private:
  Task<Result<void>> Post(std::span<const uint8_t> chunk) {
    // The number is used up even if the request fails, so it is not sent again with other data.
    uint64_t seq = seq_++;
    component::http::Request req;
    req.method = "POST";
    req.url = cfg_.BaseURL();
    req.version = 20;
    auto f = cfg_.FillPacketRequest(req, session_, seq, std::string(chunk.begin(), chunk.end()));
    if (!f) co_return common::Fail(f.error());
    // The HTTP/2 client states the body's length itself.
    req.header.Del("Content-Length");
    // Asked for on each POST, so a connection that can take no more requests is replaced between
    // two chunks.
    auto cc = co_await RT(upload_.Get()).Conn(ctx_);
    if (!cc) co_return common::Fail(cc.error());
    auto res = co_await (*cc)->RoundTrip(ctx_, std::move(req));
    if (!res) co_return common::Fail(res.error());
    // Only 200 counts here, whereas the streamed POSTs accept any status from 200 to 299.
    if (res->status != 200) {
      co_return common::Fail(
          common::Errorf("xhttp packet-up bad status: {}", StatusText(res->status, res->reason)));
    }
    co_return Result<void>{};
  }

  Config cfg_;
  Range chunk_;
  std::string session_;
  Held upload_;
  common::Context ctx_ = common::Context::Background();
  common::CancelFunc cancel_;
  common::sync::Mutex write_mu_;
  uint64_t seq_ = 0;
};

}  // namespace

Result<std::unique_ptr<Client>> Client::New(Config cfg, TransportMaker upload, TransportMaker download,
                                            bool reality) {
  std::string mode = cfg.Mode.empty() ? "auto" : cfg.Mode;
  // Without reality, auto means packet-up. With it, a separate download configuration gives
  // stream-up and its absence stream-one.
  if (mode == "auto") mode = !reality ? "packet-up" : cfg.DownloadConfig ? "stream-up" : "stream-one";
  if (mode != "packet-up" && mode != "stream-one" && mode != "stream-up")
    return common::Fail(common::Errorf("xhttp mode {} is not implemented yet", mode));
  auto post = cfg.GetNormalizedScMaxEachPostBytes();
  if (!post) return common::Fail(post.error());
  std::unique_ptr<Client> c(new Client());
  if (cfg.Reuse) {
    // The maker is copied here because it is also moved into the client below, for dials without a
    // manager.
    auto m = ReuseManager::New(cfg.Reuse.get(), upload);
    if (!m) return common::Fail(m.error());
    c->upload_manager_ = std::move(*m);
    if (cfg.DownloadConfig) {
      if (!download) return common::Fail("xhttp: download manager requires download transport maker");
      auto d = ReuseManager::New(cfg.DownloadConfig->Reuse.get(), download);
      if (!d) return common::Fail(d.error());
      c->download_manager_ = std::move(*d);
    }
  }
  // Created after the last step that can fail, so a client dropped by an early return has no
  // cancel_ yet; Close tests for that.
  std::tie(c->ctx_, c->cancel_) = common::Context::WithCancel(common::Context::Background());
  c->mode_ = mode;
  c->cfg_ = std::move(cfg);
  c->sc_max_each_post_bytes_ = *post;
  c->make_transport_ = std::move(upload);
  c->make_download_transport_ = std::move(download);
  return c;
}

Client::~Client() { (void)Close(); }

// Reads the client's fields across its waits, so the Client must outlive the call.
Task<Result<ConnPtr>> Client::Dial() {
  Held up;
  if (upload_manager_) {
    auto t = upload_manager_->GetTransport();
    if (!t) co_return common::Fail(t.error());
    up.lent = std::move(*t);
  } else {
    up.own = make_transport_();
  }
  Held down;
  if (download_manager_) {
    auto t = download_manager_->GetTransport();
    if (!t) {
      // The upload transport is already taken at this point and has to go back before the error is
      // returned.
      up.Close();
      co_return common::Fail(t.error());
    }
    down.lent = std::move(*t);
  } else if (make_download_transport_) {
    down.own = make_download_transport_();
  }
  // With no download transport, down is empty and the GET goes over the upload transport, which
  // must then be released once and through up.
  const bool shared = !down.own && !down.lent;
  const Config& d = cfg_.DownloadConfig ? *cfg_.DownloadConfig : cfg_;
  // Captures by reference, so it serves only the error paths within Dial. The on_close functions
  // capture by value because they outlive this coroutine.
  auto close_all = [&] {
    up.Close();
    if (!shared) down.Close();
  };
  if (mode_ == "stream-one") {
    // Only the upload transport carries it.
    if (!shared) down.Close();
    auto cc = co_await RT(up.Get()).Conn(ctx_);
    if (!cc) {
      up.Close();
      co_return common::Fail(cc.error());
    }
    component::http::Request post;
    post.method = "POST";
    post.url = cfg_.BaseURL();
    post.version = 20;
    // The empty session fits a single request: there is no second one to link it with.
    auto filled = cfg_.FillStreamRequest(post, "", true);
    if (!filled) {
      up.Close();
      co_return common::Fail(filled.error());
    }
    auto stream = co_await (*cc)->OpenStream(ctx_, std::move(post));
    if (!stream) {
      up.Close();
      co_return common::Fail(stream.error());
    }
    auto head = co_await (*stream)->ResponseHead();
    if (!head || head->status < 200 || head->status > 299) {
      (*stream)->Close();
      up.Close();
      if (!head) co_return common::Fail(head.error());
      co_return common::Fail(
          common::Errorf("xhttp stream-one bad status: {}", StatusText(head->status, head->reason)));
    }
    Addr local, remote;
    // Taken from the underlying connection, since BodyReader and BodyWriter report empty
    // addresses.
    if (const auto& t = (*cc)->TransportConn()) {
      local = t->LocalAddr();
      remote = t->RemoteAddr();
    }
    auto ex = co_await asio::this_coro::executor;
    std::function<void()> on_close = [up]() mutable { up.Close(); };
    co_return NewConn(ex, std::make_shared<BodyReader>(*stream), std::make_shared<BodyWriter>(*stream),
                      std::move(on_close), local, remote);
  }
  // The same id goes into the GET and into the upload requests, so the server can join them.
  std::string session = newSessionID();
  component::http::Request get;
  get.method = "GET";
  get.url = d.BaseURL();
  get.version = 20;
  auto f = d.FillDownloadRequest(get, session);
  if (!f) {
    close_all();
    co_return common::Fail(f.error());
  }
  RoundTripper& download_rt = RT(shared ? up.Get() : down.Get());
  auto cc = co_await download_rt.Conn(ctx_);
  if (!cc) {
    close_all();
    co_return common::Fail(cc.error());
  }
  auto stream = co_await (*cc)->OpenStream(ctx_, std::move(get));
  if (!stream) {
    close_all();
    co_return common::Fail(stream.error());
  }
  (void)co_await (*stream)->CloseWrite();
  // The download must be accepted before an upload starts, so a refusal shows up as an error of
  // Dial and not of a later read.
  auto head = co_await (*stream)->ResponseHead();
  if (!head) {
    (*stream)->Close();
    close_all();
    co_return common::Fail(head.error());
  }
  if (head->status != 200) {
    (*stream)->Close();
    close_all();
    co_return common::Fail(
        common::Errorf("xhttp {} download bad status: {}", mode_, StatusText(head->status, head->reason)));
  }
  Addr local, remote;
  if (const auto& t = (*cc)->TransportConn()) {
    local = t->LocalAddr();
    remote = t->RemoteAddr();
  }
  if (mode_ == "stream-up") {
    component::http::Request post;
    post.method = "POST";
    post.url = cfg_.BaseURL();
    post.version = 20;
    auto filled = cfg_.FillStreamRequest(post, session, true);
    if (!filled) {
      (*stream)->Close();
      close_all();
      co_return common::Fail(filled.error());
    }
    // When the transport is shared this may return the connection that already carries the GET,
    // with the POST as a second stream on it.
    auto upc = co_await RT(up.Get()).Conn(ctx_);
    if (!upc) {
      (*stream)->Close();
      close_all();
      co_return common::Fail(upc.error());
    }
    auto upload = co_await (*upc)->OpenStream(ctx_, std::move(post));
    if (!upload) {
      (*stream)->Close();
      close_all();
      co_return common::Fail(upload.error());
    }
    auto writer = std::make_shared<BodyWriter>(*upload);
    auto ex = co_await asio::this_coro::executor;
    // The response is watched in the background so that Dial can return while the upload body is
    // still open. A refusal then shows up in later writes.
    asio::co_spawn(ex, WatchUpload(*upload, writer), asio::detached);
    std::function<void()> on_close = [up, down, shared]() mutable {
      up.Close();
      if (!shared) down.Close();
    };
    co_return NewConn(ex, std::make_shared<BodyReader>(*stream), writer, std::move(on_close), local, remote);
  }
  // The writer takes over up and releases it in its Close, which leaves only a separate download
  // transport for on_close.
  auto writer = std::make_shared<PacketUpWriter>(ctx_, cfg_, sc_max_each_post_bytes_, session, up);
  auto ex = co_await asio::this_coro::executor;
  std::function<void()> on_close;
  if (!shared) on_close = [down]() mutable { down.Close(); };
  co_return NewConn(ex, std::make_shared<BodyReader>(*stream), writer, std::move(on_close), local, remote);
}

Result<void> Client::Close() {
  // Cancelling first stops dials and requests still under way before the managers close. The
  // destructor calls this again after an explicit Close.
  if (cancel_) cancel_();
  if (upload_manager_) upload_manager_->Close();
  if (download_manager_) download_manager_->Close();
  return {};
}

}  // namespace transport::xhttp
