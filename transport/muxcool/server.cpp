#include "transport/muxcool/server.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>

#include "transport/muxcool/codec.h"
#include "transport/smux/stream.h"
#include "transport/smux/writer.h"
#include "transport/socks5/stream.h"

namespace transport::muxcool {

namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::Addr;
using common::net::ConnPtr;
using common::net::Deadline;
using common::net::Socksaddr;
using common::net::Task;
using smux::FrameWriter;
using smux::Stream;
using smux::StreamOwner;
using smux::StreamPtr;

// Data of one Keep frame the server writes; well below the 16-bit limit so frames interleave.
constexpr size_t kWritePayload = 16384;

using Clock = std::chrono::steady_clock;

bool Passed(Deadline d) { return d != Deadline{} && std::chrono::steady_clock::now() >= d; }

// A UDP sub-connection: received datagrams wait in a bounded queue of their own, each reply leaves as
// one Keep frame through the session's writer. Thread-safe like the stream: state under one lock,
// parked operations wake on every change.
class PacketSub final : public common::net::PacketConn, public std::enable_shared_from_this<PacketSub> {
 public:
  PacketSub(uint32_t id, std::weak_ptr<StreamOwner> owner, Addr local, Socksaddr target, size_t max_queued,
            Clock::duration idle, common::SteadyClock clock)
      : id_(id),
        owner_(std::move(owner)),
        local_(std::move(local)),
        target_(std::move(target)),
        max_queued_(max_queued),
        idle_(idle),
        clock_(std::move(clock)),
        last_(Now()) {}
  ~PacketSub() override { (void)Close(); }

  // Session side. False when the datagram is dropped: the queue is full or the sub-connection ended.
  bool Push(std::span<const uint8_t> data, const std::optional<Socksaddr>& to) {
    std::lock_guard l(mu_);
    if (to) addressed_ = true;
    // A datagram after the idle time does not revive the sub-connection.
    if (!error_ && IdleLocked()) {
      error_ = common::errors::ErrTimeout;
      NotifyLocked();
    }
    if (closed_ || peer_fin_ || error_ || queue_.size() >= max_queued_) return false;
    last_ = Now();
    queue_.push_back({std::vector<uint8_t>(data.begin(), data.end()), to ? *to : target_});
    NotifyLocked();
    return true;
  }
  void PeerFinished() {
    std::lock_guard l(mu_);
    peer_fin_ = true;
    NotifyLocked();
  }
  void Fail(common::Error reason) {
    std::lock_guard l(mu_);
    if (!error_) error_ = std::move(reason);
    NotifyLocked();
  }

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto d = co_await Next();
    if (!d) co_return common::Fail(d.error());
    // A datagram larger than the buffer is dropped whole, so the next read starts at the next one.
    if (d->data.size() > buf.size()) co_return common::Fail(common::errors::ErrShortBuffer);
    std::copy(d->data.begin(), d->data.end(), buf.begin());
    co_return ReadResult{d->data.size(), std::move(d->from)};
  }

  // The queued datagram itself, whatever its size.
  Task<Result<WaitReadResult>> WaitReadFrom() override {
    auto d = co_await Next();
    if (!d) co_return common::Fail(d.error());
    auto owned = std::make_shared<std::vector<uint8_t>>(std::move(d->data));
    WaitReadResult r;
    r.data = *owned;
    r.release = [owned]() mutable { owned.reset(); };
    r.from = std::move(d->from);
    co_return r;
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const Socksaddr& from) override;

