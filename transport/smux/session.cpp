/*
 * Runs many streams over one connection. Start checks the configuration and spawns a receive loop,
 * a writer task and, unless disabled, a keep-alive loop, which share one Impl. The receive loop
 * hands frames to the streams in the map, and outgoing frames go through the FrameWriter. Streams
 * report back through StreamOwner when data is consumed or they close; that refills `bucket`,
 * without which receiving pauses. A receive or write error, a keep-alive timeout and Close lead to
 * Die, which tears the session down and wakes whatever is waiting.
 */
#include "transport/smux/session.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>

#include "transport/smux/frame.h"
#include "transport/smux/stream.h"
#include "transport/smux/writer.h"
#include "transport/socks5/stream.h"

namespace transport::smux {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

const common::Error ErrGoAway =
    common::Error::Sentinel("smux: stream id overflows, should start a new connection");
const common::Error ErrTimeoutKeepalive = common::Error::Sentinel("smux: keepalive timeout", true);
const common::Error ErrSessionClosed = common::Error::Sentinel("smux: session closed");

namespace {
// Streams the peer opened that nobody accepted yet; further ones are refused with a FIN.
constexpr size_t kAcceptBacklog = 1024;
// Slack a version-2 stream buffer may exceed its window by: frames already in flight when the window
// was announced.
constexpr size_t kWindowSlack = 65535;
}  // namespace

Result<void> VerifyConfig(const Config& c) {
  if (c.Version != 1 && c.Version != 2) return common::Fail("smux: unsupported protocol version");
  if (!c.KeepAliveDisabled) {
    if (c.KeepAliveInterval.count() <= 0) return common::Fail("smux: keep-alive interval must be positive");
    // Equal values are accepted. The timeout is checked just after a keep-alive tick, so one
    // shorter than the interval could not take effect in time.
    if (c.KeepAliveTimeout < c.KeepAliveInterval)
      return common::Fail("smux: keep-alive timeout must be larger than keep-alive interval");
  }
  if (c.MaxFrameSize == 0) return common::Fail("smux: max frame size must be positive");
  // The frame header has 16 bits for the payload length.
  if (c.MaxFrameSize > 65535) return common::Fail("smux: max frame size must not be larger than 65535");
  if (c.MaxReceiveBuffer == 0) return common::Fail("smux: max receive buffer must be positive");
  if (c.MaxStreamBuffer == 0) return common::Fail("smux: max stream buffer must be positive");
  if (c.MaxStreamBuffer > c.MaxReceiveBuffer)
    return common::Fail("smux: max stream buffer must not be larger than max receive buffer");
  // The value is later cast to uint32_t for window updates, so it has to fit there.
  if (c.MaxStreamBuffer > 0x7FFFFFFF)
    return common::Fail("smux: max stream buffer must not be larger than 2147483647");
  return {};
}

struct Session::Impl final : StreamOwner, std::enable_shared_from_this<Impl> {
  using ParkerPtr = std::shared_ptr<common::sync::Parker>;

  struct Entry {
    StreamPtr stream;
    uint32_t consumed = 0;   // bytes read out of it (version 2)
    uint32_t announced = 0;  // consumed count of the last window update
    // The window is announced again at the first read: a peer may not yet know the stream it opened
    // when the announcement that answers its SYN arrives, and drops it.
    bool read_announced = false;
  };

  // The client numbers its streams 1, 3, 5 and the server 0, 2, 4, so both sides can open streams
  // at once without choosing the same id.
  Impl(ConnPtr c, Config cfg, asio::any_io_executor e, bool client)
      : conn(std::move(c)),
        config(cfg),
        ex(std::move(e)),
        version(static_cast<uint8_t>(cfg.Version)),
        next_id(client ? 1 : 0),
        bucket(static_cast<int64_t>(cfg.MaxReceiveBuffer)),
        recv_parker(std::make_shared<common::sync::Parker>(ex)),
        writer(std::make_shared<FrameWriter>(conn, ex)) {}

