/*
 * Turns an HTTP/2 client connection into a plain byte stream. StreamH2Conn performs the connection
 * set-up under the caller's context and wraps the result in H2Conn. The first Read or Write then
 * goes through Establish, which opens the request, waits for the response head and stores the
 * stream for later calls. `mu_` guards `stream_` and `closed_` for short moments, while
 * `establish_mu_` is held across the awaits so that simultaneous callers do not open two requests.
 */
#include "transport/vmess/h2.h"

#include <random>

#include "common/net/conn_wrappers.h"
#include "common/sync/mutex.h"
#include "component/http/http2_client.h"

namespace transport::vmess {

using common::Result;
using common::net::ConnPtr;
using common::net::Task;

namespace {

class H2Conn final : public common::net::ForwardingConn, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(ConnPtr conn, std::shared_ptr<component::http::ClientConn> cc, H2Config cfg)
      : common::net::ForwardingConn(std::move(conn)), cc_(std::move(cc)), cfg_(std::move(cfg)) {}
  // After an explicit Close this does nothing, since `closed_` is already set.
  ~H2Conn() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // Keeps the object alive while the coroutine is suspended; this requires that it is owned by a
    // shared_ptr, as StreamH2Conn arranges.
    auto self = shared_from_this();
    auto s = co_await Establish();
    if (!s) co_return common::Fail(s.error());
    auto r = co_await (*s)->Read(buf);
    if (!r) co_return common::Fail(r.error());
    // Zero bytes into a non-empty buffer means the response body has ended, which callers expect
    // as ErrEOF. An empty buffer just yields 0.
    if (*r == 0 && !buf.empty()) co_return common::Fail(common::errors::ErrEOF);
    co_return *r;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    auto s = co_await Establish();
    if (!s) co_return common::Fail(s.error());
    auto w = co_await (*s)->Write(buf);
    if (!w) co_return common::Fail(w.error());
    co_return buf.size();
  }
  // Names the Conn version to bypass ForwardingConn's: buffer I/O passed straight to `conn_` would
  // fall outside the HTTP/2 framing.
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return common::net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer& b) override {
    return common::net::Conn::WriteBuffer(b);
  }
  Result<void> Close() override {
    // The stream is copied out under the lock and closed after it is released, so no foreign code
    // runs with `mu_` held. Teardown goes from the inside out: stream, HTTP/2 connection,
    // transport.
    std::shared_ptr<component::http::Http2Stream> s;
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      closed_ = true;
      s = stream_;
    }
    if (s) s->Close();
    cc_->Shutdown();
    return conn_->Close();
  }
  // The data is framed for the connection's whole life, so neither direction can ever be handed
  // over to `conn_` directly.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  // One request per establishment; a reader and a writer arriving together share it.
  Task<Result<std::shared_ptr<component::http::Http2Stream>>> Establish() {
    {
      std::lock_guard l(mu_);
      if (stream_) co_return stream_;
    }
    // A coroutine mutex, because it stays held over the co_awaits below, where a std::mutex must
    // not be.
    auto lock = co_await establish_mu_.Lock();
    if (!lock) co_return common::Fail(lock.error());
    common::sync::Mutex::Guard guard(&establish_mu_);
    {
      // Checked again because another caller may have finished the request, or Close may have run,
      // while this one waited for the lock.
      std::lock_guard l(mu_);
      if (closed_) co_return common::Fail(common::errors::ErrClosed);
      if (stream_) co_return stream_;
    }
    thread_local std::mt19937 rng{std::random_device{}()};
    // Relies on StreamH2Conn having refused an empty list; with no hosts, size() - 1 would wrap
    // around.
    const std::string& host =
        cfg_.Hosts[std::uniform_int_distribution<size_t>(0, cfg_.Hosts.size() - 1)(rng)];
    component::http::Request req;
    req.method = "PUT";
    // "h2" becomes "/h2" and an empty path becomes "/".
    std::string path = cfg_.Path.empty() || cfg_.Path[0] != '/' ? "/" + cfg_.Path : cfg_.Path;
    req.url = "https://" + host + path;
    req.version = 20;
    // The response body is the raw download, so the server is asked not to compress it.
    req.header.Set("Accept-Encoding", "identity");
    const auto bg = common::Context::Background();
    auto s = co_await cc_->OpenStream(bg, std::move(req));
    if (!s) co_return common::Fail(s.error());
    // No upload byte is sent until the server has answered with its head. On failure `stream_`
    // stays empty, so a later read or write tries a new request.
    auto head = co_await (*s)->ResponseHead();
    if (!head) {
      (*s)->Close();
      co_return common::Fail(head.error());
    }
    std::lock_guard l(mu_);
    stream_ = *s;
    co_return stream_;
  }

  std::shared_ptr<component::http::ClientConn> cc_;
  H2Config cfg_;
  std::mutex mu_;
  bool closed_ = false;
  common::sync::Mutex establish_mu_;
  std::shared_ptr<component::http::Http2Stream> stream_;
};

}  // namespace

Task<Result<ConnPtr>> StreamH2Conn(common::Context ctx, ConnPtr conn, H2Config config) {
  if (config.Hosts.empty()) co_return common::Fail("h2: no host");
  auto stop = common::net::SetupContextForConn(ctx, conn);
  auto cc = co_await component::http::ClientConn::New(conn);
  if (!cc) {
    // A local copy, since `stop` takes a pointer to it; the error returned is the one `stop`
    // leaves behind.
    common::Error e = cc.error();
    stop(&e);
    co_return common::Fail(e);
  }
  // Set-up is over, so `ctx` no longer governs the connection and its end will not close the
  // carrier.
  stop(nullptr);
  co_return ConnPtr(std::make_shared<H2Conn>(conn, std::move(*cc), std::move(config)));
}

}  // namespace transport::vmess
