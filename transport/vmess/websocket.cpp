/*
 * Carries a byte stream over WebSocket frames or a bare HTTP upgrade, for client and server. A
 * client enters through StreamWebsocketConn, which either runs Handshake at once or returns an
 * EarlyDataConn that runs it on the first write and puts the start of that write into the request.
 * A server returns a 101 response whose takeover sends the head and gives the connection to the
 * handler. Outside the HTTP upgrade mode both sides end in a WebsocketConn, which has one reader
 * at a time, while its data, pong and close frames take turns through write_mu_.
 */
#include "transport/vmess/websocket.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <random>

#include "common/buf/buffer.h"
#include "common/convert/base64.h"
#include "common/net/bufio.h"
#include "common/net/conn_wrappers.h"
#include "common/sync/event.h"
#include "common/sync/mutex.h"
#include "log/log.h"
#include "transport/http/codec.h"

namespace transport::vmess {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using common::net::Addr;
using common::net::ConnPtr;
using common::net::Deadline;
using common::net::Task;

const Error ErrInvalidConnMaybeHTTP2("invalid connection, maybe HTTP/2");

namespace {

// Bounds what ReadHead collects from a peer that does not end its head.
constexpr size_t kMaxResponseHead = 64 * 1024;

// One generator per thread, seeded on first use, so drawing a mask needs no lock.
uint32_t FastMask() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng());
}

// Rotates a mask key so that it applies from byte `offset` of a payload.
uint32_t MaskAt(uint32_t key, uint64_t offset) {
  // For offset 5, s is 8 and the second key byte moves to the bottom. The case of 0 stands apart
  // because shifting a 32-bit value by 32 is undefined.
  unsigned s = 8 * (offset % 4);
  return s == 0 ? key : (key >> s) | (key << (32 - s));
}

// Must be owned by a shared_ptr: Read, Send and the close task take shared_from_this to stay alive
// while they are suspended.
class WebsocketConn final : public common::net::Conn, public std::enable_shared_from_this<WebsocketConn> {
 public:
  WebsocketConn(ConnPtr conn, bool client, asio::any_io_executor ex)
      : conn_(std::move(conn)), client_(client), ex_(std::move(ex)) {}