  // StreamOwner
  std::vector<uint8_t> DataFrame(uint32_t id, std::span<const uint8_t> data) override {
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + data.size());
    AppendFrame(out, version, kCmdPSH, id, data);
    return out;
  }
  size_t MaxPayload() const override { return config.MaxFrameSize; }
  void Enqueue(std::shared_ptr<Pending> p) override { writer->Enqueue(std::move(p)); }
  std::mutex& QueueMutex() override { return writer->Mutex(); }
  void StreamWriteClosed(uint32_t id) override { Control(kCmdFIN, id); }
  // The `dropped` bytes go back into the bucket here, because a closed stream will not report them
  // as consumed. Without this the receive buffer would shrink for good and the receive loop could
  // stall.
  void StreamClosed(uint32_t id, size_t dropped) override {
    std::lock_guard l(mu);
    streams.erase(id);
    bucket += static_cast<int64_t>(dropped);
    recv_parker->Notify();
  }
  // In version 1 this just refills the bucket. In version 2 it may also announce a new window; the
  // frame is built and sent after `mu` is released.
  void StreamConsumed(uint32_t id, size_t n) override {
    std::optional<std::pair<uint32_t, uint32_t>> upd;
    {
      std::lock_guard l(mu);
      bucket += static_cast<int64_t>(n);
      recv_parker->Notify();
      if (version != 2) return;
      auto it = streams.find(id);
      if (it == streams.end()) return;
      Entry& e = it->second;
      e.consumed += static_cast<uint32_t>(n);
      // After the first read, an update goes out once half a window has been consumed. With a
      // MaxStreamBuffer of 65536, a first read of 10 bytes announces 10, and the next update comes
      // at 32778 or later. The unsigned difference stays right when the counter wraps: 0x10 -
      // 0xFFFFFFF0 is 32.
      if (!e.read_announced || e.consumed - e.announced >= config.MaxStreamBuffer / 2) {
        e.read_announced = true;
        e.announced = e.consumed;
        upd.emplace(e.consumed, static_cast<uint32_t>(config.MaxStreamBuffer));
      }
    }
    if (upd) SendUpd(id, upd->first, upd->second);
  }

  void Control(uint8_t cmd, uint32_t id) {
    std::vector<uint8_t> f;
    AppendFrame(f, version, cmd, id);
    writer->Send(std::move(f));
  }
  void SendUpd(uint32_t id, uint32_t consumed, uint32_t window) {
    std::vector<uint8_t> f;
    AppendUpd(f, id, consumed, window);
    writer->Send(std::move(f));
  }

  StreamPtr NewStream(uint32_t id) {
    // The stream gets a weak reference to its owner, since the map already holds the stream
    // strongly and two strong references would keep both alive.
    auto s = std::make_shared<Stream>(id, weak_from_this(), conn->LocalAddr(), conn->RemoteAddr());
    // Until the peer announces its own window, sending is limited by this initial one.
    if (version == 2) s->EnableWindow(kInitialPeerWindow);
    return s;
  }

  void Die(common::Error reason) {
    // The writer's recorded failure is also the session's dead flag, which Dead reads. A false
    // result ends the call here, so a later Die does not repeat the teardown.
    if (!writer->Fail(reason)) return;
    std::vector<StreamPtr> all;
    {
      std::lock_guard l(mu);
      // The streams are copied under the lock and told after it is released: a stream that
      // answered by calling StreamClosed would otherwise lock `mu` again on the same thread. The
      // copies also keep the streams alive until then.
      for (auto& [id, e] : streams) all.push_back(e.stream);
      for (const ParkerPtr& p : accept_parked) p->Notify();
    }
    // Wakes a receive loop that waits for buffer space, which then sees Dead and stops; closing
    // the connection below is for one that waits in a read.
    recv_parker->Notify();
    (void)conn->Close();
    for (auto& s : all) s->SessionEnded(reason);
    if (keepalive) {
      auto t = keepalive;
      // A timer must not be used from several threads at once, and Die may run outside the
      // executor, so the cancel is posted there. The captured pointer keeps the timer alive until
      // it runs.
      asio::post(ex, [t] { t->cancel(); });
    }
  }

  bool Dead() const { return writer->Failure().has_value(); }

  Task<Result<void>> Discard(size_t n) {
    std::vector<uint8_t> scratch(n);
    co_return co_await socks5::ReadFull(*conn, scratch);
  }

  static Task<void> RecvLoop(std::shared_ptr<Impl> self) {
    auto r = co_await self->Recv();
    // Recv has no successful way out, so there is always an error to read here.
    self->Die(r.error());
  }

