/*
 * Carries ordered byte streams, the sessions, over one datagram path with its own acks, windows
 * and resends. A write is cut into segments, which are kept until acked and sealed one per
 * datagram. Incoming datagrams reach Handle, from Run on a client or from the owner of a server
 * peer; it updates the session and collects the answers. A Pump per session moves in-order
 * segments into the pipe its reader uses, and one Tick per underlay resends, drops silent sessions
 * and closes when idle. Session state is guarded by the underlay's mu_, which is released before
 * anything is sent.
 */
#include "transport/mieru/udp_underlay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "lib/crypto/digest.h"
#include "transport/mieru/session_id.h"

namespace transport::mieru {

namespace asio = boost::asio;
namespace net = common::net;
namespace errors = common::errors;
using common::Fail;
using common::Result;
using net::Task;
using SteadyTime = std::chrono::steady_clock::time_point;

// What a reader gets when the resends of a session run out before it was closed locally.
const common::Error ErrUdpSessionTimedOut = common::Error::Sentinel("mieru: UDP session timed out");

namespace {

// Ids of ended sessions a server peer remembers, so a late copy of an open is not served again.
constexpr size_t kEndedIds = 4096;
// The retransmission timer's resolution against the first retransmission time.
constexpr int kTicksPerRto = 4;

using Outgoing = std::vector<std::pair<Metadata, std::vector<uint8_t>>>;

// A message kept for resending until it is answered. The metadata stays as first built; Tick
// refreshes timestamp and ack fields in a copy, so a resend keeps its sequence number.
struct Pending {
  Metadata meta;
  std::vector<uint8_t> payload;
  SteadyTime due;
  std::chrono::steady_clock::duration rto;
  // Resends since the peer's last valid ack, not since the first send: OnAck sets it back to 0.
  int retries = 0;
};

// Compares sequence numbers across the 32-bit wrap: 0xFFFFFFFF is before 1, as the difference
// 0xFFFFFFFE is -2 when signed. It holds while the two are less than 2^31 apart.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

// Shared by the session object, the underlay's table and the pump, so it outlives removal from the
// table and the pump can still drain it.
struct UdpSession::State {
  explicit State(uint32_t i) : id(i) {}
  const uint32_t id;
  // Everything below is under the underlay's mu_.
  bool opened = false;
  uint8_t status = 0;
  uint32_t next_seq = 0;
  // The lowest number the peer has not confirmed; next_seq minus this is how many segments are in
  // flight.
  uint32_t peer_unack = 0;
  // Full size until the peer's first ack states its real window.
  uint32_t peer_window = kUdpWindow;
  std::map<uint32_t, Pending> unacked;
  std::optional<Pending> control;  // an open or close awaiting its answer
  uint32_t recv_next = 0;
  // Segments that arrived past a gap; they wait here until recv_next reaches them.
  std::map<uint32_t, std::vector<uint8_t>> early;
  std::deque<std::vector<uint8_t>> ready;
  // 1 while the pump holds a segment the reader has not finished, so that segment still takes up
  // window.
  size_t in_pump = 0;
  // The window last told to the peer; the pump compares against it to decide whether an update is
  // worth sending.
  uint32_t advertised = kUdpWindow;
  bool peer_closed = false;
  bool local_closed = false;
  bool ended = false;                   // out of the table: the reader ends after `ready`
  std::optional<common::Error> reason;  // what the reader then sees; none: end of stream
  // In order: wakes the pump, wakes writers waiting for window, ends WaitOpened.
  common::sync::Event readable, window_open, opened_ev;

  // Segments in early are not subtracted, since they lie inside the window counted from recv_next.
  // Taking in only numbers below recv_next + Free() keeps this from dropping below zero: three in
  // ready and one in the pump leave kUdpWindow - 4.
  uint32_t Free() const { return kUdpWindow - static_cast<uint32_t>(ready.size() + in_pump); }
};

// ---- UdpSession ----

UdpSession::UdpSession(std::shared_ptr<State> st, std::shared_ptr<UdpUnderlay> u)
    : st_(std::move(st)), u_(std::move(u)) {}

// Dropping the last reference starts the same close exchange as an explicit Close.
UdpSession::~UdpSession() { (void)Close(); }

// Reads from the pipe filled by Pump, without touching the window itself. The self reference keeps
// the session alive if the caller lets go of it during the wait.
Task<Result<size_t>> UdpSession::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  co_return co_await pipe_r_->Read(buf);
}

Task<Result<size_t>> UdpSession::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  co_return co_await u_->WriteData(*this, buf);
}

