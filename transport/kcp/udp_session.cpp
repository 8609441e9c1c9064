/*
 * Carries KCP sessions over a packet connection with Asio coroutines. Write hands bytes to the
 * session's KCP state, whose output passes through optional FEC and encryption into a queue that
 * one DatagramWriter task sends. Incoming datagrams take the reverse path, from a receive loop
 * through InputPayload to Input, and then wake parked readers and writers. Impl::mu guards the KCP
 * state and is not held across a co_await. A dialled session owns its connection and reads it
 * itself; a Listener reads for all its sessions and routes by source address and conversation.
 */
#include "transport/kcp/udp_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "common/sync/parker.h"
#include "log/log.h"
#include "transport/kcp/crypt.h"
#include "transport/kcp/fec.h"
#include "transport/kcp/session.h"

namespace transport::kcp {

namespace asio = boost::asio;
using common::Result;
using common::net::Deadline;
using common::net::PacketConnPtr;
using common::net::Socksaddr;
using common::net::Task;
using ParkerPtr = std::shared_ptr<common::sync::Parker>;
using Clock = std::chrono::steady_clock;

const common::Error ErrDeadLink = common::Error::Sentinel("kcp: dead link");

namespace {

bool Passed(Deadline d) { return d != Deadline{} && Clock::now() >= d; }

// The 32-bit value wraps after about 49.7 days, which Session allows for by comparing times
// through their signed difference.
uint32_t NowMs() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// A dual-stack socket may report an IPv4 peer in its IPv4-mapped IPv6 form, so both sides are
// unmapped before comparing; the port must match too.
bool SameSource(const Socksaddr& a, const Socksaddr& b) {
  if (a.IsIP() && b.IsIP()) return a.port == b.port && a.addr.Unmap() == b.addr.Unmap();
  return a == b;
}

bool FecOn(const Options& o) { return o.data_shard > 0 && o.parity_shard > 0; }

uint32_t Le32(std::span<const uint8_t> p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// The datagrams of the sessions on one packet connection, written in order by one task. The queue is
// bounded: a datagram that finds it full is dropped, as a congested link would, and KCP resends.
class DatagramWriter {
 public:
  // Returns whether writing goes on after a failed write.
  using OnError = std::function<bool(const common::Error&)>;

  DatagramWriter(PacketConnPtr pc, const asio::any_io_executor& ex, size_t cap, int rate)
      : pc_(std::move(pc)), cap_(cap), rate_(rate), parker_(std::make_shared<common::sync::Parker>(ex)) {}

  // False means full and is counted by the caller as a dropped datagram. After Stop it returns
  // true, so what is discarded during shutdown is not counted.
  bool Push(std::vector<uint8_t> d, const Socksaddr& to) {
    {
      std::lock_guard l(mu_);
      if (stopped_) return true;
      if (queue_.size() >= cap_) return false;
      queue_.emplace_back(std::move(d), to);
    }
    parker_->Notify();
    return true;
  }

  void Stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      queue_.clear();
    }
    parker_->Notify();
  }

  // Takes the whole queue at once and writes it without the lock, so Push can fill a fresh queue
  // of cap_ datagrams meanwhile. self keeps the writer alive for as long as the task runs.
  static Task<void> Run(std::shared_ptr<DatagramWriter> self, OnError on_error) {
    std::deque<std::pair<std::vector<uint8_t>, Socksaddr>> batch;
    Clock::time_point next_send{};
    for (;;) {
      {
        std::lock_guard l(self->mu_);
        if (self->stopped_) co_return;
        batch.swap(self->queue_);
      }
      if (batch.empty()) {
        co_await self->parker_->Wait();
        continue;
      }
      for (auto& [bytes, to] : batch) {
        if (self->rate_ > 0) {
          // Pacing: each datagram costs its share of a second at the configured rate.
          const auto now = Clock::now();
          // Waits only when more than 1 ms ahead, so short bursts need no timer. Push notifies the
          // same parker and can end the wait early, hence the loop, and Stop has to be noticed
          // after each wake.
          while (next_send > Clock::now() + std::chrono::milliseconds(1)) {
            co_await self->parker_->Wait(next_send);
            std::lock_guard l(self->mu_);
            if (self->stopped_) co_return;
          }
          // At a rate of 1000000 bytes a second, 1250 bytes add 1250 microseconds. Starting from
          // now when next_send lies in the past keeps an idle period from building up credit for a
          // burst.
          next_send = std::max(next_send, now) +
                      std::chrono::microseconds(static_cast<int64_t>(bytes.size()) * 1000000 / self->rate_);
        }
        auto r = co_await self->pc_->WriteTo(bytes, to);
        if (!r && !on_error(r.error())) {
          self->Stop();
          co_return;
        }
      }
      batch.clear();
    }
  }