  Task<Result<void>> Recv() {
    std::vector<uint8_t> payload;
    for (;;) {
      // Reading pauses while the streams hold the whole receive buffer.
      for (;;) {
        {
          // Checked again after each wake-up, because Die notifies the same parker. The lock ends
          // with this block and is not held across the wait.
          std::lock_guard l(mu);
          if (bucket > 0) break;
        }
        if (Dead()) co_return common::Fail(ErrSessionClosed);
        co_await recv_parker->Wait();
      }
      std::array<uint8_t, kHeaderSize> raw;
      auto rh = co_await socks5::ReadFull(*conn, raw);
      if (!rh) co_return common::Fail(rh.error());
      auto h = ParseHeader(raw, version);
      if (!h) co_return common::Fail(h.error());
      // A valid header of any command counts as a sign of life for the keep-alive check, even
      // before its payload has arrived.
      data_seen.store(true);
      switch (h->cmd) {
        case kCmdNOP:
        case kCmdSYN:
        case kCmdFIN: {
          // These commands need no payload, but one that was announced must still be read off the
          // connection, or the next header would be parsed from its bytes.
          if (h->length > 0) {
            auto d = co_await Discard(h->length);
            if (!d) co_return d;
          }
          if (h->cmd == kCmdSYN) OnSyn(h->sid);
          if (h->cmd == kCmdFIN) {
            StreamPtr s = Find(h->sid);
            if (s) s->PeerFinished();
          }
          break;
        }
        case kCmdUPD: {
          std::array<uint8_t, kUpdSize> u;
          auto ru = co_await socks5::ReadFull(*conn, u);
          if (!ru) co_return ru;
          Upd upd = ParseUpd(u);
          StreamPtr s = Find(h->sid);
          if (s) s->SetPeerWindow(upd.consumed, upd.window);
          break;
        }
        case kCmdPSH: {
          // The payload is read before the stream is looked up, so a frame for an unknown stream
          // is consumed as well and the next read starts at a header.
          payload.resize(h->length);
          auto rp = co_await socks5::ReadFull(*conn, payload);
          if (!rp) co_return rp;
          StreamPtr s;
          {
            std::lock_guard l(mu);
            auto it = streams.find(h->sid);
            if (it != streams.end()) {
              s = it->second.stream;
              // Charged under the same lock as the lookup, and only when the stream exists: for a
              // stream that is gone, nobody would give the bytes back.
              bucket -= static_cast<int64_t>(payload.size());
            }
          }
          if (!s) break;  // data for a stream that is gone
          // The initial window counts too, because the peer may send that much before the first
          // update reaches it. With a MaxStreamBuffer of 1000000 and a smaller initial window, the
          // limit is 1065535 bytes. Going over it ends the whole session, not just this stream.
          if (version == 2 && s->Buffered() + payload.size() >
                                  std::max<size_t>(config.MaxStreamBuffer, kInitialPeerWindow) + kWindowSlack)
            co_return common::Fail("smux: peer overran the stream window");
          s->Push(payload);
          break;
        }
      }
    }
  }

  // Returns a shared pointer, so the caller can use the stream after the lock is gone even if it
  // is removed from the map meanwhile. An unknown id gives null, and callers ignore the frame.
  StreamPtr Find(uint32_t id) {
    std::lock_guard l(mu);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.stream;
  }

  void OnSyn(uint32_t id) {
    bool refuse = false;
    {
      std::lock_guard l(mu);
      if (streams.contains(id)) return;  // a repeated open changes nothing
      if (backlog.size() >= kAcceptBacklog) {
        // A refused stream enters neither the map nor the backlog, so data that follows for its id
        // is read and dropped.
        refuse = true;
      } else {
        StreamPtr s = NewStream(id);
        streams[id] = Entry{s};
        backlog.push_back(s);
        for (const ParkerPtr& p : accept_parked) p->Notify();
      }
    }
    if (refuse) {
      Control(kCmdFIN, id);
      return;
    }
    if (version == 2) SendUpd(id, 0, static_cast<uint32_t>(config.MaxStreamBuffer));
  }

  static Task<void> KeepAlive(std::shared_ptr<Impl> self, std::shared_ptr<asio::steady_timer> t) {
    auto interval = self->config.KeepAliveInterval;
    auto timeout = self->config.KeepAliveTimeout;
    auto next_check = std::chrono::steady_clock::now() + timeout;
    std::weak_ptr<Impl> weak = self;
    // The loop keeps just a weak reference while it sleeps, so a waiting timer does not hold the
    // session in memory. The interval and timeout are copied out before that.
    self.reset();
    for (;;) {
      t->expires_after(interval);
      boost::system::error_code ec;
      co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto s = weak.lock();
      // The strong reference taken above lasts for one round. A cancelled wait arrives here as an
      // error code and ends the loop.
      if (!s || ec || s->Dead()) co_return;
      s->Control(kCmdNOP, 0);
      // With an interval of 10 s and a timeout of 30 s, a NOP goes out every 10 s and the flag is
      // tested and cleared about every 30 s. If the peer falls silent after 1 s, the check at 30 s
      // still passes and the one at 60 s ends the session.
      if (std::chrono::steady_clock::now() >= next_check) {
        if (!s->data_seen.exchange(false)) {
          s->Die(ErrTimeoutKeepalive);
          co_return;
        }
        next_check = std::chrono::steady_clock::now() + timeout;
      }
    }
  }

  void Start() {
    // The receive loop holds the Impl strongly until it ends, so the session's state lives on
    // until Die stops that loop. Since shared_from_this needs an owning shared_ptr, Start has to
    // run after construction.
    asio::co_spawn(ex, RecvLoop(shared_from_this()), asio::detached);
    // The Impl owns the writer, so the writer's callback refers back weakly and does nothing once
    // the Impl is gone.
    std::weak_ptr<Impl> weak = shared_from_this();
    asio::co_spawn(ex,
                   FrameWriter::Run(writer,
                                    [weak](common::Error e) {
                                      if (auto s = weak.lock()) s->Die(std::move(e));
                                    }),
                   asio::detached);
    if (!config.KeepAliveDisabled) {
      keepalive = std::make_shared<asio::steady_timer>(ex);
      asio::co_spawn(ex, KeepAlive(shared_from_this(), keepalive), asio::detached);
    }
  }

