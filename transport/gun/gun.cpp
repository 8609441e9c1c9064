/*
 * Opens proxy streams as HTTP/2 requests over pooled connections. Client picks a Transport by its
 * stream count; the Transport hands back a GunConn at once, while Init dials, sends the request
 * and waits for the response head in the background. Two events carry that progress: writes wait
 * for opened_, reads for head_, and an opening failure is stored in err_ before they are set.
 * State is shared with the running Init, so it can outlive its Transport. No std::mutex is held
 * across a co_await; dial_mu, a coroutine mutex, is.
 */
#include "transport/gun/gun.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/buf/buffer.h"
#include "common/sync/event.h"
#include "common/sync/mutex.h"
#include "component/http/http2_client.h"
#include "component/tls/tls_conn.h"
#include "lib/tls/stream.h"
#include "transport/gun/codec.h"
#include "transport/gun/message_io.h"

namespace transport::gun {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using common::net::Addr;
using common::net::ConnPtr;
using common::net::Deadline;
using common::net::Task;

namespace {

// Looks for the two TLS stream types by cast; a connection of another type gives an empty string,
// which the caller's check for h2 refuses.
std::string NegotiatedALPN(const ConnPtr& c) {
  if (auto t = std::dynamic_pointer_cast<component::tls::TlsConn>(c)) return t->NegotiatedProtocol();
  if (auto s = std::dynamic_pointer_cast<lib::tls::Stream>(c)) return s->Info().alpn;
  return "";
}

}  // namespace

struct Transport::State {
  DialFunc dial;
  std::optional<vmess::TLSConfig> tls;
  Config cfg;
  common::Context ctx = common::Context::Background();
  common::CancelFunc cancel;
  common::sync::Mutex dial_mu;
  std::mutex mu;
  std::shared_ptr<component::http::ClientConn> cc;
  std::atomic<bool> closed{false};

  // The live connection, dialled when there is none.
  Task<Result<std::shared_ptr<component::http::ClientConn>>> Conn() {
    // Held for the whole dial, so streams that start together share one connection: the second
    // waits here, then finds cc filled in below.
    auto lock = co_await dial_mu.Lock(ctx);
    if (!lock) co_return common::Fail(lock.error());
    common::sync::Mutex::Guard guard(&dial_mu);
    {
      std::lock_guard l(mu);
      if (cc && cc->CanTakeNewRequest()) co_return cc;
    }
    // The five seconds cover the dial and the TLS handshake together. The timeout is stopped
    // before the HTTP/2 client is set up.
    auto [dctx, stop] = common::Context::WithTimeout(ctx, std::chrono::seconds(5));
    std::string address = cfg.Host + ":443";
    auto raw = co_await dial(dctx, "tcp", address);
    if (!raw) {
      stop();
      co_return common::Fail(raw.error());
    }
    ConnPtr conn = *raw;
    if (tls) {
      auto t = co_await vmess::StreamTLSConn(dctx, conn, *tls);
      if (!t) {
        stop();
        (void)conn->Close();
        co_return common::Fail(t.error());
      }
      if (!tls->Reality) {
        std::string alpn = NegotiatedALPN(*t);
        if (alpn != "h2") {
          stop();
          (void)(*t)->Close();
          co_return common::Fail(common::Errorf("http2: unexpected ALPN protocol {}, want {}", alpn, "h2"));
        }
      }
      conn = *t;
    }
    stop();
    component::http::Http2Options opts;
    opts.read_idle_timeout = std::chrono::seconds(cfg.PingInterval);
    auto c = co_await component::http::ClientConn::New(conn, opts);
    if (!c) co_return common::Fail(c.error());
    std::lock_guard l(mu);
    // Checked under mu because Transport::Close sets closed before it takes mu. Either the flag is
    // seen here and the new connection is closed, or Close comes later and finds it in cc.
    if (closed.load()) {
      (*c)->Close(common::errors::ErrClosed);
      co_return common::Fail(common::errors::ErrClosed);
    }
    cc = *c;
    co_return cc;
  }
};

namespace {

// One gun stream of the client.
class GunConn final : public common::net::Conn, public std::enable_shared_from_this<GunConn> {
 public:
  GunConn(asio::any_io_executor ex, std::function<void()> on_close)
      : ex_(ex), timer_(ex), on_close_(on_close) {}
  ~GunConn() override {
    if (stream_) stream_->Close();
  }