  Result<void> Close() override {
    size_t dropped = 0;
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      closed_ = true;
      for (const auto& d : queue_) dropped += d.data.size();
      queue_.clear();
      NotifyLocked();
    }
    if (auto o = owner_.lock()) {
      o->StreamWriteClosed(id_);
      o->StreamClosed(id_, dropped);
    }
    return {};
  }
  Addr LocalAddr() const override { return local_; }
  Result<void> SetDeadline(Deadline t) override {
    std::lock_guard l(mu_);
    rd_ = wd_ = t;
    NotifyLocked();
    return {};
  }
  Result<void> SetReadDeadline(Deadline t) override {
    std::lock_guard l(mu_);
    rd_ = t;
    NotifyLocked();
    return {};
  }
  Result<void> SetWriteDeadline(Deadline t) override {
    std::lock_guard l(mu_);
    wd_ = t;
    NotifyLocked();
    return {};
  }

 private:
  using ParkerPtr = std::shared_ptr<common::sync::Parker>;
  struct Datagram {
    std::vector<uint8_t> data;
    Socksaddr from;
  };

  void NotifyLocked() {
    for (const ParkerPtr& p : parked_) p->Notify();
  }
  void Unpark(const ParkerPtr& p) {
    std::lock_guard l(mu_);
    std::erase(parked_, p);
  }
  Clock::time_point Now() const { return clock_ ? clock_() : Clock::now(); }
  bool IdleLocked() const { return idle_ > Clock::duration::zero() && Now() - last_ >= idle_; }

  // Why an operation stops before it starts, if it does.
  std::optional<common::Error> StopLocked(Deadline d) const {
    if (closed_) return common::errors::ErrClosed;
    if (error_) return *error_;
    if (Passed(d)) return common::errors::ErrTimeout;
    return std::nullopt;
  }

  Task<Result<Datagram>> Next() {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    auto parker = std::make_shared<common::sync::Parker>(ex);
    Datagram d;
    for (;;) {
      Deadline until{};
      {
        std::lock_guard l(mu_);
        std::erase(parked_, parker);
        if (closed_) co_return common::Fail(common::errors::ErrClosed);
        if (!queue_.empty()) {
          d = std::move(queue_.front());
          queue_.pop_front();
          break;
        }
        if (peer_fin_) co_return common::Fail(common::errors::ErrEOF);
        if (!error_ && IdleLocked()) error_ = common::errors::ErrTimeout;
        if (auto stop = StopLocked(rd_)) co_return common::Fail(*stop);
        parked_.push_back(parker);
        until = rd_;
        if (idle_ > Clock::duration::zero()) {
          // The idle end on the steady clock, where the parker waits.
          const Deadline idle_end = Clock::now() + (last_ + idle_ - Now());
          if (until == Deadline{} || idle_end < until) until = idle_end;
        }
      }
      bool ok = co_await parker->Wait(until);
      if (!ok) {
        Unpark(parker);
        co_return common::Fail(common::errors::ErrCanceled);
      }
    }
    if (auto o = owner_.lock()) o->StreamConsumed(id_, d.data.size());
    co_return d;
  }

  const uint32_t id_;
  std::weak_ptr<StreamOwner> owner_;
  const Addr local_;
  const Socksaddr target_;
  const size_t max_queued_;
  const Clock::duration idle_;
  const common::SteadyClock clock_;

  mutable std::mutex mu_;
  Clock::time_point last_;  // the last datagram either way
  std::deque<Datagram> queue_;
  bool addressed_ = false;  // the client's frames name addresses, so replies name their source
  bool peer_fin_ = false;
  bool closed_ = false;
  std::optional<common::Error> error_;
  Deadline rd_{}, wd_{};
  std::vector<ParkerPtr> parked_;
};

Task<Result<size_t>> PacketSub::WriteTo(std::span<const uint8_t> buf, const Socksaddr& from) {
  auto self = shared_from_this();
  auto owner = owner_.lock();
  if (!owner) co_return common::Fail(common::errors::ErrClosedPipe);
  bool addressed = false;
  {
    std::lock_guard l(mu_);
    addressed = addressed_;
    // A reply after the idle time fails like one after the end; one before it keeps the flow alive.
    if (!error_ && IdleLocked()) {
      error_ = common::errors::ErrTimeout;
      NotifyLocked();
    } else {
      last_ = Now();
    }
  }
  const Socksaddr& source = from.IsValid() ? from : target_;
  auto pending = std::make_shared<StreamOwner::Pending>();
  if (auto e = AppendDatagram(pending->bytes, static_cast<uint16_t>(id_), addressed ? &source : nullptr, buf);
      !e) {
    co_return common::Fail(e.error());
  }
  auto ex = co_await asio::this_coro::executor;
  auto parker = std::make_shared<common::sync::Parker>(ex);
  pending->waker = parker;
  {
    std::lock_guard l(mu_);
    if (auto stop = StopLocked(wd_)) co_return common::Fail(*stop);
  }
  owner->Enqueue(pending);
  // Wait until the frame has left, so a fast sender is held to the pace of the connection.
  auto stop = [this] { return StopLocked(wd_); };
  auto sent = smux::AwaitSent(*owner, pending, parker, smux::WriteWait{mu_, parked_, wd_, stop});
  if (auto r = co_await std::move(sent); !r) co_return common::Fail(r.error());
  co_return buf.size();
}

// One open sub-connection: a stream for TCP or a packet connection for UDP.
struct Sub {
  uint32_t sid = 0;
  StreamPtr stream;
  std::shared_ptr<PacketSub> packets;

  void Finish() const {
    if (stream) stream->PeerFinished();
    if (packets) packets->PeerFinished();
  }
  void End(const common::Error& reason) const {
    if (stream) stream->SessionEnded(reason);
    if (packets) packets->Fail(reason);
  }
};

// The handlers are shared by every sub-connection's task: a handler's task may refer to state of the
// function that made it (a lambda's captures), so each task holds the handlers until it ends, however
// long after the session.
using HandlerPtr = std::shared_ptr<const Handler>;