  ConnPtr conn;
  const Config config;
  asio::any_io_executor ex;
  const uint8_t version;

  mutable std::mutex mu;  // streams, backlog, next id, bucket
  std::map<uint32_t, Entry> streams;
  std::deque<StreamPtr> backlog;
  // Also guarded by `mu`: Die and OnSyn walk it with the lock held.
  std::vector<ParkerPtr> accept_parked;
  // Wider than the 32-bit ids so that running out can be seen: after 0xFFFFFFFF the next value is
  // 0x100000001, and OpenStream answers ErrGoAway instead of reusing low ids.
  uint64_t next_id;
  // Bytes the streams may still buffer. It is signed because a frame is taken whenever the value
  // is above 0: at 1, a payload of 1000 leaves -999, and reading waits until consumption lifts it
  // above 0 again.
  int64_t bucket;

  ParkerPtr recv_parker;
  std::shared_ptr<FrameWriter> writer;
  std::shared_ptr<asio::steady_timer> keepalive;
  std::atomic<bool> data_seen{false};
};

// Needed because the spawned receive loop has its own reference to the Impl: without Close, the
// connection would stay open after the Session is gone.
Session::~Session() { (void)Close(); }

Task<Result<ConnPtr>> Session::OpenStream() {
  // A local reference keeps the Impl alive across the waits below, even if the Session is
  // destroyed meanwhile.
  auto impl = impl_;
  if (auto failure = impl->writer->Failure()) co_return common::Fail(*failure);
  StreamPtr s;
  {
    std::lock_guard l(impl->mu);
    if (impl->next_id > 0xFFFFFFFFull) co_return common::Fail(ErrGoAway);
    auto id = static_cast<uint32_t>(impl->next_id);
    impl->next_id += 2;
    s = impl->NewStream(id);
    // Entered in the map before the SYN is queued, so that a quick answer from the peer finds the
    // stream.
    impl->streams[id] = Session::Impl::Entry{s};
  }
  auto p = std::make_shared<StreamOwner::Pending>();
  AppendFrame(p->bytes, impl->version, kCmdSYN, s->ID());
  p->waker = std::make_shared<common::sync::Parker>(co_await asio::this_coro::executor);
  impl->Enqueue(p);
  // Queued after the SYN, since an update for an id the peer has not seen opened would mean
  // nothing to it. The call then waits for the SYN to be written and returns its error if that
  // fails.
  if (impl->version == 2) impl->SendUpd(s->ID(), 0, static_cast<uint32_t>(impl->config.MaxStreamBuffer));
  auto written = impl->writer->Written(p);
  if (auto r = co_await std::move(written); !r) co_return common::Fail(r.error());
  co_return ConnPtr(s);
}

Task<Result<ConnPtr>> Session::AcceptStream() {
  auto impl = impl_;
  auto accepted = AcceptQueued(impl->mu, impl->backlog, impl->accept_parked, *impl->writer);
  auto s = co_await std::move(accepted);
  if (!s) co_return common::Fail(s.error());
  co_return ConnPtr(*s);
}

Result<void> Session::Close() {
  // Reports success whatever happens during teardown, and a repeated call is allowed.
  impl_->Die(ErrSessionClosed);
  return {};
}

bool Session::IsClosed() const { return impl_->Dead(); }

size_t Session::NumStreams() const {
  std::lock_guard l(impl_->mu);
  // Includes streams the peer opened that still wait in the backlog to be accepted.
  return impl_->streams.size();
}

namespace {

Result<std::unique_ptr<Session>> Start(ConnPtr conn, const Config& config, asio::any_io_executor ex,
                                       bool client) {
  // A bad configuration is rejected before any task is spawned or byte sent. The `client` flag
  // affects just the numbering of streams opened from this side.
  auto ok = VerifyConfig(config);
  if (!ok) return common::Fail(ok.error());
  auto impl = std::make_shared<Session::Impl>(std::move(conn), config, std::move(ex), client);
  impl->Start();
  return std::make_unique<Session>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<Session>> Client(ConnPtr conn, const Config& config, asio::any_io_executor ex) {
  return Start(std::move(conn), config, std::move(ex), true);
}

Result<std::unique_ptr<Session>> Server(ConnPtr conn, const Config& config, asio::any_io_executor ex) {
  return Start(std::move(conn), config, std::move(ex), false);
}

}  // namespace transport::smux