 private:
  PacketConnPtr pc_;
  const size_t cap_;
  const int rate_;
  ParkerPtr parker_;
  std::mutex mu_;
  std::deque<std::pair<std::vector<uint8_t>, Socksaddr>> queue_;
  bool stopped_ = false;
};

// Two send windows, enlarged for parity, plus an eighth of the receive window and a fixed 64. With
// windows of 32 and 128 and 10+3 shards that is 83 + 16 + 64 = 163; without FEC it is 144.
size_t QueueCap(const Options& o) {
  const size_t shards = FecOn(o) ? static_cast<size_t>(o.data_shard + o.parity_shard) : 1;
  const size_t data = FecOn(o) ? static_cast<size_t>(o.data_shard) : 1;
  return 2 * size_t{o.snd_wnd} * shards / data + o.rcv_wnd / 8 + 64;
}

}  // namespace

// Must live in a shared_ptr: the KCP output function captures this, and Start hands
// shared_from_this to the tasks. Methods ending in Locked expect mu to be held.
struct UDPSession::Impl : std::enable_shared_from_this<UDPSession::Impl> {
  Impl(const Options& o, uint32_t c, PacketConnPtr p, Socksaddr r, asio::any_io_executor e,
       std::shared_ptr<DatagramWriter> w, bool owner)
      : options(o),
        conv(c),
        pc(std::move(p)),
        remote(std::move(r)),
        ex(std::move(e)),
        writer(std::move(w)),
        own(owner),
        kcp(c, [this](std::span<const uint8_t> b) { Output(b); }),
        update_parker(std::make_shared<common::sync::Parker>(ex)) {}

  // Must succeed before Start or any input. options.mtu counts the whole datagram, so the crypt
  // and FEC headers are taken off before KCP learns its MTU.
  Result<void> Init() {
    auto c = NewBlockCrypt(options.crypt, options.key);
    if (!c) return common::Fail(c.error());
    crypt = std::move(*c);
    crypt_hdr = crypt ? kCryptHeaderSize : 0;
    size_t hdr = crypt_hdr;
    if (FecOn(options)) {
      auto e = FecEncoder::New(options.data_shard, options.parity_shard);
      if (!e) return common::Fail(e.error());
      auto d = FecDecoder::New(options.data_shard, options.parity_shard);
      if (!d) return common::Fail(d.error());
      enc.emplace(std::move(*e));
      dec.emplace(std::move(*d));
      hdr += kFecDataHeaderSize;
    }
    if (options.mtu <= hdr) return common::Fail(ErrBadMtu);
    auto m = kcp.SetMtu(options.mtu - static_cast<uint32_t>(hdr));
    if (!m) return m;
    kcp.SetStreamMode(options.stream_mode);
    kcp.SetNoDelay(options.nodelay, options.interval, options.resend, options.no_congestion);
    kcp.SetWindow(options.snd_wnd, options.rcv_wnd);
    if (options.dead_link > 0) kcp.SetDeadLink(options.dead_link);
    return {};
  }

  void Start() {
    asio::co_spawn(ex, UpdateLoop(shared_from_this()), asio::detached);
    // An accepted session shares the listener's connection, and a second reader would take
    // datagrams meant for other sessions.
    if (own) asio::co_spawn(ex, RecvLoop(shared_from_this()), asio::detached);
  }

  // KCP output, under mu.
  void Output(std::span<const uint8_t> bytes) {
    if (enc) {
      for (auto& d : enc->Encode(bytes, crypt_hdr)) Send(std::move(d));
      return;
    }
    std::vector<uint8_t> d(crypt_hdr);
    d.insert(d.end(), bytes.begin(), bytes.end());
    Send(std::move(d));
  }
  void Send(std::vector<uint8_t> d) {
    if (crypt) SealPacket(*crypt, d);
    // A full queue counts as loss on the link: KCP still holds its data segments and sends them
    // again after a time-out.
    if (!writer->Push(std::move(d), remote)) ++stats.dropped_output;
  }

  // Wakes all parked readers and writers; each removes its own parker and checks again whether it
  // can go on.
  void NotifyLocked() {
    for (const ParkerPtr& p : parked) p->Notify();
  }
  void Unpark(const ParkerPtr& p) {
    std::lock_guard l(mu);
    std::erase(parked, p);
  }

