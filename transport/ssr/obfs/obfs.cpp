/*
 * Wraps a connection so that its traffic takes the form of the obfs kind chosen by name. PickObfs
 * finds the name in a table and makes a shared settings object, whose StreamConn pairs each
 * connection with a state object that does the reading and writing. For random_head and TLS the
 * two directions depend on each other: early writes are queued, and it is Read that handles the
 * server's answer and releases them, so a caller must read for its data to leave. A mutex keeps
 * that release in order with concurrent writers. HTTP has no such wait, as its first write carries
 * data at once.
 */
#include "transport/ssr/obfs/obfs.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "common/net/conn_wrappers.h"
#include "common/sync/mutex.h"
#include "transport/ssr/obfs/codec.h"

namespace transport::ssr::obfs {

using common::Result;
using common::net::ConnPtr;
using common::net::Task;

namespace {

constexpr size_t kReadSize = 32768;

size_t CopyOut(std::vector<uint8_t>& from, std::span<uint8_t> to) {
  const size_t n = std::min(from.size(), to.size());
  std::copy_n(from.begin(), n, to.begin());
  from.erase(from.begin(), from.begin() + static_cast<ptrdiff_t>(n));
  return n;
}

// Takes a free lock without suspending, and the guard then adopts the lock already held. Waiting
// can fail, so callers check the result before they touch shared state.
Task<Result<common::sync::Mutex::Guard>> LockWrites(common::sync::Mutex& mu) {
  if (mu.TryLock()) co_return common::sync::Mutex::Guard(&mu);
  co_return co_await mu.ScopedLock();
}

// An obfs connection: keeps its state in an object that pending operations hold too.
template <typename State>
class ObfsConn final : public common::net::ForwardingConn {
 public:
  ObfsConn(ConnPtr inner, std::shared_ptr<State> state)
      : common::net::ForwardingConn(std::move(inner)), state_(std::move(state)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override { return ReadOn(state_, buf); }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { return WriteOn(state_, buf); }
  // These select Conn's versions over ForwardingConn's. Handing buffers straight to the inner
  // connection would bypass the state's framing.
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer& b) override { return Conn::WriteBuffer(b); }
  // Both stay false even after the handshake, since the state may still hold undelivered bytes or
  // have framing to apply.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  // Static, with the state taken by value, so the coroutine frame owns a reference. The state then
  // outlives a suspended operation even if the ObfsConn is destroyed meanwhile.
  static Task<Result<size_t>> ReadOn(std::shared_ptr<State> s, std::span<uint8_t> buf) {
    co_return co_await s->Read(buf);
  }
  static Task<Result<size_t>> WriteOn(std::shared_ptr<State> s, std::span<const uint8_t> buf) {
    co_return co_await s->Write(buf);
  }
  std::shared_ptr<State> state_;
};

template <typename State, typename... Args>
ConnPtr Wrap(ConnPtr conn, Args&&... args) {
  // The state copies the pointer before the next line moves it away. Both objects share the same
  // inner connection.
  auto state = std::make_shared<State>(conn, std::forward<Args>(args)...);
  return std::make_shared<ObfsConn<State>>(std::move(conn), std::move(state));
}

class Plain final : public Obfs {
 public:
  ConnPtr StreamConn(ConnPtr conn) const override { return conn; }
};

// HTTP request head on the first write; the response head is skipped on the first read.
class HttpObfs;

struct HttpState {
  HttpState(ConnPtr c, std::shared_ptr<const HttpObfs> o);