  // Opens the stream, then waits for the response head.
  static Task<void> Init(std::shared_ptr<GunConn> self, std::shared_ptr<Transport::State> st) {
    auto cc = co_await st->Conn();
    if (!cc) co_return self->Fail(cc.error());
    component::http::Request req;
    req.method = "POST";
    req.url = "https://" + st->cfg.Host + ServicePath(st->cfg.ServiceName);
    req.header.Set("Content-Type", "application/grpc");
    req.header.Set("User-Agent",
                   st->cfg.UserAgent.empty() ? std::string(kDefaultUserAgent) : st->cfg.UserAgent);
    req.header.Set("TE", "trailers");
    req.version = 20;
    auto s = co_await (*cc)->OpenStream(st->ctx, std::move(req));
    if (!s) co_return self->Fail(s.error());
    {
      std::lock_guard l(self->mu_);
      // Close ran while the request was being opened and found no stream to close, so it has to be
      // closed here.
      if (self->closed_) {
        (*s)->Close();
        self->err_ = common::errors::ErrClosed;
      } else {
        self->stream_ = *s;
        auto t = (*cc)->TransportConn();
        if (t) {
          self->local_ = t->LocalAddr();
          self->remote_ = t->RemoteAddr();
        }
      }
    }
    // Set before the response head arrives, so writes can start. A server that answers after the
    // whole upload would otherwise leave both sides waiting.
    self->opened_.Set();
    auto stream = self->Stream();
    // Without a stream, Close came first, and it sets head_ itself, so readers are not left
    // waiting.
    if (!stream) co_return;
    // The status is not looked at: the body of a 404 is read like that of a 200.
    auto head = co_await stream->ResponseHead();
    if (!head) {
      std::lock_guard l(self->mu_);
      self->err_ = head.error();
    }
    self->head_.Set();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // Keeps the object alive while the coroutine is suspended, even if the caller drops its
    // pointer.
    auto self = shared_from_this();
    if (buf.empty()) co_return size_t{0};
    const auto bg = common::Context::Background();
    (void)co_await head_.Wait(bg);
    if (auto e = Err()) co_return common::Fail(*e);
    auto body = [this] { return Stream(); };
    // Once this side has closed, the caller sees ErrClosed instead of whatever the stream
    // reported.
    auto fail = [this](const Error& e) { return closed_ ? common::errors::ErrClosed : e; };
    co_return co_await reads_.Read(buf, body, fail);
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto b = WithHeadroom(buf);
    auto r = co_await WriteBuffer(b);
    if (!r) co_return common::Fail(r.error());
    // Counts payload bytes only; the header put in front is not reported as written.
    co_return buf.size();
  }

  Task<Result<void>> WriteBuffer(common::buf::Buffer& buffer) override {
    auto self = shared_from_this();
    // One call makes one message, so its header can be built before the stream exists.
    PrependHeader(buffer);
    const auto bg = common::Context::Background();
    (void)co_await opened_.Wait(bg);
    auto stream = Stream();
    if (!stream) {
      buffer.Release();
      auto e = Err();
      co_return common::Fail(e ? *e : common::errors::ErrClosed);
    }
    auto w = co_await stream->Write(buffer.Bytes());
    buffer.Release();
    if (!w) {
      // A stored error comes first, so a write broken off by Close reports ErrClosed and not the
      // stream's own error.
      auto e = Err();
      co_return common::Fail(e ? *e : w.error());
    }
    co_return Result<void>{};
  }

  // Ends the request body.
  Task<Result<void>> CloseWrite() override {
    auto self = shared_from_this();
    const auto bg = common::Context::Background();
    (void)co_await opened_.Wait(bg);
    auto stream = Stream();
    if (!stream) co_return common::Fail(Err().value_or(common::errors::ErrClosed));
    co_return co_await stream->CloseWrite();
  }

  Result<void> Close() override {
    std::shared_ptr<component::http::Http2Stream> s;
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      closed_ = true;
      s = stream_;
      // The first cause is kept: after a failed dial, closing does not hide the dial error.
      if (!err_) err_ = common::errors::ErrClosed;
      timer_.cancel();
    }
    // From here on mu_ is free, so the stream and the callback may reach back into this object
    // without a deadlock. Setting both events wakes reads and writes that still wait for the
    // opening.
    if (s) s->Close();
    opened_.Set();
    head_.Set();
    if (on_close_) on_close_();
    return {};
  }

  Addr LocalAddr() const override {
    std::lock_guard l(mu_);
    return local_;
  }
  Addr RemoteAddr() const override {
    std::lock_guard l(mu_);
    return remote_;
  }
  // One timer for all three: its expiry closes the stream.
  Result<void> SetDeadline(Deadline t) override {
    std::lock_guard l(mu_);
    timer_.cancel();
    // A default Deadline means none: the old timer is cancelled and no new one is set.
    if (t == Deadline{} || closed_) return {};
    timer_.expires_at(t);
    // A pending timer must not keep an abandoned connection alive.
    std::weak_ptr<GunConn> weak = weak_from_this();
    timer_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) (void)self->Close();
    });
    return {};
  }
  Result<void> SetReadDeadline(Deadline t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return SetDeadline(t); }
  size_t FrontHeadroom() const override { return kFrontHeadroom; }

 private:
  void Fail(const Error& e) {
    {
      std::lock_guard l(mu_);
      // Stored before the events are set, so a woken read or write finds the reason.
      if (!err_) err_ = e;
    }
    opened_.Set();
    head_.Set();
  }
  std::optional<Error> Err() const {
    std::lock_guard l(mu_);
    return err_;
  }
  std::shared_ptr<component::http::Http2Stream> Stream() const {
    std::lock_guard l(mu_);
    return stream_;
  }

  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  asio::steady_timer timer_;
  std::function<void()> on_close_;
  // Null until Init has opened the request; once set, it is not cleared, not even by Close.
  std::shared_ptr<component::http::Http2Stream> stream_;
  std::optional<Error> err_;
  bool closed_ = false;
  Addr local_;
  Addr remote_;
  // Set once the opening is decided, whether by success, failure or Close.
  common::sync::Event opened_;
  common::sync::Event head_;
  // Reader state: the decoder and the payload bytes it produced not yet handed out.
  MessageReads reads_;
};

}  // namespace