// A second call changes nothing, as LocalClose returns when the session is already closed locally.
Result<void> UdpSession::Close() {
  (void)pipe_r_->Close();
  u_->LocalClose(st_);
  return {};
}

net::Addr UdpSession::LocalAddr() const { return u_->local_; }
net::Addr UdpSession::RemoteAddr() const { return u_->remote_; }
Result<void> UdpSession::SetDeadline(net::Deadline t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}
Result<void> UdpSession::SetReadDeadline(net::Deadline t) { return pipe_r_->SetReadDeadline(t); }
// Read deadlines belong to the pipe, but this one is read by WriteData under mu_, so it is stored
// under the same lock.
Result<void> UdpSession::SetWriteDeadline(net::Deadline t) {
  std::lock_guard l(u_->mu_);
  write_deadline_ = t;
  st_->window_open.Set();  // a waiting writer looks at the new deadline
  return {};
}

// The event is also set by a refusal, a close or a timeout, so the state has to be examined after
// the wait. The status comes first, to report a refusal as such.
Task<Result<void>> UdpSession::WaitOpened(common::Context ctx) {
  auto self = shared_from_this();
  auto w = co_await st_->opened_ev.Wait(std::move(ctx));
  if (!w) co_return w;
  std::lock_guard l(u_->mu_);
  if (st_->status != 0) {
    co_return Fail(common::Errorf("mieru: server refused the session with status {}", st_->status));
  }
  if (!st_->opened) co_return Fail("mieru: session closed before it opened");
  co_return Result<void>{};
}

// ---- UdpUnderlay ----

UdpUnderlay::UdpUnderlay(bool is_client, const Key& key, Clock now, UdpOptions options)
    : is_client_(is_client), key_(key), now_(std::move(now)), options_(options) {
  uint8_t seed[8];
  (void)lib::crypto::RandomBytes(seed);
  std::memcpy(&rng_, seed, 8);
  // The xorshift steps in Send would stay at zero forever from a zero state. This generator feeds
  // padding only; nonces come from RandomBytes.
  rng_ |= 1;
}

UdpUnderlay::~UdpUnderlay() {
  // A server peer has no socket of its own and sends through its owner's function, so there is
  // nothing to close for it.
  if (pc_) (void)pc_->Close();
}

std::shared_ptr<UdpUnderlay> UdpUnderlay::NewClient(net::PacketConnPtr pc, net::Socksaddr server,
                                                    const Key& key, std::string_view username, Clock now,
                                                    UdpOptions options) {
  std::shared_ptr<UdpUnderlay> u(new UdpUnderlay(true, key, std::move(now), options));
  u->username_ = std::string(username);
  u->local_ = pc->LocalAddr();
  u->remote_ = net::Addr("udp", server);
  u->pc_ = std::move(pc);
  u->server_ = std::move(server);
  // Captures the socket and the address but not the underlay, which owns this function; a shared
  // reference back to it would keep it alive forever.
  u->send_ = [pc = u->pc_, to = u->server_](std::vector<uint8_t> d) -> Task<Result<void>> {
    auto w = co_await pc->WriteTo(d, to);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  };
  return u;
}

// The owner feeds datagrams to Handle and must call Start first, since new sessions are spawned on
// the executor set there.
std::shared_ptr<UdpUnderlay> UdpUnderlay::NewServerPeer(SendFunc send, const Key& key, std::string user,
                                                        net::Addr local, net::Addr remote, Clock now,
                                                        UdpOptions options, OnSession on_session) {
  std::shared_ptr<UdpUnderlay> u(new UdpUnderlay(false, key, std::move(now), options));
  u->send_ = std::move(send);
  u->user_ = std::move(user);
  u->local_ = std::move(local);
  u->remote_ = std::move(remote);
  u->on_session_ = std::move(on_session);
  return u;
}

size_t UdpUnderlay::ActiveSessions() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