  Task<Result<size_t>> Write(std::span<const uint8_t> b) {
    if (sent_header) co_return co_await conn->Write(b);
    const auto req = HttpRequest(base, post, b, tools::Or(base.rand));
    // The whole of `b` travels in this request, so success reports b.size() and not the request's
    // size. sent_header is set after the write, so a failed attempt leaves the next write to build
    // a new request.
    auto r = co_await conn->Write(req);
    if (!r) co_return common::Fail(r.error());
    sent_header = true;
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> out) {
    if (out.empty()) co_return size_t{0};
    if (!buf.empty()) co_return CopyOut(buf, out);
    if (!recv_header) {
      // The head may come in pieces: gather it, up to one read buffer.
      for (;;) {
        const size_t at = head.size();
        // Grows the buffer to full size, reads behind the bytes already gathered, then trims to
        // what arrived. `at` stays below kReadSize because a full buffer without a head end fails
        // below.
        head.resize(kReadSize);
        auto r = co_await conn->Read(std::span(head).subspan(at));
        head.resize(at + (r ? *r : 0));
        if (!r) co_return common::Fail(r.error());
        const auto end = HttpHeadEnd(head);
        if (!end) {
          if (head.size() >= kReadSize) {
            head = {};
            co_return common::Fail(common::errors::ErrEOF);
          }
          continue;
        }
        recv_header = true;
        // Bytes behind the head are already payload and are served before the connection is read
        // again.
        buf.assign(head.begin() + static_cast<ptrdiff_t>(*end), head.end());
        head = {};
        if (!buf.empty()) co_return CopyOut(buf, out);
        break;
      }
    }
    co_return co_await conn->Read(out);
  }

  ConnPtr conn;
  std::shared_ptr<const HttpObfs> obfs;
  // Refers into the object that `obfs` keeps alive, so the two must stay together.
  const Base& base;
  bool post;
  bool sent_header = false;
  bool recv_header = false;
  std::vector<uint8_t> head;
  std::vector<uint8_t> buf;
};

class HttpObfs final : public Obfs, public std::enable_shared_from_this<HttpObfs> {
 public:
  HttpObfs(Base b, bool post) : base_(std::move(b)), post_(post) {}
  ConnPtr StreamConn(ConnPtr conn) const override {
    // shared_from_this needs an object already owned by a shared_ptr, which is why the factory
    // functions use make_shared.
    return Wrap<HttpState>(std::move(conn), shared_from_this());
  }
  const Base& Settings() const { return base_; }
  bool IsPost() const { return post_; }

 private:
  Base base_;
  bool post_;
};

HttpState::HttpState(ConnPtr c, std::shared_ptr<const HttpObfs> o)
    : conn(std::move(c)), obfs(std::move(o)), base(obfs->Settings()), post(obfs->IsPost()) {}

// A random packet first; the caller's data waits until the server has answered.
class RandomHead;

struct RandomHeadState {
  RandomHeadState(ConnPtr c, std::shared_ptr<const RandomHead> o);

  Task<Result<size_t>> Write(std::span<const uint8_t> b) {
    // The acquire load pairs with the release store in Read: a writer that sees true knows the
    // queued bytes have been handled and may write without the lock.
    if (raw_sent.load(std::memory_order_acquire)) co_return co_await conn->Write(b);
    auto g = co_await LockWrites(mu);
    if (!g) co_return common::Fail(g.error());
    // Checked again because Read may have flushed while this writer waited for the lock. Bytes
    // added to `buf` after that flush would stay there.
    if (raw_sent.load(std::memory_order_relaxed)) co_return co_await conn->Write(b);
    // Queued data counts as written. The first call also sends the random packet, and later ones
    // just add to the queue.
    buf.insert(buf.end(), b.begin(), b.end());
    if (sent_header) co_return b.size();
    sent_header = true;
    const auto packet = RandomHeadPacket(tools::Or(base.rand));
    auto r = co_await conn->Write(packet);
    if (!r) co_return common::Fail(r.error());
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> out) {
    if (out.empty()) co_return size_t{0};
    if (!raw_recv) {
      // The server's first answer is noise; a failed read shows up at the next one.
      std::vector<uint8_t> drop(kReadSize);
      auto ignored = co_await conn->Read(drop);
      (void)ignored;
      raw_recv = true;
      // Held across the flush, so a writer arriving now waits and sends its bytes after the queued
      // ones.
      auto g = co_await LockWrites(mu);
      if (!g) co_return common::Fail(g.error());
      if (!buf.empty()) {
        auto flushed = co_await conn->Write(buf);
        (void)flushed;  // a failed flush shows up at the next use of the connection
      }
      buf = {};
      // Must come after the flush, or a writer on the path without the lock could overtake the
      // queued bytes.
      raw_sent.store(true, std::memory_order_release);
    }
    co_return co_await conn->Read(out);
  }

