/*
 * Turns a request into a stream of messages, either over a WebSocket or as a JSON body written
 * piece by piece. StartStream picks the form and leaves a callback in the response: a takeover
 * that runs RunWebSocket, or a stream that runs RunBody. Both give the caller's body a
 * StreamSender, which hides the difference between the two. On a WebSocket a reading task and a
 * pinging task work beside the body, and either can cancel the context that StreamSender::Sleep
 * waits on.
 */
#include "hub/route/websocket.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <functional>

#include "common/context_asio.h"
#include "common/net/websocket_accept.h"
#include "common/runtime.h"
#include "component/http/header.h"
#include "hub/route/reply.h"

namespace hub::route {

namespace {

namespace asio = boost::asio;

constexpr auto kSendTimeout = std::chrono::seconds(30);
constexpr std::string_view kErrTakeover = "http: connection cannot be taken over on HTTP/2";

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A write may take only part of the data, so the part taken is dropped and the rest sent again.
// Empty data succeeds without a write, as with the payload of a ping.
common::net::Task<common::Result<void>> WriteAll(const common::net::ConnPtr& conn, std::string_view data) {
  while (!data.empty()) {
    auto n = co_await conn->Write(Bytes(data));
    if (!n) co_return common::Fail(n.error());
    data.remove_prefix(*n);
  }
  co_return common::Result<void>{};
}

component::http::Response HandshakeError(int status, std::string_view what) {
  return PlainReply(status, std::string("handshake error: ") + std::string(what));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads what the client sends, without answering it, until the client closes or fails.
common::net::Task<void> WatchClient(common::net::ConnPtr conn, common::CancelFunc gone) {
  // The bytes are not parsed as frames and each read overwrites the last, so a small buffer is
  // enough; only a failing Read ends the loop.
  std::array<uint8_t, 512> buf;
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
  }
  gone();
}

// A client that vanished without a close fails a ping sooner or later.
common::net::Task<void> PingClient(std::shared_ptr<StreamSender> sender, common::CancelFunc gone) {
  for (;;) {
    bool more = co_await sender->Sleep(kPingInterval);
    // False means the stream is already over, so there is nothing left to cancel.
    if (!more) co_return;
    auto p = co_await sender->Ping();
    if (!p) break;
  }
  gone();
}

// Parameters by value: the frame owns what the stream needs.
common::net::Task<void> RunWebSocket(common::net::ConnPtr conn, std::string key, StreamBody body) {
  (void)conn->SetReadDeadline({});
  (void)conn->SetWriteDeadline({});
  auto [done, gone] = common::Context::WithCancel(common::Context::Background());
  // Shared, because the pinging task may still hold the sender when the body has ended and this
  // frame is gone.
  auto sender = std::make_shared<StreamSender>(conn, done);
  auto a = co_await sender->Accept(key);
  // The two tasks start only after the 101 reply is written, so no ping can go out ahead of it.
  if (a) {
    common::Spawn(WatchClient(conn, gone));
    common::Spawn(PingClient(sender, gone));
    co_await body(*sender);
  }
  // Cancelling wakes the pinging task from its sleep; closing the connection then ends the read
  // the watching task waits in.
  gone();
  (void)conn->Close();
}

common::net::Task<void> RunBody(StreamBody body, common::Context done, component::http::BodyWriter& writer) {
  // The sender lives in this frame and holds a pointer to the writer, so the writer must outlive
  // the body.
  StreamSender sender(writer, std::move(done));
  co_await body(sender);
}

common::net::Task<common::Result<void>> SleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The error comes back as a value instead of an exception, and a cancelled wait becomes
  // ErrCanceled.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return common::Fail(common::errors::ErrCanceled);
  co_return common::Result<void>{};
}

}  // namespace

// Case counts here, unlike in the handshake check: StartStream answers "Upgrade: WebSocket" with
// the JSON body.
bool IsWebSocketRequest(const component::http::Request& req) {
  auto up = req.header.Get("Upgrade");
  return up && *up == "websocket";
}