  // Returns bytes of at most one frame per call, and handles control frames on the way until there
  // is data to return.
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto self = shared_from_this();
    for (;;) {
      if (remaining_ > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
        auto r = co_await ReadRaw(buf.first(want));
        if (!r) {
          // The stream ended inside a frame, so the data is cut short and must not look like a
          // clean end.
          if (r.error().Is(common::errors::ErrEOF)) co_return common::Fail(common::errors::ErrUnexpectedEOF);
          co_return common::Fail(r.error());
        }
        // Unmasks in place, in step with the position in the frame: if 3 bytes came before, this
        // read starts at key byte 3.
        if (mask_) MaskCopy(MaskAt(*mask_, offset_), buf.data(), buf.data(), *r);
        offset_ += *r;
        remaining_ -= *r;
        // discard_ is set here only if an earlier Read failed while draining a frame; the rest of
        // that frame is skipped.
        if (!discard_) co_return *r;
        continue;
      }
      auto h = co_await ReadHeader();
      if (!h) co_return common::Fail(h.error());
      // Control frames may come between the fragments of a message, so they leave the message
      // state alone.
      if (h->opcode >= 8) {
        auto c = co_await Control(*h);
        if (!c) co_return common::Fail(c.error());
        continue;
      }
      bool data = h->opcode == kOpBinary || h->opcode == kOpText;
      if (h->opcode == kOpContinuation) {
        // A continuation counts as data only while a message is open; a stray one is drained like
        // an unknown frame.
        data = in_message_;
      } else if (data && in_message_) {
        co_return common::Fail("websocket error: data frame inside a fragmented message");
      }
      // A message sent as three fragments with fin 0, 0, 1 gives true, true, false.
      if (data) in_message_ = !h->fin;
      discard_ = !data;
      // A data frame of length 0 just leads to the next header, so the caller does not get a 0
      // that could pass for the end.
      remaining_ = h->length;
      offset_ = 0;
      mask_ = h->mask;
      if (discard_) {
        // Drain an unknown frame through a scratch buffer.
        std::array<uint8_t, 512> scratch;
        while (remaining_ > 0) {
          size_t want = static_cast<size_t>(std::min<uint64_t>(scratch.size(), remaining_));
          auto r = co_await ReadRaw(std::span<uint8_t>(scratch.data(), want));
          if (!r) co_return common::Fail(r.error());
          remaining_ -= *r;
        }
      }
    }
  }

  // The client masks while it copies the payload behind the frame header: one pass over the bytes.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // Leaves the headroom free in front of the payload, so Send can put the frame header there
    // without moving the bytes.
    auto b = common::buf::Buffer::New(kWebsocketHeadroom + buf.size());
    b.Resize(kWebsocketHeadroom, 0);
    std::optional<uint32_t> mask;
    if (client_) mask = FastMask();
    if (mask) {
      MaskCopy(*mask, buf.data(), b.Extend(buf.size()).data(), buf.size());
    } else {
      b.Write(buf);
    }
    auto r = co_await Send(b, mask);
    if (!r) co_return common::Fail(r.error());
    co_return buf.size();
  }

  // Masks in place, so on a client the caller's bytes are changed whether or not the write
  // succeeds.
  Task<Result<void>> WriteBuffer(common::buf::Buffer& buffer) override {
    std::optional<uint32_t> mask;
    if (client_) mask = FastMask();
    if (mask) MaskCopy(*mask, buffer.Bytes().data(), buffer.Bytes().data(), buffer.Len());
    co_return co_await Send(buffer, mask);
  }

  // Frames `buffer`, whose payload is masked with `mask` already, and writes it.
  Task<Result<void>> Send(common::buf::Buffer& buffer, std::optional<uint32_t> mask) {
    auto self = shared_from_this();
    // Taken before the header is put in front, because the frame states the length of the payload
    // alone.
    size_t len = buffer.Len();
    size_t hl = FrameHeaderLen(len, client_);
    if (buffer.Start() < hl) {
      // No room in front: frame a copy.
      auto copy = common::buf::Buffer::New(kWebsocketHeadroom + len);
      copy.Resize(kWebsocketHeadroom, 0);
      copy.Write(buffer.Bytes());
      buffer.Release();
      // The copy has the full headroom, so this goes one level deep. The bytes are masked already
      // and must go with the same mask.
      co_return co_await Send(copy, mask);
    }
    PutFrameHeader(buffer.ExtendHeader(hl), kOpBinary, len, mask);
    if (closed_.load()) {
      buffer.Release();
      co_return common::Fail(common::errors::ErrClosed);
    }
    // Held for the whole frame. Otherwise a pong sent from the reading side could land in the
    // middle of it.
    auto lock = co_await write_mu_.Lock();
    if (!lock) co_return common::Fail(lock.error());
    common::sync::Mutex::Guard guard(&write_mu_);
    auto r = co_await conn_->Write(buffer.Bytes());
    buffer.Release();
    if (!r) co_return common::Fail(r.error());
    co_return Result<void>{};
  }

  Result<void> Close() override {
    // Only the first call acts; the exchange settles calls that come at the same time.
    if (closed_.exchange(true)) return {};
    // Close is no coroutine and cannot wait for the lock. If the lock is taken here it stays held,
    // and SendClose releases it at the end.
    if (!write_mu_.TryLock()) {
      // A write is in progress (maybe stuck on a full socket): no close frame.
      (void)conn_->Close();
      return {};
    }
    // The task holds its own reference, so the connection outlives a caller that drops it right
    // after Close.
    asio::co_spawn(ex_, SendClose(shared_from_this()), asio::detached);
    return {};
  }

  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  common::net::Conn* Upstream() override { return conn_.get(); }
  // Tells writers how much room to leave in front, which spares Send the copy.
  size_t FrontHeadroom() const override { return kWebsocketHeadroom; }

 private:
  // Writes the close frame (at most 5 s), then closes the stream beneath. Runs holding the write lock.
  static Task<void> SendClose(std::shared_ptr<WebsocketConn> self) {
    // 2 header bytes, 4 of mask and 2 of status code fill it exactly.
    std::array<uint8_t, 8> frame{};
    std::optional<uint32_t> mask;
    if (self->client_) mask = FastMask();
    size_t hl = PutFrameHeader(frame, kOpClose, 2, mask);
    // 0x03E8 is 1000, the WebSocket code for a normal closure.
    frame[hl] = 0x03;
    frame[hl + 1] = 0xE8;
    if (mask) common::net::MaskWebSocket(*mask, std::span<uint8_t>(frame.data() + hl, 2));
    (void)self->conn_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    (void)co_await self->conn_->Write(std::span<const uint8_t>(frame.data(), hl + 2));
    (void)self->conn_->Close();
    // Released after the stream is closed, so a writer that was waiting for the lock meets a
    // closed connection and not one still in use.
    self->write_mu_.Unlock();
  }

  // Reads through a small staging area, so a frame header and the start of its payload come in one
  // read of the stream below; large payload reads go straight into the caller's buffer.
  Task<Result<size_t>> ReadRaw(std::span<uint8_t> b) {
    // Staged bytes are older than anything still in the stream, so they go first even when the
    // caller asks for more; the read then returns short.
    if (st_pos_ < st_end_) {
      size_t n = std::min(b.size(), st_end_ - st_pos_);
      std::copy_n(staging_.begin() + static_cast<std::ptrdiff_t>(st_pos_), n, b.begin());
      st_pos_ += n;
      co_return n;
    }
    // Reached only with the staging area empty, so going past it cannot change the order of bytes.
    if (b.size() >= staging_.size()) co_return co_await conn_->Read(b);
    auto r = co_await conn_->Read(staging_);
    if (!r) co_return common::Fail(r.error());
    st_pos_ = 0;
    st_end_ = *r;
    // The second round finds the bytes just staged and copies from them.
    co_return co_await ReadRaw(b);
  }

  Task<Result<void>> ReadExact(std::span<uint8_t> b) {
    size_t got = 0;
    while (got < b.size()) {
      auto r = co_await ReadRaw(b.subspan(got));
      if (!r) {
        // An end of stream before the first byte stays ErrEOF, which a reader takes as a clean
        // end; after a partial read it becomes ErrUnexpectedEOF.
        if (got > 0 && r.error().Is(common::errors::ErrEOF)) {
          co_return common::Fail(common::errors::ErrUnexpectedEOF);
        }
        co_return common::Fail(r.error());
      }
      got += *r;
    }
    co_return Result<void>{};
  }

  Task<Result<FrameHeader>> ReadHeader() {
    // The longest header: 2 bytes, 8 of extended length and 4 of mask.
    std::array<uint8_t, 14> h{};
    auto r = co_await ReadExact(std::span<uint8_t>(h.data(), 2));
    if (!r) co_return common::Fail(r.error());
    size_t need = 2;
    // The low seven bits hold the length, or 126 or 127 for a length in the next 2 or 8 bytes; the
    // top bit announces a mask. A masked frame of 300 bytes needs 2 + 2 + 4 = 8.
    uint8_t code = h[1] & 0x7f;
    if (code == 126) need += 2;
    if (code == 127) need += 8;
    if (h[1] & 0x80) need += 4;
    if (need > 2) {
      r = co_await ReadExact(std::span<uint8_t>(h.data() + 2, need - 2));
      if (!r) co_return common::Fail(r.error());
    }
    auto p = ParseFrameHeader(std::span<const uint8_t>(h.data(), need));
    if (!p) co_return common::Fail(p.error());
    // The inner value is there because `need` spans the whole header.
    co_return **p;
  }

  // Answers a ping with a pong and a close with a close (which ends the stream); drops pongs.
  Task<Result<void>> Control(const FrameHeader& h) {
    // 125 bytes is the most that the protocol lets a control frame carry.
    std::array<uint8_t, 125> payload{};
    auto body = std::span<uint8_t>(payload.data(), h.length);
    auto r = co_await ReadExact(body);
    if (!r) co_return common::Fail(r.error());
    if (h.mask) common::net::MaskWebSocket(*h.mask, body);
    if (h.opcode == kOpPing) {
      // A pong has to repeat the ping's payload, so it is unmasked first and masked anew with the
      // reply's own key.
      co_return co_await SendControl(kOpPong, body);
    }
    if (h.opcode == kOpClose) {
      std::array<uint8_t, 2> code{0x03, 0xE8};
      // Gives the peer its own status code back; a close without one is answered with 1000.
      if (body.size() >= 2) std::copy_n(body.begin(), 2, code.begin());
      (void)co_await SendControl(kOpClose, code);
      // From here on Send refuses new frames and a later Close returns at once. The ErrEOF below
      // gives the caller of Read an ordinary end of stream.
      closed_.store(true);
      (void)conn_->Close();
      co_return common::Fail(common::errors::ErrEOF);
    }
    co_return Result<void>{};
  }

  // Builds the whole frame in one array and sends it in one write, after waiting for a data frame
  // in progress.
  Task<Result<void>> SendControl(uint8_t opcode, std::span<const uint8_t> body) {
    std::array<uint8_t, 14 + 125> frame{};
    std::optional<uint32_t> mask;
    if (client_) mask = FastMask();
    size_t hl = PutFrameHeader(frame, opcode, body.size(), mask);
    std::copy(body.begin(), body.end(), frame.begin() + hl);
    if (mask) common::net::MaskWebSocket(*mask, std::span<uint8_t>(frame.data() + hl, body.size()));
    auto lock = co_await write_mu_.Lock();
    if (!lock) co_return common::Fail(lock.error());
    common::sync::Mutex::Guard guard(&write_mu_);
    auto w = co_await conn_->Write(std::span<const uint8_t>(frame.data(), hl + body.size()));
    if (!w) co_return common::Fail(w.error());
    co_return Result<void>{};
  }

  ConnPtr conn_;
  bool client_;
  // Needed by Close, which has no coroutine of its own to take an executor from.
  asio::any_io_executor ex_;
  // Reader state: payload bytes left in the current frame, its mask and the offset into it.
  uint64_t remaining_ = 0;
  // Starts at 0 in each frame, since a mask applies from the first payload byte.
  uint64_t offset_ = 0;
  std::optional<uint32_t> mask_;
  bool discard_ = false;
  // True between a data frame without fin and the continuation that ends the message.
  bool in_message_ = false;
  std::array<uint8_t, 4096> staging_{};
  size_t st_pos_ = 0;
  size_t st_end_ = 0;
  common::sync::Mutex write_mu_;
  // Atomic because Send reads it before it holds the write lock.
  std::atomic<bool> closed_{false};
};