  ConnPtr conn;
  std::shared_ptr<const RandomHead> obfs;
  const Base& base;
  common::sync::Mutex mu;  // orders the flush against the writer
  bool sent_header = false;
  bool raw_recv = false;
  std::atomic<bool> raw_sent{false};
  std::vector<uint8_t> buf;
};

class RandomHead final : public Obfs, public std::enable_shared_from_this<RandomHead> {
 public:
  explicit RandomHead(Base b) : base_(std::move(b)) {}
  ConnPtr StreamConn(ConnPtr conn) const override {
    return Wrap<RandomHeadState>(std::move(conn), shared_from_this());
  }
  const Base& Settings() const { return base_; }

 private:
  Base base_;
};

RandomHeadState::RandomHeadState(ConnPtr c, std::shared_ptr<const RandomHead> o)
    : conn(std::move(c)), obfs(std::move(o)), base(obfs->Settings()) {}

class TLS12Ticket;

// The TLS 1.2 session-ticket imitation: hello, server flight check, finishing flight, then
// application-data records.
struct TlsState {
  TlsState(ConnPtr c, std::shared_ptr<const TLS12Ticket> o);

  Task<Result<size_t>> Write(std::span<const uint8_t> b);
  Task<Result<size_t>> Read(std::span<uint8_t> out);

  ConnPtr conn;
  std::shared_ptr<const TLS12Ticket> holder;
  const TLS12Ticket& obfs;
  // Write holds this for its whole run, so records from concurrent writers do not interleave.
  common::sync::Mutex mu;  // the reader's finishing flight against the writer
  int status = 0;          // 0 nothing sent, 1 hello sent, 8 handshake complete
  // Data written before the handshake completes, already framed as records.
  std::vector<uint8_t> send_buf;
  std::vector<uint8_t> flight;
  std::vector<uint8_t> decoded;
  TlsRecordReader reader;
  std::vector<uint8_t> in;
  // Once set it is not cleared, so reads keep failing after the decoded bytes have run out.
  std::optional<common::Error> pending;
};

class TLS12Ticket final : public Obfs, public std::enable_shared_from_this<TLS12Ticket> {
 public:
  // The client id is drawn once per object, so connections made from the same object share it and
  // the hash key built from Key followed by the id.
  explicit TLS12Ticket(Base b) : base_(std::move(b)) {
    client_id_.resize(kTlsClientIDSize);
    tools::Or(base_.rand).Bytes(client_id_);
    hash_key_ = base_.Key;
    hash_key_.insert(hash_key_.end(), client_id_.begin(), client_id_.end());
  }
  ConnPtr StreamConn(ConnPtr conn) const override {
    return Wrap<TlsState>(std::move(conn), shared_from_this());
  }

  const Base& Settings() const { return base_; }
  std::span<const uint8_t> ClientID() const { return client_id_; }
  std::span<const uint8_t> HashKey() const { return hash_key_; }