  void FeedLocked(std::span<const uint8_t> segments) {
    if (!kcp.Input(segments)) ++stats.dropped_input;
  }

  // One datagram whose crypt header is checked and removed.
  void InputPayload(std::span<const uint8_t> payload) {
    std::lock_guard l(mu);
    if (closed || failure) return;
    // Sets the clock before Input, which measures round trips against it; otherwise they would
    // come out short by the time since the last Update.
    kcp.Update(NowMs());
    if (dec) {
      fec_out.clear();
      if (!dec->Decode(payload, fec_out)) {
        ++stats.dropped_input;
        return;
      }
      for (const auto& k : fec_out) FeedLocked(k);
    } else {
      FeedLocked(payload);
    }
    if (options.ack_nodelay) kcp.Flush();
    if (kcp.PeekSize() > 0 || kcp.WaitSnd() < kcp.snd_wnd()) NotifyLocked();
  }

  // One datagram as it came off the socket.
  void InputRaw(std::span<uint8_t> datagram) {
    if (crypt_hdr > 0) {
      // crypt is also used by Send under mu, so it needs the lock here. The lock ends with this
      // block because InputPayload takes it again and std::mutex is not recursive.
      std::lock_guard l(mu);
      if (!OpenPacket(*crypt, datagram)) {
        ++stats.dropped_input;
        return;
      }
    }
    InputPayload(datagram.subspan(crypt_hdr));
  }

  void Fail(common::Error e) {
    {
      std::lock_guard l(mu);
      if (closed || failure) return;
      failure = std::move(e);
      NotifyLocked();
    }
    update_parker->Notify();
  }

  void Forget();  // leaves the listener

  // Only the first call acts. Datagrams still queued on a dialled session's writer are discarded.
  // Forget takes the listener's lock, so it is called after mu is released and the two are not
  // held together.
  Result<void> Close() {
    {
      std::lock_guard l(mu);
      if (closed) return {};
      closed = true;
      NotifyLocked();
    }
    update_parker->Notify();
    if (own) {
      writer->Stop();
      (void)pc->Close();
    } else {
      Forget();
    }
    return {};
  }