Task<void> RunStream(HandlerPtr handler, ConnPtr stream, Destination dest) {
  auto task = handler->stream(std::move(stream), std::move(dest));
  co_await std::move(task);
}

Task<void> RunPackets(HandlerPtr handler, common::net::PacketConnPtr packets, Destination dest) {
  auto task = handler->packet(std::move(packets), std::move(dest));
  co_await std::move(task);
}

struct Session final : StreamOwner, std::enable_shared_from_this<Session> {
  Session(ConnPtr c, ServerOptions o, asio::any_io_executor e)
      : conn(std::move(c)),
        options(o),
        ex(std::move(e)),
        writer(std::make_shared<FrameWriter>(conn, ex)),
        recv_parker(std::make_shared<common::sync::Parker>(ex)),
        bucket(static_cast<int64_t>(o.MaxReceiveBuffer)) {}

  std::vector<uint8_t> DataFrame(uint32_t id, std::span<const uint8_t> data) override {
    std::vector<uint8_t> out;
    out.reserve(8 + data.size());
    AppendKeep(out, static_cast<uint16_t>(id), data);
    return out;
  }
  size_t MaxPayload() const override { return kWritePayload; }
  void Enqueue(std::shared_ptr<Pending> p) override { writer->Enqueue(std::move(p)); }
  std::mutex& QueueMutex() override { return writer->Mutex(); }
  void StreamWriteClosed(uint32_t id) override {
    // A sub-connection replaced by a New on its ID must not end its successor.
    {
      std::lock_guard l(mu);
      auto it = subs.find(static_cast<uint16_t>(id));
      if (it == subs.end() || it->second.sid != id) return;
    }
    SendEnd(static_cast<uint16_t>(id));
  }
  void StreamClosed(uint32_t id, size_t dropped) override {
    std::lock_guard l(mu);
    auto it = subs.find(static_cast<uint16_t>(id));
    if (it != subs.end() && it->second.sid == id) subs.erase(it);
    bucket += static_cast<int64_t>(dropped);
    recv_parker->Notify();
  }
  void StreamConsumed(uint32_t, size_t n) override {
    std::lock_guard l(mu);
    bucket += static_cast<int64_t>(n);
    recv_parker->Notify();
  }

  void SendEnd(uint16_t id) {
    std::vector<uint8_t> f;
    AppendEnd(f, id);
    writer->Send(std::move(f));
  }

  std::optional<Sub> Find(uint16_t id) {
    std::lock_guard l(mu);
    auto it = subs.find(id);
    if (it == subs.end()) return std::nullopt;
    return it->second;
  }

  // Ends one sub-connection for `reason` and tells the client.
  void EndSub(uint16_t id, const common::Error& reason) {
    std::optional<Sub> s;
    {
      std::lock_guard l(mu);
      auto it = subs.find(id);
      if (it != subs.end()) {
        s = std::move(it->second);
        subs.erase(it);
      }
    }
    if (s) s->End(reason);
    SendEnd(id);
  }

  void Die(const common::Error& reason) {
    if (!writer->Fail(reason)) return;
    std::map<uint16_t, Sub> all;
    {
      std::lock_guard l(mu);
      all.swap(subs);
    }
    recv_parker->Notify();
    (void)conn->Close();
    for (auto& [id, s] : all) s.End(reason);
  }

  Task<Result<void>> WaitRoom() {
    for (;;) {
      {
        std::lock_guard l(mu);
        if (bucket > 0) co_return Result<void>{};
      }
      if (auto f = writer->Failure()) co_return common::Fail(*f);
      co_await recv_parker->Wait();
    }
  }

  // Opens sub-connection `id`; `dest` is empty for a New the session cannot serve, which is answered
  // with End. A New for an ID in use ends the old sub-connection either way. True when opened.
  bool Open(uint16_t id, std::optional<Destination> dest, const HandlerPtr& handler) {
    // Sub-connection ids carry a generation above the frame's 16 bits, so a closing old one cannot
    // remove or end the one that replaced it.
    const uint32_t sid = uint32_t{id} | (++generation << 16);
    Sub s{sid, nullptr, nullptr};
    if (dest && dest->network == kNetworkTCP && handler->stream) {
      s.stream = std::make_shared<Stream>(sid, weak_from_this(), conn->LocalAddr(), conn->RemoteAddr());
    } else if (dest && dest->network == kNetworkUDP && handler->packet) {
      s.packets =
          std::make_shared<PacketSub>(sid, weak_from_this(), conn->LocalAddr(), dest->target,
                                      options.MaxQueuedDatagrams, options.udp_idle_timeout, options.clock);
    }
    std::optional<Sub> old;
    bool refuse = !s.stream && !s.packets;
    {
      std::lock_guard l(mu);
      auto it = subs.find(id);
      if (it != subs.end()) {
        old = std::move(it->second);
        subs.erase(it);
      }
      if (subs.size() >= options.MaxStreams) refuse = true;
      if (!refuse) subs[id] = s;
    }
    if (old) old->Finish();
    if (refuse) {
      SendEnd(id);
      return false;
    }
    if (s.stream) {
      asio::co_spawn(ex, RunStream(handler, s.stream, std::move(*dest)), asio::detached);
    } else {
      asio::co_spawn(ex, RunPackets(handler, s.packets, std::move(*dest)), asio::detached);
    }
    return true;
  }