 private:
  Base base_;
  std::vector<uint8_t> client_id_;
  std::vector<uint8_t> hash_key_;
};

TlsState::TlsState(ConnPtr c, std::shared_ptr<const TLS12Ticket> o)
    : conn(std::move(c)), holder(std::move(o)), obfs(*holder) {}

Task<Result<size_t>> TlsState::Write(std::span<const uint8_t> b) {
  auto g = co_await LockWrites(mu);
  if (!g) co_return common::Fail(g.error());
  auto& rand = tools::Or(obfs.Settings().rand);
  if (status == 8) {
    std::vector<uint8_t> out;
    // Each record cut before the last has at least 100 bytes, so size / 100 + 1 bounds the number
    // of 5-byte headers. For 5000 bytes that reserves 255 extra.
    out.reserve(b.size() + b.size() / 100 * 5 + 5);
    TlsAppendRandomRecords(out, b, rand);
    auto r = co_await conn->Write(out);
    if (!r) co_return common::Fail(r.error());
    co_return b.size();
  }
  // Before the handshake completes, data is framed and queued, and b.size() means accepted, not
  // sent. An empty first write still sends the hello.
  TlsAppendRecords(send_buf, b);
  if (status == 0) {
    // Set before the send, so the hello is attempted once.
    status = 1;
    const auto host = TlsHost(obfs.Settings(), rand);
    const auto hello =
        TlsClientHello(obfs.HashKey(), obfs.ClientID(), host, NowSeconds(obfs.Settings()), rand);
    auto r = co_await conn->Write(hello);
    if (!r) co_return common::Fail(r.error());
  }
  co_return b.size();
}

Task<Result<size_t>> TlsState::Read(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  // Each pass first delivers decoded bytes, then a stored error, then advances the handshake or
  // reads more records. A read that completes no record simply goes round again.
  for (;;) {
    if (!decoded.empty()) co_return CopyOut(decoded, out);
    if (pending) co_return common::Fail(*pending);
    if (status != 8) {
      // The server flight may come in pieces: gather it, up to one read buffer.
      const size_t at = flight.size();
      flight.resize(kReadSize);
      auto r = co_await conn->Read(std::span(flight).subspan(at));
      flight.resize(at + (r ? *r : 0));
      if (!r) co_return common::Fail(r.error());
      if (flight.size() < kTlsMinServerFlight) continue;
      // The random's tag lies in bytes already received, so a mismatch is final. A wrong closing
      // tag may just mean that the flight is incomplete: if 106 bytes arrive as 80 and 26, the
      // first pass fails the full check and reads on, and the second passes.
      if (!TlsServerRandomValid(obfs.HashKey(), flight)) co_return common::Fail(ErrTlsHmac);
      if (auto v = TlsVerifyServerFlight(obfs.HashKey(), flight); !v) {
        if (flight.size() >= kReadSize) co_return common::Fail(v.error());
        continue;
      }
      flight = {};
      // The lock covers taking the queue, changing the status and sending. A writer that gets it
      // afterwards sees 8, and its records follow the queued ones.
      auto g = co_await LockWrites(mu);
      if (!g) co_return common::Fail(g.error());
      const auto finish = TlsFinishFlight(obfs.HashKey(), send_buf, tools::Or(obfs.Settings().rand));
      send_buf = {};
      status = 8;
      auto sent = co_await conn->Write(finish);
      (void)sent;  // a failed send shows up at the next use of the connection
      continue;
    }
    if (in.empty()) in.resize(kReadSize);  // one read buffer for the connection's life
    auto r = co_await conn->Read(in);
    if (!r) co_return common::Fail(r.error());
    // Payloads decoded before a bad record are delivered first; the error comes next.
    if (auto fed = reader.Feed(std::span(in).first(*r), decoded); !fed) pending = fed.error();
  }
}

}  // namespace

uint32_t NowSeconds(const Base& base) {
  // A clock in the settings takes precedence over the system's. The seconds are cut to 32 bits,
  // the width of the time field in the hello.
  const auto now = base.clock ? base.clock() : std::chrono::system_clock::now();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

ObfsPtr NewPlain(const Base&) { return std::make_shared<Plain>(); }
// The constructors take Base by value, so each object keeps its own copy of the settings.
ObfsPtr NewHTTPSimple(const Base& base) { return std::make_shared<HttpObfs>(base, false); }
ObfsPtr NewHTTPPost(const Base& base) { return std::make_shared<HttpObfs>(base, true); }
ObfsPtr NewRandomHead(const Base& base) { return std::make_shared<RandomHead>(base); }
ObfsPtr NewTLS12Ticket(const Base& base) { return std::make_shared<TLS12Ticket>(base); }

namespace {
struct Kind {
  std::string_view name;
  // 5 for the TLS kinds equals the record header size: three fixed bytes and a 16-bit length.
  int overhead;
  ObfsPtr (*make)(const Base&);
};
constexpr Kind kKinds[] = {
    {"plain", 0, NewPlain},
    {"http_simple", 0, NewHTTPSimple},
    {"http_post", 0, NewHTTPPost},
    {"random_head", 0, NewRandomHead},
    {"tls1.2_ticket_auth", 5, NewTLS12Ticket},
    {"tls1.2_ticket_fastauth", 5, NewTLS12Ticket},
};
}  // namespace

Result<Picked> PickObfs(std::string_view name, const Base& base) {
  // Names must match exactly, including case, and an unknown one returns an error without making
  // an object.
  for (const auto& k : kKinds) {
    if (k.name == name) return Picked{k.make(base), k.overhead};
  }
  return common::Fail(common::Errorf("Obfs {} not supported", name));
}

}  // namespace transport::ssr::obfs
