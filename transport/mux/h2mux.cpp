#include "transport/mux/h2mux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <mutex>

#include "common/net/conn_wrappers.h"
#include "common/net/deadline/deadline.h"
#include "common/runtime.h"
#include "common/sync/event.h"
#include "component/http/http2_client.h"
#include "component/http/server.h"
#include "transport/mux/codec.h"

namespace transport::mux {

namespace asio = boost::asio;
namespace http = component::http;
using common::Result;
using common::net::Addr;
using common::net::ConnPtr;
using common::net::Deadline;
using common::net::Task;

const common::Error ErrH2muxSessionClosed = common::Error::Sentinel("h2mux: session closed");

namespace {

constexpr std::string_view kMethod = "POST";

// Splits SetDeadline into its read and write halves, so that the read half reaches the read-deadline
// wrapper below.
class SplitDeadlines final : public common::net::ForwardingConn {
 public:
  SplitDeadlines(ConnPtr stream, ConnPtr wrapped)
      : ForwardingStream(std::move(wrapped)), stream_(std::move(stream)) {}
  Task<Result<void>> CloseWrite() override { return stream_->CloseWrite(); }
  Result<void> SetDeadline(Deadline t) override {
    auto r = conn_->SetReadDeadline(t);
    auto w = conn_->SetWriteDeadline(t);
    return r ? w : r;
  }

 private:
  ConnPtr stream_;
};

ConnPtr WithDeadlines(ConnPtr stream) {
  auto wrapped = common::net::deadline::NewConn(stream);
  return std::make_shared<SplitDeadlines>(std::move(stream), std::move(wrapped));
}

// Streams open on one session, counted from the open until the stream's first Close, so that the
// carrier choice sees a stream end as soon as its user closes it.
struct StreamCount {
  std::atomic<size_t> open{0};
};

// One expiry timer for every deadline of a stream: reaching it closes the stream.
class DeadlineTimer {
 public:
  explicit DeadlineTimer(const asio::any_io_executor& ex) : timer_(ex) {}
  template <typename Self>
  void Set(Deadline t, const std::shared_ptr<Self>& self) {
    std::lock_guard l(mu_);
    timer_.cancel();
    if (t == Deadline{}) return;
    timer_.expires_at(t);
    std::weak_ptr<Self> weak = self;
    timer_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->Expire();
    });
  }
  void Cancel() {
    std::lock_guard l(mu_);
    timer_.cancel();
  }

 private:
  std::mutex mu_;
  asio::steady_timer timer_;
};

// The client's side of one stream.
class ClientStream final : public common::net::Conn, public std::enable_shared_from_this<ClientStream> {
 public:
  ClientStream(asio::any_io_executor ex, std::shared_ptr<http::Http2Stream> s,
               std::shared_ptr<StreamCount> count, Addr local, Addr remote)
      : timer_(ex),
        s_(std::move(s)),
        count_(std::move(count)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  ~ClientStream() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    if (closed_.load()) co_return common::Fail(ClosedError());
    if (buf.empty()) co_return size_t{0};
    if (!head_checked_) {
      auto head = co_await s_->ResponseHead();
      if (!head) co_return common::Fail(closed_.load() ? ClosedError() : head.error());
      if (head->status != 200) {
        co_return common::Fail(common::Errorf("h2mux: stream refused with status {}", head->status));
      }
      head_checked_ = true;
    }
    auto n = co_await s_->Read(buf);
    if (!n) co_return common::Fail(closed_.load() ? ClosedError() : n.error());
    if (*n == 0 && !buf.empty()) co_return common::Fail(common::errors::ErrEOF);
    co_return *n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    if (closed_.load()) co_return common::Fail(ClosedError());
    auto w = co_await s_->Write(buf);
    if (!w) co_return common::Fail(closed_.load() ? ClosedError() : w.error());
    co_return *w;
  }
  Task<Result<void>> CloseWrite() override {
    auto self = shared_from_this();
    co_return co_await s_->CloseWrite();
  }
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    timer_.Cancel();
    s_->Close();
    --count_->open;
    return {};
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  // Read deadlines are enforced by the wrapper above (WithDeadlines); a write deadline that passes
  // resets the stream, since a write held by flow control cannot be taken back.
  Result<void> SetDeadline(Deadline t) override { return SetWriteDeadline(t); }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline t) override {
    timer_.Set(t, shared_from_this());
    return {};
  }
  bool NeedAdditionalReadDeadline() const override { return true; }

  void Expire() {
    timed_out_.store(true);
    (void)Close();
  }

 private:
  common::Error ClosedError() const {
    return timed_out_.load() ? common::errors::ErrTimeout : common::errors::ErrClosed;
  }

  DeadlineTimer timer_;
  std::shared_ptr<http::Http2Stream> s_;
  std::shared_ptr<StreamCount> count_;
  Addr local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> timed_out_{false};
  bool head_checked_ = false;  // the reader's
};