  static Task<void> UpdateLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      Clock::time_point until;
      {
        std::lock_guard l(self->mu);
        if (self->closed || self->failure) co_return;
        const uint32_t now = NowMs();
        self->kcp.Update(now);
        if (self->kcp.dead()) {
          self->failure = ErrDeadLink;
          self->NotifyLocked();
          co_return;
        }
        // Waits the time Check gives: a result of now + 7 sleeps 7 ms. Fail and Close notify
        // update_parker to cut the wait short, so the task sees the flag and ends.
        until = Clock::now() + std::chrono::milliseconds(self->kcp.Check(now) - now);
      }
      co_await self->update_parker->Wait(until);
    }
  }

  static Task<void> RecvLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto r = co_await self->pc->WaitReadFrom();
      if (!r) {
        self->Fail(r.error());
        co_return;
      }
      if (r->data.empty()) continue;
      if (SameSource(r->from, self->remote)) self->InputRaw(r->data);
      // The buffer is decrypted and parsed in place, so it is given back only when InputRaw is
      // done with it.
      r->release();
    }
  }

  static Task<Result<size_t>> Read(std::shared_ptr<Impl> self, std::span<uint8_t> buf) {
    if (buf.empty()) co_return size_t{0};
    auto ex = co_await asio::this_coro::executor;
    auto parker = std::make_shared<common::sync::Parker>(ex);
    for (;;) {
      Deadline until{};
      {
        std::lock_guard l(self->mu);
        std::erase(self->parked, parker);
        if (self->closed) co_return common::Fail(common::errors::ErrClosed);
        // Ready data comes before failure and deadline, so bytes received before a link error can
        // still be read.
        if (self->kcp.PeekSize() > 0) {
          auto n = self->kcp.Recv(buf);
          if (!n) co_return common::Fail(n.error());
          co_return *n;
        }
        if (self->failure) co_return common::Fail(*self->failure);
        if (Passed(self->rd)) co_return common::Fail(common::errors::ErrTimeout);
        // Added under the same lock as the checks, so a change made afterwards finds this parker
        // in the list. The erase at the top of the loop keeps it from being listed twice.
        self->parked.push_back(parker);
        until = self->rd;
      }
      const bool woke = co_await parker->Wait(until);
      if (!woke) {
        self->Unpark(parker);
        co_return common::Fail(common::errors::ErrCanceled);
      }
    }
  }

  static Task<Result<size_t>> Write(std::shared_ptr<Impl> self, std::span<const uint8_t> buf) {
    auto ex = co_await asio::this_coro::executor;
    auto parker = std::make_shared<common::sync::Parker>(ex);
    size_t done = 0;
    while (done < buf.size()) {
      Deadline until{};
      {
        std::lock_guard l(self->mu);
        std::erase(self->parked, parker);
        if (self->closed) co_return common::Fail(common::errors::ErrClosed);
        if (self->failure) co_return common::Fail(*self->failure);
        if (Passed(self->wd)) co_return common::Fail(common::errors::ErrTimeout);
        const size_t waiting = self->kcp.WaitSnd();
        const size_t wnd = self->kcp.snd_wnd();
        // With a window of 32, 30 segments waiting and an mss of 1376, up to 2752 bytes are queued
        // in this turn.
        if (waiting < wnd) {
          // Only what the send window holds is queued, so a blocked peer blocks the writer.
          const size_t n = std::min(buf.size() - done, (wnd - waiting) * self->kcp.mss());
          auto s = self->kcp.Send(buf.subspan(done, n));
          if (!s) co_return common::Fail(s.error());
          done += n;
          // Flush sends at once instead of at the next interval; Update first gives the segments a
          // current timestamp.
          self->kcp.Update(NowMs());
          self->kcp.Flush();
          continue;
        }
        self->parked.push_back(parker);
        until = self->wd;
      }
      const bool woke = co_await parker->Wait(until);
      if (!woke) {
        self->Unpark(parker);
        co_return common::Fail(common::errors::ErrCanceled);
      }
    }
    co_return buf.size();
  }

  // nullopt leaves that deadline as it is. Waiting tasks are woken because they sleep on the old
  // deadline and must take up the new one.
  Result<void> SetDeadlines(std::optional<Deadline> r, std::optional<Deadline> w) {
    std::lock_guard l(mu);
    if (r) rd = *r;
    if (w) wd = *w;
    NotifyLocked();
    return {};
  }

  const Options options;
  const uint32_t conv;
  PacketConnPtr pc;
  const Socksaddr remote;
  asio::any_io_executor ex;
  std::shared_ptr<DatagramWriter> writer;
  const bool own;
  // Weak, because the listener's map holds the sessions and a strong pointer back would form a
  // cycle.
  std::weak_ptr<Listener::Impl> listener;
  std::string key;

  mutable std::mutex mu;
  Session kcp;
  std::unique_ptr<BlockCrypt> crypt;
  size_t crypt_hdr = 0;
  std::optional<FecEncoder> enc;
  std::optional<FecDecoder> dec;
  std::vector<std::vector<uint8_t>> fec_out;
  bool closed = false;
  std::optional<common::Error> failure;
  Deadline rd{}, wd{};
  std::vector<ParkerPtr> parked;
  ParkerPtr update_parker;
  SessionStats stats;
};

// The tasks hold their own references to Impl, so dropping the handle would not end them; Close
// does.
UDPSession::~UDPSession() { (void)impl_->Close(); }

Result<std::shared_ptr<UDPSession>> UDPSession::Dial(PacketConnPtr pc, Socksaddr remote, uint32_t conv,
                                                     const Options& options,
                                                     const asio::any_io_executor& ex) {
  auto writer = std::make_shared<DatagramWriter>(pc, ex, QueueCap(options), options.rate_limit);
  auto impl = std::make_shared<Impl>(options, conv, pc, std::move(remote), ex, writer, true);
  // On failure no task has been started yet, and Dial closes pc itself: it takes over the
  // connection even when it returns an error.
  if (auto ok = impl->Init(); !ok) {
    (void)pc->Close();
    return common::Fail(ok.error());
  }
  std::weak_ptr<Impl> weak = impl;
  asio::co_spawn(ex,
                 DatagramWriter::Run(writer,
                                     [weak](const common::Error& e) {
                                       if (auto s = weak.lock()) s->Fail(e);
                                       return false;
                                     }),
                 asio::detached);
  impl->Start();
  return std::make_shared<UDPSession>(std::move(impl));
}