Transport::Transport(DialFunc dial, std::optional<vmess::TLSConfig> tls, Config cfg)
    : st_(std::make_shared<State>()) {
  st_->dial = std::move(dial);
  st_->tls = std::move(tls);
  st_->cfg = std::move(cfg);
  // Dials and requests run under this context, so one cancel in Close reaches them all.
  std::tie(st_->ctx, st_->cancel) = common::Context::WithCancel(common::Context::Background());
}

Transport::~Transport() { Close(); }

Task<Result<ConnPtr>> Transport::Dial() {
  // Client::Dial calls Open instead, because it has already counted the stream under its own lock.
  count_.fetch_add(1);
  co_return co_await Open();
}

Task<Result<ConnPtr>> Transport::Open() {
  auto ex = co_await asio::this_coro::executor;
  // The stream does not own its Transport; if that is gone by the time of closing, there is no
  // count left to lower.
  std::weak_ptr<Transport> weak = weak_from_this();
  auto conn = std::make_shared<GunConn>(ex, [weak] {
    if (auto t = weak.lock()) t->count_.fetch_sub(1);
  });
  asio::co_spawn(ex, GunConn::Init(conn, st_), asio::detached);
  co_return ConnPtr(conn);
}

void Transport::Close() {
  if (st_->closed.exchange(true)) return;
  st_->cancel();
  std::shared_ptr<component::http::ClientConn> cc;
  {
    std::lock_guard l(st_->mu);
    // Taken out under the lock and closed outside it, so mu is not held during the connection's
    // shutdown.
    cc = std::move(st_->cc);
  }
  if (cc) cc->Close(common::errors::ErrClosed);
}

std::optional<size_t> PickTransport(const std::vector<int64_t>& counts, int max_connections, int min_streams,
                                    int max_streams) {
  if (counts.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t i = 1; i < counts.size(); ++i) {
    // The strict comparison leaves a tie with the earlier transport: {1, 1} gives 0.
    if (counts[i] < counts[best]) best = i;
  }
  // An idle transport is reused whatever the limits say.
  if (counts[best] == 0) return best;
  if (max_connections > 0) {
    // With max_connections 2 and min_streams 4, {1} stays on 0, {4} asks for a second connection,
    // and {4, 1} is full and gives 1. max_streams has no say in this branch.
    if (counts.size() >= static_cast<size_t>(max_connections) || counts[best] < min_streams) return best;
    return std::nullopt;
  }
  // With max_streams 4, {3} gives 0 and {4} asks for a new transport. With both limits 0, a busy
  // pool grows on each call.
  if (max_streams > 0 && counts[best] < max_streams) return best;
  return std::nullopt;
}

Client::Client(Maker maker, int max_connections, int min_streams, int max_streams)
    : maker_(std::move(maker)),
      max_connections_(max_connections == 0 && min_streams == 0 && max_streams == 0 ? 1 : max_connections),
      min_streams_(min_streams),
      max_streams_(max_streams) {}

Task<Result<ConnPtr>> Client::Dial() {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard l(mu_);
    std::vector<int64_t> counts;
    for (const auto& x : transports_) counts.push_back(x->Count());
    auto pick = PickTransport(counts, max_connections_, min_streams_, max_streams_);
    if (pick) {
      t = transports_[*pick];
    } else {
      // The maker runs under mu_, so it must not call back into this Client.
      t = maker_();
      transports_.push_back(t);
    }
    // Counted under the lock, so a pick beside this one sees the stream.
    t->count_.fetch_add(1);
  }
  co_return co_await t->Open();
}

Result<void> Client::Close() {
  std::vector<std::shared_ptr<Transport>> all;
  {
    std::lock_guard l(mu_);
    // Leaves the pool empty but usable: a later Dial makes a new transport.
    all.swap(transports_);
  }
  for (auto& t : all) t->Close();
  return {};
}

size_t Client::Transports() const {
  std::lock_guard l(mu_);
  return transports_.size();
}

}  // namespace transport::gun