Metadata UdpUnderlay::NewMeta(ProtocolType t, uint32_t sid) const {
  Metadata m;
  m.type = t;
  m.timestamp = MinutesOf(now_());
  m.session_id = sid;
  return m;
}

// Call with mu_ held, and only for metadata that is going to be sent: it records the window as
// announced.
void UdpUnderlay::FillAck(UdpSession::State& st, Metadata& m) const {
  m.unack_seq = st.recv_next;
  m.window = static_cast<uint16_t>(st.Free());
  st.advertised = st.Free();
}

void UdpUnderlay::Start(asio::any_io_executor ex) {
  ex_ = std::move(ex);
  {
    std::lock_guard l(mu_);
    // Idle time counts from here until a session has come and gone.
    idle_since_ = std::chrono::steady_clock::now();
  }
  // The timer gets a weak reference, so it does not keep the underlay alive, and its own share of
  // the wake event.
  asio::co_spawn(ex_, Tick(weak_from_this(), wake_), asio::detached);
}

// Takes mu_ itself, so callers must have released it. Every call draws a new nonce, so a resend is
// sealed afresh and not repeated byte for byte.
Task<Result<void>> UdpUnderlay::Send(Metadata meta, std::span<const uint8_t> payload) {
  Nonce nonce{};
  (void)lib::crypto::RandomBytes(nonce);
  if (is_client_) ApplyUserHint(nonce, username_);
  // The first half supplies the prefix and the second half the suffix.
  uint8_t pads[2 * kUdpMaxPadding];
  size_t prefix = 0, suffix = 0;
  {
    std::lock_guard l(mu_);
    // The generator is shared by concurrent sends, hence the lock.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    prefix = IsSessionType(meta.type) ? 0 : rng_ % (kUdpMaxPadding + 1);
    // Takes the length from other bits than the prefix, so the two do not simply match.
    suffix = (rng_ >> 8) % (kUdpMaxPadding + 1);
    uint64_t x = rng_;
    for (auto& b : pads) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top byte is used because the low bits of such a multiply-and-add sequence repeat after
      // short periods.
      b = static_cast<uint8_t>(x >> 56);
    }
  }
  const std::span<const uint8_t> pad(pads);
  auto d = SealDatagram(key_, nonce, meta, payload, pad.first(prefix), pad.subspan(kUdpMaxPadding, suffix));
  co_return co_await send_(std::move(d));
}

// Owns the messages, so it can be spawned detached. Failures are dropped: unanswered opens, closes
// and data are resent by Tick, and a resent segment brings out a new ack.
Task<void> UdpUnderlay::SendAll(Outgoing out) {
  for (auto& [m, p] : out) (void)co_await Send(m, p);
}

UdpUnderlay::StatePtr UdpUnderlay::NewState(uint32_t id) { return std::make_shared<UdpSession::State>(id); }

Task<Result<SessionConnPtr>> UdpUnderlay::OpenSession(std::vector<uint8_t> request) {
  if (request.size() > kMaxSessionPayload) co_return Fail("mieru: session request is too long");
  if (!ex_) Start(co_await asio::this_coro::executor);
  auto self = shared_from_this();
  StatePtr st;
  Metadata m;
  {
    // The session enters the table before its open is sent, so that a quick response finds it and
    // Tick can resend the open.
    std::lock_guard l(mu_);
    // Tested under mu_: Close sets the flag before it takes the lock, so either the open fails
    // here or the sweep in Close finds the new session.
    if (closed_.load()) co_return Fail(errors::ErrClosedPipe);
    if (single_use_ && used_) co_return Fail(errors::ErrClosedPipe);
    const uint32_t id = NewSessionId(sessions_);
    st = NewState(id);
    m = NewMeta(ProtocolType::OpenSessionRequest, id);
    const auto now = std::chrono::steady_clock::now();
    st->control = Pending{m, request, now + options_.rto, options_.rto, 0};
    sessions_[id] = st;
    used_ = true;
  }
  auto s = std::make_shared<UdpSession>(st, self);
  auto [r, w] = anytls::pipe::Pipe();
  s->pipe_r_ = std::move(r);
  asio::co_spawn(ex_, Pump(st, std::move(w), weak_from_this()), asio::detached);
  // Tick may be sleeping with no timeout and has to learn that something now awaits an answer.
  wake_->Set();
  auto sent = co_await Send(m, request);
  // Success means the open was sent, not accepted; WaitOpened tells the latter.
  if (!sent) {
    (void)s->Close();
    co_return Fail(sent.error());
  }
  co_return SessionConnPtr(std::move(s));
}

