/*
 * Turns POST requests for a service path with a gRPC content type into proxy connections that read
 * the request body and write the response. Handle picks out such requests and answers 200 with a
 * stream callback, which runs Serve: it sends the head, runs the connection handler on a
 * ServerConn, then calls Finish to cut that off from the response writer. One mutex guards the
 * closed and finished flags and the count of writes in flight, which Close, Finish and Send share.
 * NewServerHandler and ServerOptionsFor need the same service name, or a gun request may arrive
 * without the streamed body Handle requires.
 */
#include "transport/gun/server.h"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/buf/buffer.h"
#include "common/sync/event.h"
#include "component/http/net_addr.h"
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
using component::http::Request;
using component::http::Response;

namespace {

// One gun stream of the server. Its writer is valid only while the response streams: once the
// handler has returned, writes fail as closed.
class ServerConn final : public common::net::Conn, public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(asio::any_io_executor ex, std::shared_ptr<component::http::BodyReader> body,
             component::http::BodyWriter* out, component::http::NetAddr addr)
      : timer_(ex), body_(std::move(body)), out_(out), addr_(std::move(addr)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    // MessageReads takes a body read of zero bytes for an early end of the stream, so an empty
    // buffer must not get that far.
    if (buf.empty()) co_return size_t{0};
    // MessageReads calls this again before each body read, so a Close between a header and its
    // payload ends the read as closed.
    auto body = [this] { return IsClosed() ? nullptr : body_.get(); };
    auto fail = [this](const Error& e) {
      return IsClosed() ? common::errors::ErrClosed : common::Errorf("h2: {}", e.Text());
    };
    co_return co_await reads_.Read(buf, body, fail);
  }