// Reads a response head byte by byte through the look-ahead, so what follows it stays buffered.
Task<Result<std::string>> ReadHead(common::net::BufferedConn& c) {
  std::string head;
  for (;;) {
    auto b = co_await c.ReadByte();
    if (!b) {
      if (b.error().Is(common::errors::ErrEOF)) co_return common::Fail(common::errors::ErrUnexpectedEOF);
      co_return common::Fail(b.error());
    }
    head += static_cast<char>(*b);
    // Also accepts a head whose lines end in a bare newline.
    if (head.ends_with("\r\n\r\n") || head.ends_with("\n\n")) co_return head;
    if (head.size() > kMaxResponseHead) co_return common::Fail("websocket: response header too large");
  }
}

// 16 random bytes, which the protocol asks for, become 24 base64 characters.
std::string RandomKey() {
  std::array<uint8_t, 16> key{};
  RAND_bytes(key.data(), key.size());
  return common::convert::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Goes through TLS, request, response and framing in that order. `early` holds the encoded early
// data, and nullopt means that the mode is off.
Task<Result<ConnPtr>> Handshake(common::Context ctx, ConnPtr conn, const WebsocketConfig& cfg,
                                std::optional<std::string> early) {
  auto ref = SplitPath(cfg.Path);
  if (!ref) co_return common::Fail(ref.error());
  std::string target = ref->path;
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  std::string query = ref->query;

  if (cfg.TLS) {
    TLSConfig tls;
    if (cfg.TLSConfig) {
      tls = *cfg.TLSConfig;
    } else {
      // The upgrade exists in HTTP/1.1, so nothing else is offered when the configuration does not
      // say.
      tls.NextProtos = {"http/1.1"};
    }
    if (tls.Host.empty() && !tls.SkipCertVerify) tls.Host = cfg.Host;
    auto t = co_await StreamTLSConn(ctx, conn, tls);
    if (!t) co_return common::Fail(t.error());
    conn = std::move(*t);
  }

  // The colon marks an IPv6 literal, which needs brackets here: ::1 becomes [::1].
  std::string host_header = cfg.Host.find(':') != std::string::npos ? "[" + cfg.Host + "]" : cfg.Host;
  component::http::Header header;
  for (const auto& [name, values] : cfg.Headers) {
    if (component::http::EqualFold(name, "Host")) {
      if (!values.empty()) host_header = values.front();
      // Host is written by itself right after the request line, so it must not appear among the
      // other fields. A configured value replaces the default.
      continue;
    }
    // Both are set below to the values the upgrade needs, so configured ones are dropped.
    if (component::http::EqualFold(name, "Connection") || component::http::EqualFold(name, "Upgrade"))
      continue;
    for (const auto& v : values) header.Add(name, v);
  }
  header.Set("Connection", "Upgrade");
  header.Set("Upgrade", "websocket");
  std::string key;
  if (!cfg.V2rayHttpUpgrade) {
    header.Set("Sec-WebSocket-Version", "13");
    key = RandomKey();
    header.Set("Sec-WebSocket-Key", key);
  }
  if (early) {
    if (!cfg.EarlyDataHeaderName.empty()) {
      header.Set(cfg.EarlyDataHeaderName, *early);
    } else {
      // Without a header name the early data becomes the tail of the path. The query was split off
      // above and goes behind it when the request line is built.
      target += *early;
    }
  }
  if (!header.Has("User-Agent")) header.Set("User-Agent", "Go-http-client/1.1");
  // Runs after all fields are set, early data included. A line break in one would end its line and
  // let the rest be read as a further header.
  for (const auto& [name, value] : header.Fields()) {
    if (transport::http::BreaksHeaderLine(name) || transport::http::BreaksHeaderLine(value)) {
      co_return common::Fail(common::Errorf("websocket: invalid header field {}", name));
    }
  }
  // A space in the target would also break the request line, whose parts are separated by spaces.
  if (transport::http::BreaksHeaderLine(host_header) || target.find_first_of(" \r\n") != std::string::npos) {
    co_return common::Fail("websocket: invalid host or path");
  }
  std::string req =
      "GET " + target + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\nHost: " + host_header + "\r\n";
  for (const auto& [name, value] : header.Fields()) req += name + ": " + value + "\r\n";
  req += "\r\n";

  // Ties the context to the connection for the time of the handshake. `stop` has to be called on
  // every way out from here, with the error where there is one.
  auto stop = common::net::SetupContextForConn(ctx, conn);
  auto w = co_await conn->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) {
    Error e = w.error();
    stop(&e);
    co_return common::Fail(e);
  }
  // Bytes that arrive together with the response head stay in this buffer, so the layers above
  // must read through it and not from `conn`.
  auto buffered = common::net::NewBufferedConn(conn);
  // Captures by value because with fast open it runs after Handshake has returned.
  auto check = [buffered, key, stop]() -> Task<Result<void>> {
    auto head = co_await ReadHead(*buffered);
    if (!head) co_return common::Fail(head.error());
    co_return CheckUpgradeResponse(*head, key, logging::Level() == logging::LogLevel::Debug);
  };
  // Returns before the server has answered and leaves the check of the response to the early
  // connection. The context is released first, as its end must no longer touch the stream.
  if (cfg.V2rayHttpUpgrade && cfg.V2rayHttpUpgradeFastOpen) {
    stop(nullptr);
    co_return common::net::NewEarlyConn(buffered, check);
  }
  auto checked = co_await check();
  if (!checked) {
    Error e = checked.error();
    stop(&e);
    co_return common::Fail(e);
  }
  stop(nullptr);
  if (cfg.V2rayHttpUpgrade) co_return ConnPtr(buffered);
  auto ex = co_await asio::this_coro::executor;
  co_return common::net::NewDeadlineConn(NewWebsocketConn(buffered, true, ex));
}