std::optional<component::http::Response> CheckWebSocketHandshake(const component::http::Request& req) {
  if (req.method != "GET") return HandshakeError(405, "bad HTTP request method");
  // Versions are written as two digits, so 11 is HTTP/1.1 and 20 is HTTP/2.
  if (req.version < 11) return HandshakeError(505, "bad HTTP protocol version");
  if (req.host.empty() && !req.header.Get("Host")) return HandshakeError(400, "bad Host header");
  auto up = req.header.Get("Upgrade");
  if (!up || !component::http::EqualFold(*up, "websocket")) return HandshakeError(400, "bad Upgrade header");
  auto conn = req.header.Get("Connection");
  // The header may be a list such as "keep-alive, Upgrade", so a lowered copy is searched; the
  // exact comparison first spares that copy in the plain case.
  if (!conn || (*conn != "Upgrade" && Lower(*conn).find("upgrade") == std::string::npos)) {
    return HandshakeError(400, "bad Connection header");
  }
  auto key = req.header.Get("Sec-WebSocket-Key");
  // The key is 16 bytes in base64: six groups of four characters make 24. Only the length is
  // checked, not the alphabet.
  if (!key || key->size() != 24) return HandshakeError(400, "bad Sec-WebSocket-Key header");
  auto version = req.header.Get("Sec-WebSocket-Version");
  if (!version || *version != "13") {
    // A missing version is a bad request, 400; a different one gets 426 and is told which version
    // is accepted.
    auto r = HandshakeError(version ? 426 : 400, "bad Sec-WebSocket-Version header");
    if (version) r.header.Set("Sec-WebSocket-Version", "13");
    return r;
  }
  return std::nullopt;
}

std::string WebSocketAccept(std::string_view key) { return common::net::WebSocketAccept(key); }

// For a text frame of 300 bytes the result is 0x81, 126, 0x01, 0x2C: the final bit with opcode 1,
// the mark for a two-byte length, and 300 with its high byte first.
std::string FrameHeader(uint8_t opcode, uint64_t length) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  if (length <= 125) {
    h.push_back(static_cast<char>(length));
  } else if (length <= 65535) {
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length));
  } else {
    h.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>(length >> shift));
  }
  return h;
}

// Writes without the frame lock, so it must finish before another task uses the sender.
common::net::Task<common::Result<void>> StreamSender::Accept(std::string_view key) {
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: " +
                      WebSocketAccept(key) + "\r\nUpgrade: websocket\r\n\r\n";
  co_return co_await WriteAll(conn_, reply);
}

common::net::Task<common::Result<void>> StreamSender::Send(std::string_view message) {
  // A client that stops reading ends its stream instead of holding it forever.
  if (body_) co_return co_await body_->Write(message, std::chrono::steady_clock::now() + kSendTimeout);
  co_return co_await WriteFrame(kOpText, message);
}

common::net::Task<common::Result<void>> StreamSender::Ping() {
  // Reports success, so a caller that pings in a loop carries on.
  if (body_) co_return common::Result<void>{};
  const std::string_view empty;
  co_return co_await WriteFrame(kOpPing, empty);
}

common::net::Task<common::Result<void>> StreamSender::WriteFrame(uint8_t opcode, std::string_view payload) {
  // The lock covers header and payload together; otherwise a ping could land between a message's
  // header and its text. The 30 seconds start once the lock is held, so waiting for another frame
  // does not use them up.
  auto lock = co_await frames_.ScopedLock();
  if (!lock) co_return common::Fail(lock.error());
  (void)conn_->SetWriteDeadline(std::chrono::steady_clock::now() + kSendTimeout);
  auto header = FrameHeader(opcode, payload.size());
  auto w = co_await WriteAll(conn_, header);
  if (!w) co_return w;
  co_return co_await WriteAll(conn_, payload);
}

common::net::Task<bool> StreamSender::Sleep(std::chrono::steady_clock::duration d) {
  auto sleep = SleepFor(d);
  // Whichever ends first decides: the timer gives a value and true, the end of the stream gives an
  // error and false.
  auto r = co_await common::WithContext(done_, std::move(sleep));
  co_return r.has_value();
}

component::http::Response StartStream(const component::http::Request& req, StreamBody body) {
  component::http::Response r;
  if (IsWebSocketRequest(req)) {
    if (auto refused = CheckWebSocketHandshake(req)) return std::move(*refused);
    // An HTTP/2 connection carries many requests at once, so one of them cannot take it over.
    if (req.version >= 20) return PlainReply(500, std::string(kErrTakeover));
    // The key is copied out because the callback runs after this function has returned.
    std::string key(req.header.Get("Sec-WebSocket-Key").value_or(""));
    r.takeover = [key, body = std::move(body)](common::net::ConnPtr conn, std::string) {
      return RunWebSocket(std::move(conn), key, body);
    };
    return r;
  }
  r.status = 200;
  r.header.Set("Content-Type", "application/json");
  // The request's own context serves as the end signal here, since no reading or pinging task
  // watches the client.
  r.stream = [body = std::move(body), done = req.context](component::http::BodyWriter& writer) {
    return RunBody(body, done, writer);
  };
  return r;
}

}  // namespace hub::route