class ClientSession final : public Session {
 public:
  ClientSession(std::shared_ptr<http::ClientConn> cc, ConnPtr carrier, asio::any_io_executor ex)
      : cc_(std::move(cc)), carrier_(std::move(carrier)), ex_(std::move(ex)) {}
  ~ClientSession() override { Close(); }

  Task<Result<ConnPtr>> OpenStream() override {
    if (IsClosed()) co_return common::Fail(ErrH2muxSessionClosed);
    http::Request req;
    req.method = std::string(kMethod);
    req.url = "http://" + std::string(kMarkerHost) + "/";
    req.version = 20;
    const auto bg = common::Context::Background();
    ++count_->open;
    auto s = co_await cc_->OpenStream(bg, std::move(req));
    if (!s) {
      --count_->open;
      co_return common::Fail(s.error());
    }
    co_return WithDeadlines(
        std::make_shared<ClientStream>(ex_, *s, count_, carrier_->LocalAddr(), carrier_->RemoteAddr()));
  }
  Task<Result<ConnPtr>> AcceptStream() override {
    co_return common::Fail("h2mux: a client accepts no stream");
  }
  void Close() override { cc_->Close(ErrH2muxSessionClosed); }
  bool IsClosed() const override { return !cc_->CanTakeNewRequest(); }
  size_t NumStreams() const override { return count_->open.load(); }

 private:
  std::shared_ptr<http::ClientConn> cc_;
  ConnPtr carrier_;
  asio::any_io_executor ex_;
  std::shared_ptr<StreamCount> count_ = std::make_shared<StreamCount>();
};

// The server's side of one stream: the request body is read, the response body written. Its writer
// is valid only while the response streams.
class ServerStream final : public common::net::Conn, public std::enable_shared_from_this<ServerStream> {
 public:
  ServerStream(asio::any_io_executor ex, std::shared_ptr<http::BodyReader> body, http::BodyWriter* out,
               std::shared_ptr<StreamCount> count, Addr local, Addr remote)
      : timer_(ex),
        body_(std::move(body)),
        out_(out),
        count_(std::move(count)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    if (IsClosed()) co_return common::Fail(ClosedError());
    if (buf.empty()) co_return size_t{0};
    auto n = co_await body_->Read(buf);
    if (!n) co_return common::Fail(IsClosed() ? ClosedError() : n.error());
    if (*n == 0 && !buf.empty()) co_return common::Fail(common::errors::ErrEOF);
    co_return *n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    http::BodyWriter* out = nullptr;
    {
      std::lock_guard l(mu_);
      if (!closed_ && !finished_) {
        out = out_;
        ++writing_;
      }
    }
    if (!out) co_return common::Fail(ClosedError());
    const std::string_view data(reinterpret_cast<const char*>(buf.data()), buf.size());
    const Deadline none{};
    auto w = co_await out->Write(data, none);
    EndWrite();
    if (!w) co_return common::Fail(IsClosed() ? ClosedError() : w.error());
    co_return buf.size();
  }
  // Ends the stream: the response ends, and with it the request. A write in flight is abandoned by
  // Serve, on the response's task: the writer lives only until Serve returns, which may be at once.
  Result<void> Close() override {
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    timer_.Cancel();
    --count_->open;
    body_->Close();
    done_.Set();
    return {};
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  // Read deadlines are enforced by the wrapper above (WithDeadlines); a write deadline that passes
  // resets the stream, since a write held by flow control cannot be taken back.
  Result<void> SetDeadline(Deadline t) override { return SetWriteDeadline(t); }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline t) override {
    timer_.Set(t, shared_from_this());
    return {};
  }
  bool NeedAdditionalReadDeadline() const override { return true; }

  void Expire() {
    timed_out_.store(true);
    (void)Close();
  }

  // Until the stream is closed here or `ctx` (the request's, which ends with the HTTP/2 stream) ends;
  // then no write reaches the response any more, and a write in flight is abandoned and waited for.
  Task<void> Serve(common::Context ctx) {
    (void)co_await done_.Wait(ctx);
    (void)Close();
    http::BodyWriter* abort = nullptr;
    {
      std::lock_guard l(mu_);
      finished_ = true;
      if (writing_ > 0) abort = out_;
    }
    if (!abort) co_return;
    abort->Close();
    const auto bg = common::Context::Background();
    (void)co_await idle_.Wait(bg);
  }

 private:
  bool IsClosed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  common::Error ClosedError() const {
    return timed_out_.load() ? common::errors::ErrTimeout : common::errors::ErrClosed;
  }
  void EndWrite() {
    bool wake = false;
    {
      std::lock_guard l(mu_);
      wake = --writing_ == 0 && finished_;
    }
    if (wake) idle_.Set();
  }