// Sends 2 * kUdpMaxPayload + 5 bytes as two full segments and one of 5. It returns when each has
// been sent once, without waiting for the acks.
Task<Result<size_t>> UdpUnderlay::WriteData(UdpSession& s, std::span<const uint8_t> data) {
  const ProtocolType t = is_client_ ? ProtocolType::DataClientToServer : ProtocolType::DataServerToClient;
  const auto& st = s.st_;
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = std::min(kUdpMaxPayload, data.size() - done);
    Metadata m;
    for (;;) {
      net::Deadline deadline{};
      {
        std::lock_guard l(mu_);
        // Read again in each round, because SetWriteDeadline may change it while the writer waits.
        deadline = s.write_deadline_;
        if (deadline != net::Deadline{} && std::chrono::steady_clock::now() >= deadline) {
          co_return Fail(errors::ErrTimeout);
        }
        if (st->local_closed || st->peer_closed || st->ended) co_return Fail(errors::ErrClosedPipe);
        // The unsigned difference survives the wrap: next_seq 2 and peer_unack 0xFFFFFFFE give 4
        // in flight. A zero window still lets one segment out as a probe, whose resends keep
        // asking the peer for its window.
        if (st->next_seq - st->peer_unack < std::max<uint32_t>(st->peer_window, 1)) {
          m = NewMeta(t, st->id);
          m.seq = st->next_seq++;
          FillAck(*st, m);
          const auto now = std::chrono::steady_clock::now();
          const auto chunk = data.subspan(done, n);
          // Stored under the same lock that gave out the number and before sending, so an ack
          // cannot arrive for a segment not yet recorded.
          st->unacked.emplace(m.seq, Pending{m, std::vector<uint8_t>(chunk.begin(), chunk.end()),
                                             now + options_.rto, options_.rto, 0});
          break;
        }
        // Reset while holding mu_: those who set the event hold it too, so a window opened after
        // the test above is not missed.
        st->window_open.Reset();
      }
      if (deadline == net::Deadline{}) {
        (void)co_await st->window_open.Wait();
      } else {
        // The result of this wait is ignored, since the next round tests the deadline itself.
        auto [ctx, cancel] = common::Context::WithDeadline(common::Context::Background(), deadline);
        (void)co_await st->window_open.Wait(ctx);
        cancel();
      }
    }
    wake_->Set();
    auto sent = co_await Send(m, data.subspan(done, n));
    if (!sent) co_return Fail(sent.error());
    done += n;
  }
  co_return done;
}

void UdpUnderlay::LocalClose(const StatePtr& st) {
  Outgoing out;
  {
    std::lock_guard l(mu_);
    if (st->local_closed) return;
    st->local_closed = true;
    // Blocked writers wake and fail with ErrClosedPipe, and a WaitOpened in progress ends.
    st->window_open.Set();
    st->opened_ev.Set();
    if (st->ended || closed_.load()) return;
    if (st->unacked.empty()) {
      // Otherwise the close goes out once the last data segment is acked (OnAck).
      Metadata m = NewMeta(ProtocolType::CloseSessionRequest, st->id);
      const auto now = std::chrono::steady_clock::now();
      // Takes the place of an open that is still unanswered, so from here on the close is resent
      // instead.
      st->control = Pending{m, {}, now + options_.rto, options_.rto, 0};
      out.emplace_back(m, std::vector<uint8_t>{});
    }
  }
  wake_->Set();
  // Spawned because Close is not a coroutine and cannot wait for the send.
  if (!out.empty() && ex_) asio::co_spawn(ex_, SendAll(std::move(out)), asio::detached);
}

void UdpUnderlay::RememberEnded(uint32_t id) {
  // A known id is not queued twice, so the set and the queue hold the same ids. The 4097th pushes
  // out the oldest.
  if (!ended_.insert(id).second) return;
  ended_order_.push_back(id);
  if (ended_order_.size() > kEndedIds) {
    ended_.erase(ended_order_.front());
    ended_order_.pop_front();
  }
}