  // Hands the data of a frame to sub-connection `id`; `meta` is the metadata past ID, status and
  // option, where a UDP sub-connection's frame may name the datagram's destination.
  void Deliver(uint16_t id, std::span<const uint8_t> meta, std::span<const uint8_t> data) {
    std::optional<Sub> s = Find(id);
    if (!s) {
      if (!data.empty()) SendEnd(id);  // the client still sends on a sub-connection that is gone here
      return;
    }
    if (s->stream) {
      if (data.empty()) return;
      {
        std::lock_guard l(mu);
        bucket -= static_cast<int64_t>(data.size());
      }
      s->stream->Push(data);
      return;
    }
    std::optional<Socksaddr> to;
    if (!meta.empty()) {
      uint8_t network = 0;
      to = ParseTarget(meta, network);
      if (!to || network != kNetworkUDP) {
        // The frame's length is sound, so only this sub-connection is lost.
        EndSub(id, ErrBadFrame);
        return;
      }
    }
    if (data.empty()) return;
    if (s->packets->Push(data, to)) {
      std::lock_guard l(mu);
      bucket -= static_cast<int64_t>(data.size());
    }
  }

  Task<Result<void>> Recv(const HandlerPtr& handler) {
    std::vector<uint8_t> data;
    for (;;) {
      auto room = co_await WaitRoom();
      if (!room) co_return room;
      std::array<uint8_t, 6> raw;
      auto rh = co_await socks5::ReadFull(*conn, raw);
      if (!rh) co_return rh;
      auto head = ParseHead(raw);
      if (!head) co_return common::Fail(head.error());
      std::vector<uint8_t> meta(head->meta_len - 4u);
      auto rm = co_await socks5::ReadFull(*conn, meta);
      if (!rm) co_return rm;
      data.clear();
      if (head->HasData()) {
        std::array<uint8_t, 2> len_raw;
        auto rl = co_await socks5::ReadFull(*conn, len_raw);
        if (!rl) co_return rl;
        data.resize(size_t{len_raw[0]} << 8 | len_raw[1]);
        auto rd = co_await socks5::ReadFull(*conn, data);
        if (!rd) co_return rd;
      }
      switch (head->status) {
        case kStatusNew: {
          std::optional<Destination> dest;
          uint8_t network = 0;
          if (auto target = ParseTarget(meta, network)) dest = Destination{network, std::move(*target)};
          if (Open(head->id, std::move(dest), handler)) Deliver(head->id, {}, data);
          break;
        }
        case kStatusKeep:
          Deliver(head->id, meta, data);
          break;
        case kStatusEnd: {
          Deliver(head->id, {}, data);
          if (auto s = Find(head->id)) s->Finish();
          break;
        }
        default:  // KeepAlive and unknown statuses carry nothing to deliver
          break;
      }
    }
  }

  ConnPtr conn;
  const ServerOptions options;
  asio::any_io_executor ex;
  std::shared_ptr<FrameWriter> writer;
  std::shared_ptr<common::sync::Parker> recv_parker;
  std::mutex mu;  // subs, bucket
  std::map<uint16_t, Sub> subs;
  int64_t bucket;
  uint32_t generation = 0;  // reader only
};

}  // namespace

Task<Result<void>> Serve(ConnPtr conn, Handler handler, asio::any_io_executor ex, ServerOptions options) {
  const auto handlers = std::make_shared<const Handler>(std::move(handler));
  auto s = std::make_shared<Session>(std::move(conn), options, ex);
  std::weak_ptr<Session> weak = s;
  asio::co_spawn(ex,
                 FrameWriter::Run(s->writer,
                                  [weak](common::Error e) {
                                    if (auto p = weak.lock()) p->Die(e);
                                  }),
                 asio::detached);
  auto r = co_await s->Recv(handlers);
  if (!r && !r.error().Is(common::errors::ErrEOF)) {
    s->Die(r.error());
    co_return r;
  }
  s->Die(common::errors::ErrEOF);
  co_return Result<void>{};
}

}  // namespace transport::muxcool