  DeadlineTimer timer_;
  std::shared_ptr<http::BodyReader> body_;
  http::BodyWriter* out_;
  std::shared_ptr<StreamCount> count_;
  Addr local_, remote_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool finished_ = false;
  int writing_ = 0;
  std::atomic<bool> timed_out_{false};
  common::sync::Event done_;
  common::sync::Event idle_;
};

// What the server session and its HTTP/2 handler share.
struct ServerState {
  std::mutex mu;
  std::deque<ConnPtr> accepted;  // under mu
  bool ended = false;            // under mu
  common::sync::Event ready;     // set while `accepted` holds a stream or the carrier has ended
  std::shared_ptr<StreamCount> count = std::make_shared<StreamCount>();
  ConnPtr carrier;

  void End() {
    std::lock_guard l(mu);
    ended = true;
    ready.Set();
  }
};

Task<void> ServeStream(std::shared_ptr<ServerState> state, std::shared_ptr<http::BodyReader> body,
                       common::Context ctx, http::BodyWriter& out) {
  auto ex = co_await asio::this_coro::executor;
  // The status goes out with the first bytes the server writes (the stream's answer comes first).
  auto stream = std::make_shared<ServerStream>(ex, std::move(body), &out, state->count,
                                               state->carrier->LocalAddr(), state->carrier->RemoteAddr());
  {
    std::lock_guard l(state->mu);
    if (state->ended) co_return;
    ++state->count->open;
    state->accepted.push_back(stream);
    state->ready.Set();
  }
  co_await stream->Serve(std::move(ctx));
}

Task<http::Response> Handle(std::weak_ptr<ServerState> weak, http::Request& req) {
  http::Response res;
  auto state = weak.lock();
  if (!state || req.method != kMethod || !req.body_reader) {
    res.status = 404;
    co_return res;
  }
  res.status = 200;
  auto body = req.body_reader;
  auto ctx = req.context;
  res.stream = [state, body, ctx](http::BodyWriter& out) { return ServeStream(state, body, ctx, out); };
  co_return res;
}

// The HTTP server is owned here and by the session, never by the tasks of its own streams: the last
// holder of a server must not be a callback running inside it.
Task<void> ServeCarrier(std::shared_ptr<ServerState> state, std::shared_ptr<http::Server> server) {
  co_await server->ServeConn(state->carrier);
  state->End();
}

class ServerSession final : public Session {
 public:
  ServerSession(std::shared_ptr<ServerState> state, std::shared_ptr<http::Server> server)
      : state_(std::move(state)), server_(std::move(server)) {}
  ~ServerSession() override { Close(); }

  Task<Result<ConnPtr>> OpenStream() override { co_return common::Fail("h2mux: a server opens no stream"); }
  Task<Result<ConnPtr>> AcceptStream() override {
    for (;;) {
      {
        std::lock_guard l(state_->mu);
        if (!state_->accepted.empty()) {
          ConnPtr s = WithDeadlines(std::move(state_->accepted.front()));
          state_->accepted.pop_front();
          if (state_->accepted.empty() && !state_->ended) state_->ready.Reset();
          co_return s;
        }
        if (state_->ended) co_return common::Fail(ErrH2muxSessionClosed);
      }
      const auto bg = common::Context::Background();
      (void)co_await state_->ready.Wait(bg);
    }
  }
  void Close() override {
    server_->Close();
    (void)state_->carrier->Close();
    std::deque<ConnPtr> left;
    {
      std::lock_guard l(state_->mu);
      left.swap(state_->accepted);
    }
    for (auto& s : left) (void)s->Close();
    state_->End();
  }
  bool IsClosed() const override {
    std::lock_guard l(state_->mu);
    return state_->ended;
  }
  size_t NumStreams() const override { return state_->count->open.load(); }

 private:
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<http::Server> server_;
};

}  // namespace

Task<Result<std::unique_ptr<Session>>> NewH2muxClient(ConnPtr conn) {
  auto ex = co_await asio::this_coro::executor;
  auto cc = co_await http::ClientConn::New(conn);
  if (!cc) {
    (void)conn->Close();
    co_return common::Fail(cc.error());
  }
  co_return std::unique_ptr<Session>(std::make_unique<ClientSession>(std::move(*cc), std::move(conn), ex));
}

std::unique_ptr<Session> NewH2muxServer(ConnPtr conn, asio::any_io_executor ex) {
  auto state = std::make_shared<ServerState>();
  state->carrier = std::move(conn);
  http::ServerOptions o;
  // Every request is a stream; a carrier without streams stays until its client ends it.
  o.stream_request = [](const http::Request&) { return true; };
  o.idle_timeout = std::chrono::steady_clock::duration::zero();
  std::weak_ptr<ServerState> weak = state;
  auto server = std::make_shared<http::Server>([weak](http::Request& req) { return Handle(weak, req); }, o);
  common::SpawnOn(ex, ServeCarrier(state, server));
  return std::make_unique<ServerSession>(std::move(state), std::move(server));
}

}  // namespace transport::mux