// Call with mu_ held. The pointer must not be the table's own entry, because the erase destroys
// that entry and the state is used afterwards; callers looping over the table must collect or copy
// first.
void UdpUnderlay::Remove(const StatePtr& st, std::optional<common::Error> why) {
  if (st->ended) return;
  sessions_.erase(st->id);
  st->ended = true;
  st->reason = std::move(why);
  st->unacked.clear();
  st->control.reset();
  // The pump drains what is in ready before it reports the end, so data already received in order
  // is not lost.
  st->readable.Set();
  st->window_open.Set();
  st->opened_ev.Set();
  // Only a server receives opens, so only there could a late copy revive the session.
  if (!is_client_) RememberEnded(st->id);
  if (sessions_.empty()) idle_since_ = std::chrono::steady_clock::now();
  // Lets Tick work out its wait again, now perhaps for the idle timeout.
  wake_->Set();
}

// Call with mu_ held. A close that becomes possible here is added to out, for the caller to send
// after unlocking.
void UdpUnderlay::OnAck(UdpSession::State& st, const Metadata& m, Outgoing& out) {
  // An ack older than the last one, or for segments never sent, changes nothing.
  if (Before(m.unack_seq, st.peer_unack) || Before(st.next_seq, m.unack_seq)) return;
  st.unacked.erase(st.unacked.begin(), st.unacked.lower_bound(m.unack_seq));
  // Sequence numbers wrap: what is left below unack after a wrap goes too.
  while (!st.unacked.empty() && Before(st.unacked.begin()->first, m.unack_seq))
    st.unacked.erase(st.unacked.begin());
  // Acks are cumulative: an unack_seq of 5 confirms 0 to 4.
  st.peer_unack = m.unack_seq;
  // Worked out before the old window is overwritten on the next line.
  const bool reopened = st.peer_window == 0 && m.window > 0;
  // Capped, so a peer cannot make this side keep more than kUdpWindow segments for resending.
  st.peer_window = std::min<uint32_t>(m.window, kUdpWindow);
  // The peer is there: segments still in flight start counting their resends again, and a probe
  // the closed window dropped goes again at once.
  const auto now = std::chrono::steady_clock::now();
  // Any ack that gets this far counts as a sign of life, even one that confirms nothing new. A
  // session therefore dies only after a full run of resends without one.
  for (auto& [seq, p] : st.unacked) {
    p.retries = 0;
    if (reopened) {
      p.due = now;
      p.rto = options_.rto;
    }
  }
  st.window_open.Set();
  // The delayed half of LocalClose: the close goes out when the last data is confirmed. The test
  // of control keeps a close already under way from being started again.
  if (st.local_closed && st.unacked.empty() && !st.control && !st.ended) {
    Metadata c = NewMeta(ProtocolType::CloseSessionRequest, st.id);
    st.control = Pending{c, {}, now + options_.rto, options_.rto, 0};
    out.emplace_back(c, std::vector<uint8_t>{});
  }
}