Task<Result<size_t>> UDPSession::Read(std::span<uint8_t> buf) { return Impl::Read(impl_, buf); }
Task<Result<size_t>> UDPSession::Write(std::span<const uint8_t> buf) { return Impl::Write(impl_, buf); }
Result<void> UDPSession::Close() { return impl_->Close(); }
common::net::Addr UDPSession::LocalAddr() const { return impl_->pc->LocalAddr(); }
common::net::Addr UDPSession::RemoteAddr() const { return common::net::Addr("udp", impl_->remote); }
Result<void> UDPSession::SetDeadline(Deadline t) { return impl_->SetDeadlines(t, t); }
Result<void> UDPSession::SetReadDeadline(Deadline t) { return impl_->SetDeadlines(t, std::nullopt); }
Result<void> UDPSession::SetWriteDeadline(Deadline t) { return impl_->SetDeadlines(std::nullopt, t); }
uint32_t UDPSession::Conv() const { return impl_->conv; }

bool UDPSession::IsClosed() const {
  std::lock_guard l(impl_->mu);
  return impl_->closed || impl_->failure.has_value();
}

SessionStats UDPSession::Stats() const {
  std::lock_guard l(impl_->mu);
  SessionStats s = impl_->stats;
  s.retransmits = impl_->kcp.retransmits() + impl_->kcp.fast_retransmits();
  return s;
}

// mu is released before a session's Close or InputPayload is called, since Close comes back
// through Forget for this same mu.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(PacketConnPtr p, const Options& o, asio::any_io_executor e, size_t max, size_t bl)
      : pc(std::move(p)),
        options(o),
        ex(std::move(e)),
        max_sessions(max),
        backlog_cap(bl),
        // Each session's share of the queue, for as many sessions as usually send at once.
        writer(std::make_shared<DatagramWriter>(pc, ex, QueueCap(o) * 8, o.rate_limit)) {}

  static Task<void> RecvLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto r = co_await self->pc->WaitReadFrom();
      if (!r) {
        std::lock_guard l(self->mu);
        if (!self->closed && !self->failure) self->failure = r.error();
        for (const ParkerPtr& p : self->accept_parked) p->Notify();
        co_return;
      }
      {
        std::lock_guard l(self->mu);
        if (self->closed) {
          if (r->release) r->release();
          co_return;
        }
      }
      if (r->data.empty()) continue;
      self->Process(r->data, r->from);
      r->release();
    }
  }

  void Process(std::span<uint8_t> d, const Socksaddr& from) {
    if (crypt) {
      if (!OpenPacket(*crypt, d)) return;
      d = d.subspan(kCryptHeaderSize);
    }
    // The conversation of a data packet; a parity packet names none.
    std::optional<uint32_t> conv;
    std::span<const uint8_t> kcp_bytes = d;
    if (FecOn(options)) {
      kcp_bytes = {};
      // With FEC the packet type sits in bytes 4 and 5, low byte first, and the KCP bytes start at
      // offset 8.
      if (d.size() >= kFecDataHeaderSize && (d[4] | d[5] << 8) == kTypeData) kcp_bytes = d.subspan(8);
    }
    if (kcp_bytes.size() >= kOverhead) conv = Le32(kcp_bytes);

    const std::string k = from.String();
    std::shared_ptr<UDPSession::Impl> s, replaced;
    {
      std::lock_guard l(mu);
      if (closed) return;
      auto it = sessions.find(k);
      if (it != sessions.end()) {
        // A packet without a conversation, such as parity, goes to the session of its source, or
        // is dropped if there is none. A different conversation from the same source is taken as
        // the peer starting anew, so its old session is replaced.
        if (!conv || *conv == it->second->conv) {
          s = it->second;
        } else {
          replaced = it->second;
          sessions.erase(it);
        }
      }
      if (!s && conv) s = NewSessionLocked(k, from, *conv);
    }
    // Done after mu is released; under it, Close would deadlock in Forget.
    if (replaced) (void)replaced->Close();
    if (s) s->InputPayload(d);
  }

  std::shared_ptr<UDPSession::Impl> NewSessionLocked(const std::string& k, const Socksaddr& from,
                                                     uint32_t conv) {
    // A null result drops the datagram and leaves no session behind, so the peer's resend gets
    // another chance once there is room.
    if (sessions.size() >= max_sessions || backlog.size() >= backlog_cap) return nullptr;
    auto impl = std::make_shared<UDPSession::Impl>(options, conv, pc, from, ex, writer, false);
    if (!impl->Init()) return nullptr;
    // Set before Start and before the session can be closed, since Close needs both to leave the
    // map.
    impl->listener = weak_from_this();
    impl->key = k;
    impl->Start();
    sessions[k] = impl;
    backlog.push_back(std::make_shared<UDPSession>(impl));
    for (const ParkerPtr& p : accept_parked) p->Notify();
    return impl;
  }

  void Forget(const std::string& k, const UDPSession::Impl* s) {
    std::lock_guard l(mu);
    auto it = sessions.find(k);
    // The pointer is compared because a replaced session is closed after its successor may have
    // taken the same key.
    if (it != sessions.end() && it->second.get() == s) sessions.erase(it);
  }

  Result<void> Close() {
    std::map<std::string, std::shared_ptr<UDPSession::Impl>> all;
    std::deque<std::shared_ptr<UDPSession>> waiting;
    {
      std::lock_guard l(mu);
      if (closed) return {};
      closed = true;
      // Emptied by swapping, so that the sessions can be closed without mu. Their Forget calls
      // then find nothing to erase. Sessions already accepted are closed as well.
      all.swap(sessions);
      waiting.swap(backlog);
      for (const ParkerPtr& p : accept_parked) p->Notify();
    }
    // The connection is not ours: a read deadline in the past ends the pending read.
    (void)pc->SetReadDeadline(Clock::now());
    for (auto& [k, s] : all) (void)s->Close();
    waiting.clear();
    writer->Stop();
    return {};
  }

  PacketConnPtr pc;
  const Options options;
  asio::any_io_executor ex;
  const size_t max_sessions, backlog_cap;
  std::unique_ptr<BlockCrypt> crypt;  // the receive task's
  std::shared_ptr<DatagramWriter> writer;

  mutable std::mutex mu;
  // Keyed by source address, so one peer address has one session at a time; includes those still
  // in backlog.
  std::map<std::string, std::shared_ptr<UDPSession::Impl>> sessions;
  std::deque<std::shared_ptr<UDPSession>> backlog;
  std::vector<ParkerPtr> accept_parked;
  bool closed = false;
  std::optional<common::Error> failure;
};

