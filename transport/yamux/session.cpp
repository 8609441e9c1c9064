/*
 * Runs many streams over one connection. A receive loop decodes frames and delivers them to smux
 * streams, while outgoing frames from streams and session pass through one shared FrameWriter.
 * Streams call back into Impl to frame data, return window credit and drop their entries. Failure
 * from either side, or Close, ends in Die, which takes effect once. Impl must be owned by a
 * shared_ptr before Start, because the loop and the streams refer back to it.
 */
#include "transport/yamux/session.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>

#include "transport/smux/stream.h"
#include "transport/smux/writer.h"
#include "transport/socks5/stream.h"

namespace transport::yamux {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using smux::StreamOwner;
using smux::StreamPtr;

const common::Error ErrSessionClosed = common::Error::Sentinel("yamux: session closed");
const common::Error ErrStreamReset = common::Error::Sentinel("yamux: stream reset");
const common::Error ErrProtocol = common::Error::Sentinel("yamux: protocol error");

namespace {
// Streams the peer opened that nobody accepted yet; further ones are refused with RST.
constexpr size_t kAcceptBacklog = 256;
// Limits the data frames sent from here; received ones may be as long as kInitialWindow.
constexpr size_t kMaxPayload = 16384;
constexpr uint32_t kGoAwayProtocolError = 1;
}  // namespace

// Multi-byte fields go out in big-endian order: stream 258 becomes 0, 0, 1, 2.
std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h) {
  return {h.version,
          h.type,
          static_cast<uint8_t>(h.flags >> 8),
          static_cast<uint8_t>(h.flags),
          static_cast<uint8_t>(h.stream >> 24),
          static_cast<uint8_t>(h.stream >> 16),
          static_cast<uint8_t>(h.stream >> 8),
          static_cast<uint8_t>(h.stream),
          static_cast<uint8_t>(h.length >> 24),
          static_cast<uint8_t>(h.length >> 16),
          static_cast<uint8_t>(h.length >> 8),
          static_cast<uint8_t>(h.length)};
}

Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> b) {
  auto u32 = [&](size_t i) {
    // The cast comes before the shift because a byte promotes to int, and a high byte moved up 24
    // bits would reach the sign bit.
    return static_cast<uint32_t>(b[i]) << 24 | static_cast<uint32_t>(b[i + 1]) << 16 |
           static_cast<uint32_t>(b[i + 2]) << 8 | b[i + 3];
  };
  Header h{b[0], b[1], static_cast<uint16_t>(b[2] << 8 | b[3]), u32(4), u32(8)};
  if (h.version != 0 || h.type > kTypeGoAway) return common::Fail(ErrProtocol);
  return h;
}

struct Session::Impl final : StreamOwner, std::enable_shared_from_this<Impl> {
  using ParkerPtr = std::shared_ptr<common::sync::Parker>;

  // Credit in both directions for one stream, guarded by mu. The counts are running totals;
  // consumed minus announced is unsigned, so the difference stays right after consumed wraps.
  struct Entry {
    StreamPtr stream;
    uint32_t granted = 0;    // window updates received: the peer's grant beyond the initial window
    uint32_t consumed = 0;   // bytes read out of it
    uint32_t announced = 0;  // consumed count already granted back
  };

  // Clients number streams 1, 3, 5 and servers 2, 4, 6, so the two ends never pick the same id.
  Impl(ConnPtr c, asio::any_io_executor e, bool client)
      : conn(std::move(c)),
        ex(std::move(e)),
        next_id(client ? 1 : 2),
        writer(std::make_shared<smux::FrameWriter>(conn, ex)) {}