// Holds the session state and the pipe but only a weak reference to the underlay, taken briefly in
// each step, so a slow reader does not keep the underlay alive.
Task<void> UdpUnderlay::Pump(StatePtr st, std::shared_ptr<anytls::pipe::PipeWriter> w,
                             std::weak_ptr<UdpUnderlay> weak) {
  for (;;) {
    std::vector<uint8_t> data;
    bool done = false;
    {
      auto u = weak.lock();
      if (!u) break;
      std::lock_guard l(u->mu_);
      // Ready data goes before the ended flag, so a close from the peer does not cut off what came
      // before it.
      if (!st->ready.empty()) {
        data = std::move(st->ready.front());
        st->ready.pop_front();
        // Keeps the segment counted in Free() although it has left ready.
        st->in_pump = 1;
      } else if (st->ended) {
        done = true;
      } else {
        // Done under mu_, which Handle and Remove hold when they set the event, so no wake-up is
        // lost.
        st->readable.Reset();
      }
    }
    if (done) break;
    // Empty means nothing was ready. This relies on Handle not queueing empty payloads.
    if (data.empty()) {
      (void)co_await st->readable.Wait();
      continue;
    }
    // Returns once the reader has taken every byte (or the session closed).
    auto r = co_await w->Write(data);
    std::optional<Metadata> update;
    {
      auto u = weak.lock();
      if (!u) break;
      std::lock_guard l(u->mu_);
      st->in_pump = 0;
      // The reader freed a good part of the window: tell the sender.
      if (!st->ended && st->Free() >= st->advertised + kUdpWindow / 4) {
        // Waits for a quarter of the window, to avoid one datagram per segment read. After an
        // announced window of 0, the update goes out once kUdpWindow / 4 slots are free.
        Metadata m = u->NewMeta(
            u->is_client_ ? ProtocolType::AckClientToServer : ProtocolType::AckServerToClient, st->id);
        u->FillAck(*st, m);
        update = m;
      }
    }
    // The reader has closed its end, so the remaining segments have nowhere to go.
    if (!r) break;
    if (update) {
      auto u = weak.lock();
      if (!u) break;
      const std::span<const uint8_t> none;
      (void)co_await u->Send(*update, none);
    }
  }
  // No reason means an orderly close, which the reader sees as the end of the stream.
  std::optional<common::Error> reason;
  if (auto u = weak.lock()) {
    std::lock_guard l(u->mu_);
    reason = st->reason;
  } else {
    reason = errors::ErrClosedPipe;
  }
  if (reason) {
    (void)w->CloseWithError(*reason);
  } else {
    (void)w->Close();
  }
}

Task<void> UdpUnderlay::Tick(std::weak_ptr<UdpUnderlay> weak, std::shared_ptr<common::sync::Event> wake) {
  for (;;) {
    Outgoing out;
    std::optional<std::chrono::steady_clock::duration> wait;
    bool close = false;
    {
      auto u = weak.lock();
      if (!u || u->closed_.load()) co_return;
      // Reset before the state is examined: a change made after this point sets the event again
      // and ends the wait below at once. Resetting later could wipe out such a signal.
      wake->Reset();
      std::lock_guard l(u->mu_);
      const auto now = std::chrono::steady_clock::now();
      // Collected first, because Remove erases from the table being walked.
      std::vector<StatePtr> dead;
      bool pending = false;
      for (auto& [id, st] : u->sessions_) {
        // False only when the resends are used up; true both for a message not yet due and for one
        // just queued again.
        auto due = [&](Pending& p) {
          if (p.due > now) return true;
          if (p.retries >= kUdpMaxRetries) return false;
          ++p.retries;
          // With rto 10 ms and max_rto 50 ms the waits are 10, 20, 40, 50, 50 ms.
          p.rto = std::min(p.rto * 2, u->options_.max_rto);
          p.due = now + p.rto;
          Metadata m = p.meta;
          m.timestamp = MinutesOf(u->now_());
          // A resent segment carries the current ack and window, not those of its first send.
          if (!IsSessionType(m.type)) u->FillAck(*st, m);
          out.emplace_back(m, p.payload);
          return true;
        };
        bool alive = true;
        if (st->control) alive = due(*st->control);
        for (auto& [seq, p] : st->unacked) alive = alive && due(p);
        if (!alive) dead.push_back(st);
        pending = pending || st->control || !st->unacked.empty();
      }
      for (auto& st : dead) {
        // A session closed here ends quietly: its close went unanswered.
        std::optional<common::Error> why;
        if (!st->local_closed) why = ErrUdpSessionTimedOut;
        u->Remove(st, why);
      }
      if (pending) {
        // The floor keeps short settings from spinning: an rto of 100 ms gives 25 ms ticks, and 2
        // ms gives 1 ms.
        wait = std::max<std::chrono::steady_clock::duration>(u->options_.rto / kTicksPerRto,
                                                             std::chrono::milliseconds(1));
      } else if (u->sessions_.empty() &&
                 u->options_.idle_timeout > std::chrono::steady_clock::duration::zero()) {
        // What is left of the idle time; a new session sets the wake event and ends this wait
        // early.
        const auto left = u->idle_since_ + u->options_.idle_timeout - now;
        if (left <= std::chrono::steady_clock::duration::zero()) {
          close = true;
        } else {
          wait = left;
        }
      }
      // A single-use underlay does not wait out the idle time once its session has gone.
      if (!close && u->single_use_ && u->used_ && u->sessions_.empty()) close = true;
    }
    if (close) {
      // Outside the block above, because Close takes mu_ itself.
      if (auto u = weak.lock()) (void)u->Close();
      co_return;
    }
    if (!out.empty()) {
      auto u = weak.lock();
      if (!u) co_return;
      co_await u->SendAll(std::move(out));
    }
    if (wait) {
      // No reference to the underlay is held during the wait; it is taken again at the top of the
      // loop.
      auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), *wait);
      (void)co_await wake->Wait(ctx);
      cancel();
    } else {
      (void)co_await wake->Wait();
    }
  }
}