void UDPSession::Impl::Forget() {
  if (auto l = listener.lock()) l->Forget(key, this);
}

Listener::~Listener() { (void)Close(); }

Result<std::unique_ptr<Listener>> Listener::Listen(PacketConnPtr pc, const Options& options,
                                                   const asio::any_io_executor& ex, size_t max_sessions,
                                                   size_t backlog) {
  auto impl = std::make_shared<Impl>(std::move(pc), options, ex, max_sessions, backlog);
  auto c = NewBlockCrypt(options.crypt, options.key);
  if (!c) return common::Fail(c.error());
  impl->crypt = std::move(*c);
  // Builds an encoder just to check the shard counts. Otherwise NewSessionLocked would refuse each
  // session silently.
  if (FecOn(options)) {
    auto check = FecEncoder::New(options.data_shard, options.parity_shard);
    if (!check) return common::Fail(check.error());
  }
  asio::co_spawn(ex,
                 DatagramWriter::Run(impl->writer,
                                     [](const common::Error& e) {
                                       logging::Debugln("kcp: listener write: {}", e.Text());
                                       // A failed write to one peer must not end the writer that
                                       // all sessions share.
                                       return true;
                                     }),
                 asio::detached);
  asio::co_spawn(ex, Impl::RecvLoop(impl), asio::detached);
  return std::make_unique<Listener>(std::move(impl));
}

Task<Result<std::shared_ptr<UDPSession>>> Listener::Accept() {
  // Own reference, so the state stays valid if the Listener goes away while this waits.
  auto impl = impl_;
  auto ex = co_await asio::this_coro::executor;
  auto parker = std::make_shared<common::sync::Parker>(ex);
  for (;;) {
    {
      std::lock_guard l(impl->mu);
      std::erase(impl->accept_parked, parker);
      if (impl->closed) co_return common::Fail(common::errors::ErrClosed);
      if (!impl->backlog.empty()) {
        auto s = std::move(impl->backlog.front());
        impl->backlog.pop_front();
        co_return s;
      }
      if (impl->failure) co_return common::Fail(*impl->failure);
      impl->accept_parked.push_back(parker);
    }
    co_await parker->Wait();
  }
}

Result<void> Listener::Close() { return impl_->Close(); }
common::net::Addr Listener::Addr() const { return impl_->pc->LocalAddr(); }

size_t Listener::NumSessions() const {
  std::lock_guard l(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace transport::kcp