  // The header and the payload go to the response as two pieces, sparing a copy of the payload.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    std::array<uint8_t, kFrontHeadroom> head{};
    size_t hl = PutHeader(head, buf.size());
    // `head` lives in this coroutine's frame, so the view of it holds until Send is done.
    auto w = co_await Send(std::span<const uint8_t>(head.data(), hl), buf);
    if (!w) co_return common::Fail(w.error());
    co_return buf.size();
  }

  Task<Result<void>> WriteBuffer(common::buf::Buffer& buffer) override {
    auto self = shared_from_this();
    PrependHeader(buffer);
    const std::span<const uint8_t> none;
    auto w = co_await Send(buffer.Bytes(), none);
    // Released whether or not the send worked: after a failure the caller's bytes are gone too.
    buffer.Release();
    co_return w;
  }

  // Stops reading and abandons a write in flight; the stream ends once the handler returns.
  Result<void> Close() override {
    component::http::BodyWriter* abort = nullptr;
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      closed_ = true;
      timer_.cancel();
      // Without a write in flight the writer is left alone, as `closed_` already stops later ones;
      // after Finish it may no longer exist.
      if (writing_ > 0 && !finished_) abort = out_;
    }
    // Both closes run outside the lock, since a read or write they wake takes `mu_` again in
    // IsClosed or EndWrite.
    body_->Close();
    if (abort) abort->Close();
    return {};
  }

  Addr LocalAddr() const override { return addr_.LocalAddr(); }
  Addr RemoteAddr() const override { return addr_.RemoteAddr(); }
  // One timer for all three: its expiry closes the stream.
  Result<void> SetDeadline(Deadline t) override {
    std::lock_guard l(mu_);
    timer_.cancel();
    // A zero deadline only clears the old one, and a closed stream gets no new timer.
    if (t == Deadline{} || closed_) return {};
    timer_.expires_at(t);
    // The weak pointer keeps a pending deadline from holding the connection alive.
    std::weak_ptr<ServerConn> weak = weak_from_this();
    timer_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) (void)self->Close();
    });
    return {};
  }
  Result<void> SetReadDeadline(Deadline t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return SetDeadline(t); }
  size_t FrontHeadroom() const override { return kFrontHeadroom; }

  // The handler has returned: no write may reach the response from now on. A write still in flight
  // is abandoned and waited for.
  Task<void> Finish() {
    component::http::BodyWriter* abort = nullptr;
    {
      std::lock_guard l(mu_);
      // Set under the same lock as Send's check: a write is either counted here and waited for, or
      // it sees the flag and fails.
      finished_ = true;
      timer_.cancel();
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

  Task<Result<void>> Send(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    component::http::BodyWriter* out = nullptr;
    {
      std::lock_guard l(mu_);
      if (!closed_ && !finished_) {
        out = out_;
        ++writing_;
      }
    }
    if (!out) co_return common::Fail(common::errors::ErrClosed);
    const Deadline none{};
    const std::string_view a(reinterpret_cast<const char*>(first.data()), first.size());
    const std::string_view b(reinterpret_cast<const char*>(second.data()), second.size());
    auto w = co_await out->WritePieces(a, b, none);
    // Must run on success and failure alike, or Finish would wait for a count that never reaches
    // zero.
    EndWrite();
    if (!w) co_return common::Fail(IsClosed() ? common::errors::ErrClosed : w.error());
    co_return Result<void>{};
  }
  void EndWrite() {
    bool wake = false;
    {
      std::lock_guard l(mu_);
      // Only the last write out after Finish wakes it: with two in flight the count goes 2, 1, 0
      // and the event is set at 0.
      wake = --writing_ == 0 && finished_;
    }
    if (wake) idle_.Set();
  }

  mutable std::mutex mu_;
  asio::steady_timer timer_;
  std::shared_ptr<component::http::BodyReader> body_;
  // Borrowed from Serve's caller and used only by writes counted in `writing_`, or to abort them.
  component::http::BodyWriter* out_;
  component::http::NetAddr addr_;
  bool closed_ = false;
  bool finished_ = false;
  int writing_ = 0;
  common::sync::Event idle_;
  MessageReads reads_;
};

// The handler, body and address are taken by value so that the coroutine frame owns them across
// suspensions; `out` must outlive the whole call.
Task<void> Serve(ConnHandler handler, std::shared_ptr<component::http::BodyReader> body,
                 component::http::NetAddr addr, component::http::BodyWriter& out) {
  auto ex = co_await asio::this_coro::executor;
  // The status and header go out before the first message.
  const Deadline none{};
  const std::string_view empty;
  auto head = co_await out.Write(empty, none);
  if (!head) co_return;
  auto conn = std::make_shared<ServerConn>(ex, std::move(body), &out, std::move(addr));
  co_await handler(conn);
  // The handler may have left copies of `conn` behind; this makes their writes fail before `out`
  // goes away.
  co_await conn->Finish();
}

Response NotFound() {
  Response r;
  r.status = 404;
  r.header.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = "404 page not found\n";
  return r;
}

struct Handling {
  std::string path;
  ConnHandler handler;
  component::http::Handler fallback;
};

Task<Response> Handle(std::shared_ptr<const Handling> h, Request& req) {
  // A matching request whose body was not streamed is treated like any other non-gun request.
  if (!IsGunRequest(req, h->path) || !req.body_reader) {
    if (h->fallback) co_return co_await h->fallback(req);
    co_return NotFound();
  }
  component::http::NetAddr addr;
  component::http::SetAddrFromRequest(addr, req);
  Response res;
  res.status = 200;
  res.header.Set("Content-Type", "application/grpc");
  res.header.Set("TE", "trailers");
  auto body = req.body_reader;
  ConnHandler handler = h->handler;
  // The callback captures copies because it runs after this coroutine has returned its response.
  res.stream = [handler, body, addr](component::http::BodyWriter& out) {
    return Serve(handler, body, addr, out);
  };
  co_return res;
}

}  // namespace

bool IsGunRequest(const Request& req, std::string_view path) {
  if (req.method != "POST") return false;
  std::string_view target = req.url;
  // The query is ignored: "/svc/Tun?x=1" compares as "/svc/Tun". Without a '?' the whole target is
  // kept.
  target = target.substr(0, target.find('?'));
  if (target != path) return false;
  auto ct = req.header.Get("Content-Type");
  // A prefix match, so "application/grpc+proto" passes too; a missing header does not.
  return ct && ct->starts_with("application/grpc");
}

component::http::Handler NewServerHandler(std::string service_name, ConnHandler handler,
                                          component::http::Handler fallback) {
  auto h = std::make_shared<const Handling>(
      Handling{ServicePath(service_name, ""), std::move(handler), std::move(fallback)});
  return [h](Request& req) { return Handle(h, req); };
}

component::http::ServerOptions ServerOptionsFor(std::string service_name,
                                                component::http::ServerOptions base) {
  std::string path = ServicePath(service_name, "");
  base.idle_timeout = std::chrono::seconds(30);
  // Moved out before the field is replaced, so the caller's own predicate still decides for
  // requests that are not gun streams.
  auto previous = std::move(base.stream_request);
  base.stream_request = [path, previous](const Request& head) {
    return IsGunRequest(head, path) || (previous && previous(head));
  };
  return base;
}

}  // namespace transport::gun