Result<void> UdpUnderlay::Close() {
  // The exchange lets exactly one caller through, so the sweep and on_closed_ run once.
  if (closed_.exchange(true)) return {};
  {
    std::lock_guard l(mu_);
    // A copy, since Remove erases from the original. Sessions end locally here and no close
    // requests are sent.
    auto sessions = sessions_;
    for (auto& [id, st] : sessions) Remove(st, errors::ErrClosedPipe);
  }
  wake_->Set();
  // Also ends the ReadFrom that Run is waiting in.
  if (pc_) (void)pc_->Close();
  if (on_closed_) on_closed_();
  return {};
}

// The client's receive loop; it keeps the underlay alive until the socket fails or is closed and
// returns that error.
Task<Result<void>> UdpUnderlay::Run() {
  auto self = shared_from_this();
  if (!ex_) Start(co_await asio::this_coro::executor);
  std::vector<uint8_t> buf(kUdpDatagramSize + 512);
  Result<void> end;
  for (;;) {
    auto r = co_await pc_->ReadFrom(buf);
    if (!r) {
      end = Fail(r.error());
      break;
    }
    // Only the server's datagrams count.
    if (r->from.port != server_.port || r->from.addr.Unmap() != server_.addr.Unmap()) continue;
    auto seg = OpenDatagram(key_, std::span<const uint8_t>(buf.data(), r->n));
    // A stray or damaged datagram is skipped, so it cannot end the sessions sharing this socket.
    if (!seg) continue;
    co_await Handle(std::move(*seg));
  }
  (void)Close();
  co_return end;
}