  static std::vector<uint8_t> Frame(const Header& h, std::span<const uint8_t> data = {}) {
    auto head = EncodeHeader(h);
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

  // StreamOwner
  std::vector<uint8_t> DataFrame(uint32_t id, std::span<const uint8_t> data) override {
    return Frame({0, kTypeData, 0, id, static_cast<uint32_t>(data.size())}, data);
  }
  size_t MaxPayload() const override { return kMaxPayload; }
  void Enqueue(std::shared_ptr<Pending> p) override { writer->Enqueue(std::move(p)); }
  std::mutex& QueueMutex() override { return writer->Mutex(); }
  // The end of writing travels as a window update of length 0, which grants nothing.
  void StreamWriteClosed(uint32_t id) override { Send({0, kTypeWindowUpdate, kFlagFIN, id, 0}); }
  void StreamClosed(uint32_t id, size_t) override {
    std::lock_guard l(mu);
    streams.erase(id);
  }
  void StreamConsumed(uint32_t id, size_t n) override {
    uint32_t delta = 0;
    {
      std::lock_guard l(mu);
      auto it = streams.find(id);
      if (it == streams.end()) return;
      Entry& e = it->second;
      e.consumed += static_cast<uint32_t>(n);
      // Credit is returned in batches of at least half a window, so small reads do not each cost a
      // frame, and the peer gets more before the whole window is spent.
      if (e.consumed - e.announced >= kInitialWindow / 2) {
        delta = e.consumed - e.announced;
        e.announced = e.consumed;
      }
    }
    if (delta > 0) Send({0, kTypeWindowUpdate, 0, id, delta});
  }

  void Send(const Header& h) { writer->Send(Frame(h)); }

  StreamPtr NewStream(uint32_t id) {
    // The stream refers to its owner weakly: `streams` holds the streams, so a strong reference
    // back would form a cycle and neither would be freed.
    auto s = std::make_shared<smux::Stream>(id, weak_from_this(), conn->LocalAddr(), conn->RemoteAddr());
    s->EnableWindow(kInitialWindow);
    return s;
  }

  void Die(common::Error reason) {
    // The writer records the first failure; later callers return here, so teardown runs once and
    // the first reason stands.
    if (!writer->Fail(reason)) return;
    std::vector<StreamPtr> all;
    {
      std::lock_guard l(mu);
      for (auto& [id, e] : streams) all.push_back(e.stream);
      for (const ParkerPtr& p : accept_parked) p->Notify();
    }
    (void)conn->Close();
    // Runs on a copy with mu released, since ending a stream may come back through StreamClosed,
    // which locks mu.
    for (auto& s : all) s->SessionEnded(reason);
  }

  bool Dead() const { return writer->Failure().has_value(); }

  static Task<void> RecvLoop(std::shared_ptr<Impl> self) {
    // Recv returns only with an error, so r.error() can be read unchecked. Holding `self` by value
    // keeps Impl alive until the loop ends.
    auto r = co_await self->Recv();
    if (r.error().Is(ErrProtocol)) {
      // Best effort: the writer may still take the Go Away before the session ends.
      self->Send({0, kTypeGoAway, 0, 0, kGoAwayProtocolError});
    }
    self->Die(r.error());
  }

  StreamPtr Find(uint32_t id) {
    std::lock_guard l(mu);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.stream;
  }

  // A SYN for `id`: a new stream, accepted with ACK, or refused with RST when the backlog is full.
  Result<void> OnSyn(uint32_t id) {
    bool refuse = false;
    {
      std::lock_guard l(mu);
      // The peer must use the other parity: a client, whose own ids are odd, accepts a SYN for 2
      // but treats one for 3 as a protocol error. Id 0 belongs to the session itself.
      if (id == 0 || (id % 2) == (next_id % 2)) return common::Fail(ErrProtocol);
      // A repeated SYN for a live stream changes nothing and gets no second ACK.
      if (streams.contains(id)) return {};
      if (backlog.size() >= kAcceptBacklog) {
        refuse = true;
      } else {
        StreamPtr s = NewStream(id);
        streams[id] = Entry{s};
        backlog.push_back(s);
        for (const ParkerPtr& p : accept_parked) p->Notify();
      }
    }
    // A refused id never enters `streams`, so data the peer already sent on it is read and dropped
    // by Recv.
    Send({0, kTypeWindowUpdate, refuse ? kFlagRST : kFlagACK, id, 0});
    return {};
  }

  Task<Result<void>> Recv() {
    std::vector<uint8_t> payload;
    for (;;) {
      std::array<uint8_t, kHeaderSize> raw;
      auto rh = co_await socks5::ReadFull(*conn, raw);
      if (!rh) co_return common::Fail(rh.error());
      auto h = DecodeHeader(raw);
      if (!h) co_return common::Fail(h.error());
      if (h->type == kTypePing) {
        // The reply echoes the length field, which in a ping is an opaque value and not a payload
        // size.
        if (h->flags & kFlagSYN) Send({0, kTypePing, kFlagACK, 0, h->length});
        continue;
      }
      if (h->type == kTypeGoAway) co_return common::Fail(ErrSessionClosed);
      // A SYN may ride on a data frame, so the stream is created before the lookup below;
      // otherwise its first bytes would be lost.
      if (h->flags & kFlagSYN) {
        auto s = OnSyn(h->stream);
        if (!s) co_return s;
      }
      if (h->type == kTypeData) {
        // Checked before the resize, so a length field cannot demand a buffer larger than one
        // window.
        if (h->length > kInitialWindow) co_return common::Fail(ErrProtocol);
        payload.resize(h->length);
        // The payload is read before the stream is looked up. Bytes for a stream that is gone must
        // still leave the connection, or the next header would be read from the middle of them.
        auto rp = co_await socks5::ReadFull(*conn, payload);
        if (!rp) co_return rp;
      }
      StreamPtr s;
      {
        std::lock_guard l(mu);
        auto it = streams.find(h->stream);
        if (it != streams.end()) {
          s = it->second.stream;
          if (h->type == kTypeWindowUpdate && h->length > 0) {
            it->second.granted += h->length;
            s->SetPeerWindow(it->second.granted, kInitialWindow);
          }
        }
      }
      if (!s) continue;  // a stream that is gone
      // The type test matters because `payload` keeps the previous data frame's bytes while other
      // frame types pass through.
      if (h->type == kTypeData && !payload.empty()) {
        // A peer keeps within the window it was granted: unread bytes never pass it.
        if (s->Buffered() + payload.size() > kInitialWindow) co_return common::Fail(ErrProtocol);
        s->Push(payload);
      }
      // Flags come after the push, so data in a closing frame arrives before the end. RST drops
      // the entry, while FIN keeps it because this side may still write.
      if (h->flags & kFlagRST) {
        s->SessionEnded(ErrStreamReset);
        std::lock_guard l(mu);
        streams.erase(h->stream);
      } else if (h->flags & kFlagFIN) {
        s->PeerFinished();
      }
    }
  }

  void Start() {
    asio::co_spawn(ex, RecvLoop(shared_from_this()), asio::detached);
    // The writer's failure callback holds Impl weakly, so the callback does not keep a finished
    // session alive.
    std::weak_ptr<Impl> weak = shared_from_this();
    asio::co_spawn(ex,
                   smux::FrameWriter::Run(writer,
                                          [weak](common::Error e) {
                                            if (auto s = weak.lock()) s->Die(std::move(e));
                                          }),
                   asio::detached);
  }

  ConnPtr conn;
  asio::any_io_executor ex;
  mutable std::mutex mu;  // streams, backlog, next id
  std::map<uint32_t, Entry> streams;
  std::deque<StreamPtr> backlog;
  std::vector<ParkerPtr> accept_parked;
  // Wider than the 32-bit ids, so running out is seen instead of wrapping: after 4294967295 a
  // client's next value is 4294967297, and OpenStream refuses.
  uint64_t next_id;
  std::shared_ptr<smux::FrameWriter> writer;
};

// The receive loop holds its own reference to Impl, so dropping the Session would not stop it;
// closing the connection makes its pending read fail.
Session::~Session() { (void)Close(); }

Task<Result<ConnPtr>> Session::OpenStream() {
  // The local copy keeps Impl alive across the suspensions below, even if the Session is destroyed
  // meanwhile.
  auto impl = impl_;
  if (auto failure = impl->writer->Failure()) co_return common::Fail(*failure);
  StreamPtr s;
  {
    std::lock_guard l(impl->mu);
    if (impl->next_id > 0xFFFFFFFFull) co_return common::Fail(ErrSessionClosed);
    auto id = static_cast<uint32_t>(impl->next_id);
    impl->next_id += 2;
    s = impl->NewStream(id);
    // Registered before the SYN is queued, so a fast reply from the peer finds the stream.
    impl->streams[id] = Session::Impl::Entry{s};
  }
  auto p = std::make_shared<StreamOwner::Pending>();
  p->bytes = Impl::Frame({0, kTypeWindowUpdate, kFlagSYN, s->ID(), 0});
  p->waker = std::make_shared<common::sync::Parker>(co_await asio::this_coro::executor);
  impl->Enqueue(p);
  auto written = impl->writer->Written(p);
  // Waits until the SYN is written, not until the peer answers. A refusal therefore shows up
  // later, as a reset on the returned stream.
  if (auto r = co_await std::move(written); !r) co_return common::Fail(r.error());
  co_return ConnPtr(s);
}

Task<Result<ConnPtr>> Session::AcceptStream() {
  auto impl = impl_;
  // Works on the same backlog and parked list that OnSyn fills and notifies; Die notifies them
  // too, so a waiting accept learns that the session ended.
  auto accepted = smux::AcceptQueued(impl->mu, impl->backlog, impl->accept_parked, *impl->writer);
  auto s = co_await std::move(accepted);
  if (!s) co_return common::Fail(s.error());
  co_return ConnPtr(*s);
}

Result<void> Session::Close() {
  impl_->Die(ErrSessionClosed);
  return {};
}

bool Session::IsClosed() const { return impl_->Dead(); }

size_t Session::NumStreams() const {
  std::lock_guard l(impl_->mu);
  // Includes streams the peer opened that still wait in the backlog, since OnSyn registers them at
  // once.
  return impl_->streams.size();
}

namespace {
std::unique_ptr<Session> Start(ConnPtr conn, asio::any_io_executor ex, bool client) {
  auto impl = std::make_shared<Session::Impl>(std::move(conn), std::move(ex), client);
  // Called after make_shared because Start uses shared_from_this, which has no owner to find
  // during construction.
  impl->Start();
  return std::make_unique<Session>(std::move(impl));
}
}  // namespace

std::unique_ptr<Session> Client(ConnPtr conn, asio::any_io_executor ex) {
  return Start(std::move(conn), std::move(ex), true);
}
std::unique_ptr<Session> Server(ConnPtr conn, asio::any_io_executor ex) {
  return Start(std::move(conn), std::move(ex), false);
}

}  // namespace transport::yamux
