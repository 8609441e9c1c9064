#include "component/http/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstring>
#include <mutex>

#include "component/http/bounded_parser.h"
#include "component/http/conn_stream.h"

namespace component::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using common::Error;
using common::Result;
using common::net::Addr;
using common::net::ConnPtr;
using common::net::Deadline;
using common::net::Task;

// A WebSocket time-out or failure closes the stream beneath.
void beast_close_socket(ConnStream& s) { s.Conn()->Close(); }

// The closing handshake of a WebSocket ends with the stream beneath closed.
void teardown(beast::role_type, ConnStream& s, beast::error_code& ec) {
  s.Conn()->Close();
  ec = {};
}

template <typename Handler>
void async_teardown(beast::role_type, ConnStream& s, Handler&& handler) {
  s.Conn()->Close();
  asio::post(s.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { std::move(h)(beast::error_code{}); });
}

namespace {

using WsStream = websocket::stream<ConnStream>;

Error WsError(const beast::error_code& ec, const ConnStream& s) {
  if (ec == websocket::error::closed) return common::errors::ErrEOF;
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return Error("websocket: message too big");
  }
  if (s.LastError()) return *s.LastError();
  return Error("websocket: " + ec.message());
}

class WebSocketConn final : public common::net::Conn {
 public:
  WebSocketConn(ConnPtr inner, asio::strand<asio::any_io_executor> strand, size_t max_message)
      : inner_(inner), strand_(strand), ws_(ConnStream(inner, strand)) {
    ws_.read_message_max(max_message);
    ws_.binary(true);
  }

  WsStream& Stream() { return ws_; }
  const asio::strand<asio::any_io_executor>& Strand() const { return strand_; }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto read = DoRead(buf);
    co_return co_await asio::co_spawn(strand_, std::move(read), asio::use_awaitable);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto write = DoWrite(buf);
    co_return co_await asio::co_spawn(strand_, std::move(write), asio::use_awaitable);
  }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  Conn* Upstream() override { return inner_.get(); }

 private:
  // Runs on the strand: the message being read is handed out across reads.
  Task<Result<size_t>> DoRead(std::span<uint8_t> out) {
    while (pending_.size() == 0) {
      if (read_error_) co_return common::Fail(*read_error_);
      auto [ec, n] = co_await ws_.async_read(pending_, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        read_error_ = WsError(ec, ws_.next_layer());
        inner_->Close();
      }
    }
    size_t n = std::min(out.size(), pending_.size());
    std::memcpy(out.data(), pending_.data().data(), n);
    pending_.consume(n);
    co_return n;
  }
  Task<Result<size_t>> DoWrite(std::span<const uint8_t> data) {
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return common::Fail(WsError(ec, ws_.next_layer()));
    co_return n;
  }

  ConnPtr inner_;
  asio::strand<asio::any_io_executor> strand_;
  WsStream ws_;
  beast::flat_buffer pending_;
  std::optional<Error> read_error_;
};

}  // namespace

Task<Result<ConnPtr>> DialWebSocket(common::Context ctx, ConnPtr conn, std::string host, std::string target,
                                    Header header, WebSocketOptions options, WebSocketHandshake* handshake) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<WebSocketConn>(conn, asio::make_strand(ex), options.max_message_bytes);
  auto on_cancel = [conn](const Error&) { conn->Close(); };
  auto reg = ctx.OnCancel(on_cancel);
  if (auto d = ctx.Deadline()) conn->SetDeadline(*d);
  auto decorate = [header](websocket::request_type& req) {
    for (const auto& [k, v] : header.Fields()) req.set(k, v);
  };
  ws->Stream().set_option(websocket::stream_base::decorator(decorate));
  websocket::response_type res;
  auto [ec] = co_await ws->Stream().async_handshake(res, host, target, asio::as_tuple(asio::use_awaitable));
  reg.Reset();
  conn->SetDeadline({});
  if (handshake) {
    handshake->status = res.result_int();
    handshake->header = {};
    for (const auto& f : res) handshake->header.Add(std::string(f.name_string()), std::string(f.value()));
  }
  if (ec) {
    conn->Close();
    if (auto err = ctx.Err()) co_return common::Fail(*err);
    if (ec == websocket::error::upgrade_declined) {
      co_return common::Fail(common::Errorf("websocket: bad handshake (status {})", res.result_int()));
    }
    co_return common::Fail(WsError(ec, ws->Stream().next_layer()));
  }
  co_return ConnPtr(ws);
}

Task<Result<AcceptedWebSocket>> AcceptWebSocket(common::Context ctx, ConnPtr conn,
                                                std::function<bool(const Request&)> check,
                                                WebSocketOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto on_cancel = [conn](const Error&) { conn->Close(); };
  auto reg = ctx.OnCancel(on_cancel);
  if (auto d = ctx.Deadline()) conn->SetDeadline(*d);
  ConnStream stream(conn, ex);
  beast::flat_buffer buf;
  BoundedRequestParser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(options.max_header_bytes));
  parser.body_limit(0);
  auto [rec, rn] = co_await bhttp::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rec) {
    conn->Close();
    co_return common::Fail(rec == bhttp::error::header_limit ? Error("http: request header too large")
                                                             : WsError(rec, stream));
  }
  auto msg = parser.release();
  AcceptedWebSocket out;
  out.request.method = std::string(msg.method_string());
  out.request.url = std::string(msg.target());
  out.request.host = std::string(msg[bhttp::field::host]);
  for (const auto& f : msg) out.request.header.Add(std::string(f.name_string()), std::string(f.value()));
  out.request.remote_addr = conn->RemoteAddr().String();
  out.request.context = ctx;
  bool upgrade = websocket::is_upgrade(msg);
  if (!upgrade || (check && !check(out.request))) {
    bhttp::response<bhttp::string_body> refuse{
        upgrade ? bhttp::status::forbidden : bhttp::status::bad_request, msg.version()};
    refuse.body() = upgrade ? "Forbidden\n" : "Bad Request\n";
    refuse.prepare_payload();
    refuse.keep_alive(false);
    auto [wec, wn] = co_await bhttp::async_write(stream, refuse, asio::as_tuple(asio::use_awaitable));
    (void)wec;
    (void)wn;
    conn->Close();
    co_return common::Fail(upgrade ? "websocket: request refused" : "websocket: not a websocket handshake");
  }
  auto ws = std::make_shared<WebSocketConn>(conn, asio::make_strand(ex), options.max_message_bytes);
  auto [aec] = co_await ws->Stream().async_accept(msg, asio::as_tuple(asio::use_awaitable));
  reg.Reset();
  conn->SetDeadline({});
  if (aec) {
    conn->Close();
    co_return common::Fail(WsError(aec, ws->Stream().next_layer()));
  }
  out.conn = ws;
  co_return out;
}

}  // namespace component::http