// Changes state under mu_ and gathers the answers in out, then starts the pump, sends, and hands
// over a new session last, all without the lock.
Task<void> UdpUnderlay::Handle(Segment seg) {
  const Metadata& m = seg.meta;
  Outgoing out;
  SessionConnPtr accepted;
  StatePtr pump_st;
  std::shared_ptr<anytls::pipe::PipeWriter> pump_w;
  const ProtocolType ack_type =
      is_client_ ? ProtocolType::AckClientToServer : ProtocolType::AckServerToClient;
  {
    std::lock_guard l(mu_);
    if (closed_.load()) co_return;
    auto it = sessions_.find(m.session_id);
    // A copy of the table's pointer, so the state survives the erase in Remove.
    StatePtr st = it == sessions_.end() ? nullptr : it->second;
    switch (m.type) {
      case ProtocolType::OpenSessionRequest: {
        if (is_client_) break;
        if (st) {
          // A resent open: the response was lost.
          out.emplace_back(NewMeta(ProtocolType::OpenSessionResponse, m.session_id), std::vector<uint8_t>{});
          break;
        }
        if (ended_.contains(m.session_id)) break;
        // A refused open leaves no state behind and its id is not remembered.
        if (sessions_.size() >= kMaxServerSessions) {
          Metadata r = NewMeta(ProtocolType::OpenSessionResponse, m.session_id);
          r.status = kStatusRefused;
          out.emplace_back(r, std::vector<uint8_t>{});
          break;
        }
        st = NewState(m.session_id);
        // The server's side counts as open at once; the client learns it from the response or from
        // the first data.
        st->opened = true;
        sessions_[m.session_id] = st;
        auto s = std::make_shared<UdpSession>(st, shared_from_this());
        s->request_ = std::move(seg.payload);
        s->user_ = user_;
        auto [r, w] = anytls::pipe::Pipe();
        s->pipe_r_ = std::move(r);
        pump_st = st;
        pump_w = std::move(w);
        accepted = std::move(s);
        out.emplace_back(NewMeta(ProtocolType::OpenSessionResponse, m.session_id), std::vector<uint8_t>{});
        break;
      }
      case ProtocolType::OpenSessionResponse: {
        if (!is_client_ || !st) break;
        // After a local close, control holds the close instead, and its resends must go on.
        if (st->control && st->control->meta.type == ProtocolType::OpenSessionRequest) st->control.reset();
        if (m.status != 0) {
          st->status = m.status;
          Remove(st, common::Errorf("mieru: server refused the session with status {}", m.status));
          break;
        }
        st->opened = true;
        st->opened_ev.Set();
        break;
      }
      case ProtocolType::CloseSessionRequest: {
        if (st) {
          // Without a reason the reader gets what is ready and then the end of the stream.
          st->peer_closed = true;
          Remove(st, std::nullopt);
        } else if (!is_client_) {
          // A close that overtook its open: the open is not served when it comes.
          RememberEnded(m.session_id);
        }
        // Answered even when the session is gone: the first answer may have been lost.
        out.emplace_back(NewMeta(ProtocolType::CloseSessionResponse, m.session_id), std::vector<uint8_t>{});
        break;
      }
      case ProtocolType::CloseSessionResponse: {
        // Ignored unless this side has closed, so a stray response cannot end a live session.
        if (st && st->local_closed) Remove(st, std::nullopt);
        break;
      }
      case ProtocolType::DataClientToServer:
      case ProtocolType::DataServerToClient: {
        // Data of this side's own direction is ignored, such as a datagram of its own coming back.
        const ProtocolType expected =
            is_client_ ? ProtocolType::DataServerToClient : ProtocolType::DataClientToServer;
        if (m.type != expected || !st) break;
        if (!st->opened) {
          // Data from the server answers the open too.
          st->opened = true;
          if (st->control && st->control->meta.type == ProtocolType::OpenSessionRequest) st->control.reset();
          st->opened_ev.Set();
        }
        OnAck(*st, m, out);
        // With recv_next 7, segment 9 has ahead 2 and goes to early. When 7 arrives only 7 moves
        // to ready; when 8 arrives, 8 and 9 both move and recv_next becomes 10. For an old segment
        // the value is huge, and the Before test rejects it.
        const uint32_t ahead = m.seq - st->recv_next;
        if (!Before(m.seq, st->recv_next) && ahead < st->Free() && !seg.payload.empty()) {
          if (ahead == 0) {
            st->ready.push_back(std::move(seg.payload));
            ++st->recv_next;
            for (auto e = st->early.find(st->recv_next); e != st->early.end();
                 e = st->early.find(st->recv_next)) {
              st->ready.push_back(std::move(e->second));
              st->early.erase(e);
              ++st->recv_next;
            }
            st->readable.Set();
          } else {
            // A repeat of a held segment changes nothing, as emplace keeps the first copy.
            st->early.emplace(m.seq, std::move(seg.payload));
          }
        }
        // Every data segment is acked, repeats and those beyond the window too.
        Metadata a = NewMeta(ack_type, st->id);
        // Filled in after the queues changed, so the ack covers this segment. While 7 is missing
        // it still says 7, even with 9 held.
        FillAck(*st, a);
        out.emplace_back(a, std::vector<uint8_t>{});
        break;
      }
      case ProtocolType::AckClientToServer:
      case ProtocolType::AckServerToClient: {
        const ProtocolType expected =
            is_client_ ? ProtocolType::AckServerToClient : ProtocolType::AckClientToServer;
        if (m.type != expected || !st) break;
        // An ack gets no ack in return, otherwise the two ends would answer each other without
        // end.
        OnAck(*st, m, out);
        break;
      }
    }
  }
  // Spawned outside the lock: co_spawn may run the pump at once on this loop.
  if (pump_st) asio::co_spawn(ex_, Pump(pump_st, std::move(pump_w), weak_from_this()), asio::detached);
  // OnAck may have queued a close that Tick now has to watch.
  if (!out.empty()) wake_->Set();
  co_await SendAll(std::move(out));
  // Called after the response is sent and without mu_, so the callback may use the session, whose
  // methods take that lock.
  if (accepted) {
    if (on_session_) {
      on_session_(std::move(accepted));
    } else {
      (void)accepted->Close();
    }
  }
}

}  // namespace transport::mieru