// The client whose handshake waits for the first write.
class EarlyDataConn final : public common::net::Conn, public std::enable_shared_from_this<EarlyDataConn> {
 public:
  EarlyDataConn(ConnPtr underlay, WebsocketConfig cfg)
      : underlay_(std::move(underlay)), cfg_(std::move(cfg)) {
    // A context of its own, since the handshake may run long after the call that made this object;
    // Close and the destructor cancel it.
    std::tie(ctx_, cancel_) = common::Context::WithCancel(common::Context::Background());
  }
  ~EarlyDataConn() override { cancel_(); }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    if (ctx_.Done()) co_return common::Fail(common::errors::ErrClosedPipe);
    if (auto ws = Framed()) co_return co_await ws->Write(buf);
    // The first write pays for the handshake. Dial sends all of `buf`, part in the request and the
    // rest after it, so the full size is reported.
    auto r = co_await Dial(buf);
    if (!r) co_return common::Fail(r.error());
    co_return buf.size();
  }

  Task<Result<void>> WriteBuffer(common::buf::Buffer& buffer) override {
    auto self = shared_from_this();
    if (ctx_.Done()) {
      buffer.Release();
      co_return common::Fail(common::errors::ErrClosedPipe);
    }
    if (auto ws = Framed()) co_return co_await ws->WriteBuffer(buffer);
    auto r = co_await Dial(buffer.Bytes());
    // Dial only reads the bytes, so the buffer is released here; on the framed path it goes to the
    // inner connection.
    buffer.Release();
    co_return r;
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    if (ctx_.Done()) co_return common::Fail(common::errors::ErrClosedPipe);
    auto ws = Framed();
    if (!ws) {
      // A read before the first write waits for the handshake. If Close or a failed dial cancels
      // the context first, there is no connection and the read ends.
      auto w = co_await dialed_.Wait(ctx_);
      ws = Framed();
      if (!w || !ws) co_return common::Fail(common::errors::ErrUnexpectedEOF);
    }
    co_return co_await ws->Read(buf);
  }

  Result<void> Close() override {
    // Cancels first, so that a handshake or a waiting read stops even when there is no framed
    // connection yet.
    cancel_();
    if (auto ws = Framed()) return ws->Close();
    return underlay_->Close();
  }

  Addr LocalAddr() const override {
    auto ws = Framed();
    return ws ? ws->LocalAddr() : underlay_->LocalAddr();
  }
  Addr RemoteAddr() const override {
    auto ws = Framed();
    return ws ? ws->RemoteAddr() : underlay_->RemoteAddr();
  }
  Result<void> SetDeadline(Deadline t) override {
    auto ws = Framed();
    // Before the handshake the call succeeds without effect, because there is nothing to set the
    // deadline on.
    if (!ws) return {};
    (void)ws->SetReadDeadline(t);
    return ws->SetWriteDeadline(t);
  }
  Result<void> SetReadDeadline(Deadline t) override {
    auto ws = Framed();
    return ws ? ws->SetReadDeadline(t) : Result<void>{};
  }
  Result<void> SetWriteDeadline(Deadline t) override {
    auto ws = Framed();
    return ws ? ws->SetWriteDeadline(t) : Result<void>{};
  }
  common::net::Conn* Upstream() override { return underlay_.get(); }
  // The HTTP upgrade carries the stream unframed.
  size_t FrontHeadroom() const override { return cfg_.V2rayHttpUpgrade ? 0 : kWebsocketHeadroom; }
  bool NeedHandshake() const override { return !Framed(); }

 private:
  // Gives out its own reference, so the caller can use the connection without holding mu_ across a
  // suspension.
  ConnPtr Framed() const {
    std::lock_guard lock(mu_);
    return ws_;
  }

  Task<Result<void>> Dial(std::span<const uint8_t> b) {
    // With a MaxEarlyData of 2048, a first write of 3000 bytes puts 2048 into the request and
    // sends 952 afterwards. A negative setting counts as 0.
    size_t n = std::min<size_t>(b.size(), static_cast<size_t>(std::max(cfg_.MaxEarlyData, 0)));
    std::string text = EncodeEarlyData(b.first(n));
    auto ws = co_await Handshake(ctx_, underlay_, cfg_, std::move(text));
    // Closing also cancels the context, which wakes a Read still waiting for this handshake.
    if (!ws) {
      (void)Close();
      co_return common::Fail(Error::Wrap("failed to dial WebSocket: " + ws.error().Text(), ws.error()));
    }
    {
      std::lock_guard lock(mu_);
      ws_ = *ws;
    }
    // Set only after ws_ is stored, because a woken Read looks at it right away.
    dialed_.Set();
    if (n < b.size()) {
      auto w = co_await (*ws)->Write(b.subspan(n));
      if (!w) co_return common::Fail(w.error());
    }
    co_return Result<void>{};
  }

  ConnPtr underlay_;
  WebsocketConfig cfg_;
  common::Context ctx_ = common::Context::Background();
  common::CancelFunc cancel_;
  mutable std::mutex mu_;
  ConnPtr ws_;
  common::sync::Event dialed_;
};

// Takes its arguments by value: the coroutine keeps them in its own frame and does not depend on
// the takeover function that started it.
Task<void> ServeUpgraded(UpgradeRequest up, WebsocketHandler handler, ConnPtr conn, std::string buffered) {
  std::string head = UpgradeResponse(up);
  auto w = co_await conn->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (!w) {
    (void)conn->Close();
    co_return;
  }
  ConnPtr c = conn;
  // What was read past the request is the start of the frame stream, so it goes back underneath
  // the frame parser.
  if (!buffered.empty())
    c = common::net::NewCachedConn(c, std::vector<uint8_t>(buffered.begin(), buffered.end()));
  if (!up.http_upgrade) {
    auto ex = co_await asio::this_coro::executor;
    c = common::net::NewDeadlineConn(NewWebsocketConn(c, false, ex));
  }
  // Early data came in the request without frames, so it goes on top, where the handler reads it
  // before the first frame.
  if (!up.early_data.empty()) c = common::net::NewCachedConn(c, std::move(up.early_data));
  co_await handler(std::move(c));
}

}  // namespace

ConnPtr NewWebsocketConn(ConnPtr conn, bool client, asio::any_io_executor ex) {
  return std::make_shared<WebsocketConn>(std::move(conn), client, std::move(ex));
}

Task<Result<ConnPtr>> StreamWebsocketConn(common::Context ctx, ConnPtr conn, WebsocketConfig& config) {
  // A size given in the path overrides the configured one. `config` is the caller's object, so the
  // caller sees the shortened path and the new settings too.
  if (auto ed = ParseEarlyDataPath(config.Path)) {
    config.MaxEarlyData = ed->max_early_data;
    config.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
    config.Path = ed->path;
  }
  if (config.MaxEarlyData > 0) {
    co_return common::net::NewDeadlineConn(std::make_shared<EarlyDataConn>(std::move(conn), config));
  }
  co_return co_await Handshake(std::move(ctx), std::move(conn), config, std::nullopt);
}

Result<component::http::Response> StreamUpgradedWebsocketConn(const component::http::Request& req,
                                                              WebsocketHandler handler) {
  if (req.version == 20) return common::Fail(ErrInvalidConnMaybeHTTP2);
  // Read now, as the takeover runs later and keeps only what it has captured.
  UpgradeRequest up = ReadUpgradeRequest(req.header);
  component::http::Response res;
  res.status = 101;
  res.takeover = [up = std::move(up), handler = std::move(handler)](ConnPtr conn, std::string buffered) {
    return ServeUpgraded(up, handler, std::move(conn), std::move(buffered));
  };
  return res;
}

}  // namespace transport::vmess
