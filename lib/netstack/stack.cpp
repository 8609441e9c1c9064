/*
 * Runs a user-space TCP, UDP and ICMP endpoint over a packet source. Incoming packets pass through
 * Core::Input, which parses them and hands TCP to the flow table, where OnAck, OnData and Output
 * do the protocol work for one Tcb. User calls are spawned or posted onto the core's executor, so
 * flows, queues and buffers need no lock; the atomics are what other threads may touch. Blocked
 * calls park in a Waiters list and test their condition again when notified. Time-outs depend on
 * repeated RunTimers calls, which Start() arranges.
 */
#include "lib/netstack/stack.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "common/sync/parker.h"
#include "lib/netstack/packet.h"

namespace lib::netstack {

namespace asio = boost::asio;
using common::AddrPort;
using common::Error;
using common::Fail;
using common::IP;
using common::net::Addr;
using common::net::ConnPtr;
using common::net::Deadline;
using common::net::PacketConnPtr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Each error is a function-local static, built on first use, so the returned reference stays good
// for the rest of the run and costs no allocation per failure.
const Error& ErrReset() {
  static const Error e("connection reset by peer");
  return e;
}
const Error& ErrRefused() {
  static const Error e("connection refused");
  return e;
}
const Error& ErrTimedOut() {
  static const Error e("connection timed out");
  return e;
}
const Error& ErrBrokenPipe() {
  static const Error e("broken pipe");
  return e;
}
const Error& ErrNoAddress() {
  static const Error e("netstack: no local address of the destination's family");
  return e;
}
const Error& ErrNoPorts() {
  static const Error e("netstack: no free ephemeral port");
  return e;
}
const Error& ErrFlowLimit() {
  static const Error e("netstack: flow limit reached");
  return e;
}

// Floor of the retransmission time-out in UpdateRtt, and also the first wait before a zero-window
// probe, which then doubles up to kMaxRto.
constexpr auto kMinRto = 200ms;
constexpr auto kMaxRto = 60s;
constexpr auto kInitialRto = 1s;
constexpr auto kTimeWait = 30s;
constexpr auto kDelayedAck = 40ms;
// The count is tested after the increment, so five resends go out and the sixth expiry gives up.
// With a first wait of 1 s the waits are 1, 2, 4, 8, 16 and 32 s, so an unanswered handshake fails
// after about 63 s.
constexpr int kSynRetries = 5;
constexpr int kMaxRetries = 12;
constexpr uint16_t kEphemeralFirst = 32768;
constexpr uint16_t kEphemeralLast = 60999;
constexpr size_t kMaxScoreboard = 256;  // SACKed ranges a sender tracks
// The largest packet a read takes: a device header and an IPv6 packet of the largest payload.
constexpr size_t kMaxRead = kVnetHdrLen + 40 + 65535;
// Room for the IP and TCP headers of a super-segment, options included.
constexpr size_t kMaxTcpHeads = 40 + 60;

// Sequence-space comparisons (modulo 2^32).
bool Lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
// The signed difference makes the order survive wrapping: for a = 0xFFFFFFF0 and b = 0x10, a - b
// is -32, so a comes first. This holds only while the two numbers are less than 2^31 apart, which
// is why stored stream positions use 64-bit offsets instead.
bool Le(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// A fixed-capacity byte ring. Its storage is taken, uninitialised, on the first append: a flow that
// never carries data in a direction costs nothing for it, and a new flow writes no megabytes of zeros.
class Ring {
 public:
  // A capacity of zero is raised to one, because the index arithmetic divides by cap_.
  explicit Ring(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}
  size_t Size() const { return size_; }
  size_t Capacity() const { return cap_; }
  size_t Free() const { return cap_ - size_; }
  // Takes what fits and returns that count, so a caller must look at the result: DoWrite waits
  // with the remainder, and OnData stops advancing rcv_nxt. The copy is split where the ring
  // wraps; with cap_ 10, head_ 6 and size_ 2, five bytes go to 8..9 and then 0..2.
  size_t Append(std::span<const uint8_t> b) {
    size_t n = std::min(b.size(), Free());
    if (n == 0) return 0;
    if (!buf_) buf_.reset(new uint8_t[cap_]);
    size_t tail = (head_ + size_) % cap_;
    size_t first = std::min(n, cap_ - tail);
    std::memcpy(buf_.get() + tail, b.data(), first);
    std::memcpy(buf_.get(), b.data() + first, n - first);
    size_ += n;
    return n;
  }
  // Copies `n` bytes from `off` into `out`.
  void Peek(size_t off, size_t n, uint8_t* out) const {
    // The early return matters before the first append, when buf_ is still null. Otherwise off + n
    // must lie within Size(); nothing here checks it.
    if (n == 0) return;
    size_t start = (head_ + off) % cap_;
    size_t first = std::min(n, cap_ - start);
    std::memcpy(out, buf_.get() + start, first);
    std::memcpy(out + first, buf_.get(), n - first);
  }
  // n must not exceed Size(), as size_ is unsigned and would wrap. The bytes stay in place; moving
  // head_ is what frees their room.
  void Consume(size_t n) {
    head_ = (head_ + n) % cap_;
    size_ -= n;
  }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// There is no listening state: an incoming SYN creates its Tcb directly in SynReceived. Closed is
// both the starting value and the end, and Synchronized() is false for it and for the two
// handshake states.
enum class State {
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
  Closed
};

// Seen from this stack, so a received packet is looked up with its destination as the local half.
// The defaulted comparison gives the ordering std::map needs.
struct FlowKey {
  IP local_ip;
  uint16_t local_port;
  IP remote_ip;
  uint16_t remote_port;
  auto operator<=>(const FlowKey&) const = default;
};

using ParkerPtr = std::shared_ptr<common::sync::Parker>;

// Notifying is a hint, not a hand-over: several waiters may wake for one byte or one datagram, so
// each loop tests its condition again before going on.
struct Waiters {
  std::vector<ParkerPtr> list;
  void NotifyAll() {
    for (auto& p : list) p->Notify();
  }
};

// Registers a parker for the length of one wait loop.
class Registration {
 public:
  // Tied to scope so that a co_return, an exception or a destroyed coroutine takes the parker out
  // of the list. The Waiters object is held by reference, so the coroutine must own the Tcb, core
  // or shared state it lives in, which the static helpers do through their shared_ptr parameters.
  Registration(Waiters& w, ParkerPtr p) : w_(w), p_(std::move(p)) { w_.list.push_back(p_); }
  ~Registration() { std::erase(w_.list, p_); }
  common::sync::Parker& Parker() { return *p_; }

 private:
  Waiters& w_;
  ParkerPtr p_;
};

// Deadlines are kept as a nanosecond count in an atomic because the setters run on the user's
// thread while the waits read them on the executor. Zero stands for no deadline, matching a
// default Deadline.
Deadline LoadDeadline(const std::atomic<int64_t>& ns) {
  int64_t v = ns.load();
  return v == 0 ? Deadline{} : Deadline(std::chrono::nanoseconds(v));
}
void StoreDeadline(std::atomic<int64_t>& ns, Deadline t) {
  ns.store(t == Deadline{}
               ? 0
               : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
bool Passed(Deadline t) { return t != Deadline{} && Clock::now() >= t; }

// Finds the smallest shift that lets the 16-bit window field express the whole buffer. For 1 MiB,
// a shift of 4 still gives 65536, one too many, so the result is 5. The limit of 14 is the largest
// shift TCP allows.
uint8_t ScaleFor(size_t buffer) {
  uint8_t s = 0;
  while (s < 14 && (buffer >> s) > 65535) ++s;
  return s;
}

}  // namespace

struct Tcb;

// State shared by all flows and endpoints of one stack. User streams, endpoints and the background
// loops each hold a shared_ptr to it, so it can outlive the Stack object; CloseAll() then drops
// what the core itself holds.
struct Stack::Core : std::enable_shared_from_this<Stack::Core> {
  Core(asio::any_io_executor e, PacketSource s, Options o)
      : ex(std::move(e)), source(std::move(s)), opt(std::move(o)) {
    RAND_bytes(isn_secret, sizeof isn_secret);
    // Offload is used only when the device takes headers and its limit is above the MTU. The cap
    // of 65535 comes from the 16-bit IP length; a limit of 65536 thus gives 65535 - 100 = 65435
    // payload bytes.
    if (opt.vnet_hdr && opt.gso_max_size > opt.mtu) {
      gso_payload = std::min<size_t>(opt.gso_max_size, 65535) - kMaxTcpHeads;
    }
  }

  asio::any_io_executor ex;
  PacketSource source;
  Options opt;
  // Set by Close() on whatever thread calls it, before CloseAll() gets its turn on the executor.
  // Loops test it after each wait, since the stack may have closed meanwhile.
  std::atomic<bool> closed{false};
  unsigned char isn_secret[32];
  size_t gso_payload = 0;  // the most TCP payload in one packet the device segments, or none

  // Touched on the executor only.
  std::map<FlowKey, std::shared_ptr<Tcb>> flows;
  // Number of flows in SynReceived. It goes up when a SYN is accepted and must come down wherever
  // such a flow leaves that state: handshake done, reset, or timed out. A missed decrement would
  // use up max_half_open for good.
  size_t half_open = 0;
  std::deque<AcceptedTCP> accept_queue;
  Waiters accept_waiters;
  std::deque<Datagram> udp_queue;
  size_t udp_queued_bytes = 0;
  Waiters udp_waiters;
  struct UdpEndpoint;
  // Weak, because an endpoint holds the core: a strong pointer here would keep both alive and the
  // endpoint's destructor, which closes it, would not run.
  std::map<AddrPort, std::weak_ptr<UdpEndpoint>> udp_bound;
  // Dialled TCP flows and bound UDP endpoints share this set, so a port taken by one is not given
  // to the other on the same address. Accepted flows are not entered.
  std::set<std::pair<IP, uint16_t>> ports_in_use;
  std::vector<uint8_t> out_buf;
  std::vector<uint8_t> vnet_buf;  // a packet built without room for the device header, with one
  // ACKs owed for the packets the read loop takes in one go go out together once it has taken every
  // packet ready: a posted flush runs when the loop waits or yields.
  bool reading = false;
  // Keeps one flush in the executor's queue at a time, however many flows ask for an ACK before it
  // runs.
  bool ack_flush_posted = false;
  std::vector<std::shared_ptr<Tcb>> acks_due;

  std::atomic<uint64_t> packets_in{0}, packets_out{0}, malformed{0}, refused{0}, retransmits{0};

  // Protocol timers and round-trip samples follow this clock, which the options may replace. User
  // deadlines and the counter in Isn() read the steady clock directly and do not follow a replaced
  // one.
  Clock::time_point Now() const { return opt.clock ? opt.clock() : Clock::now(); }

  // The span often points into out_buf or vnet_buf, which the next packet overwrites, so it is
  // good only for the length of the write call. The count goes up even when there is no write
  // function.
  void EmitRaw(std::span<const uint8_t> pkt) {
    packets_out.fetch_add(1, std::memory_order_relaxed);
    if (source.write) source.write(pkt);
  }
  // A whole IP packet; with vnet_hdr it gets a header that asks nothing of the device.
  void Emit(std::span<const uint8_t> pkt) {
    if (!opt.vnet_hdr) return EmitRaw(pkt);
    vnet_buf.assign(kVnetHdrLen, 0);
    vnet_buf.insert(vnet_buf.end(), pkt.begin(), pkt.end());
    EmitRaw(vnet_buf);
  }
  // A TCP packet built in place, its `len` payload bytes written by `fill` where they go. With
  // vnet_hdr the device completes the checksum, and cuts a payload above `seg` into segments of it.
  template <typename Fill>
  void EmitTcp(const IP& src, const IP& dst, const TcpHeader& h, size_t len, size_t seg, Fill&& fill) {
    // Building in place saves a copy: the device header, when used, occupies the front of out_buf
    // and BuildTcpHead returns the index where the payload starts. The checksum offsets below
    // count from the IP header, hence the head subtracted from at.
    const size_t head = opt.vnet_hdr ? kVnetHdrLen : 0;
    const size_t at = BuildTcpHead(out_buf, head, src, dst, h, len);
    if (len > 0) fill(out_buf.data() + at);
    SealTcp(std::span(out_buf).subspan(head), src, dst, head != 0);
    if (head) {
      VnetHeader v;
      v.flags = kVnetNeedsCsum;
      v.hdr_len = static_cast<uint16_t>(at - head);
      v.csum_start = src.Is4() ? 20 : 40;
      v.csum_offset = 16;
      // A payload that fits one segment gets no segmentation type, only the checksum request. With
      // seg 1460 and len 64240 the device is asked for 44 segments.
      if (len > seg) {
        v.gso_type = src.Is4() ? kGsoTcpV4 : kGsoTcpV6;
        v.gso_size = static_cast<uint16_t>(seg);
      }
      WriteVnetHeader(out_buf.data(), v);
    }
    EmitRaw(out_buf);
  }

  // The hash gives each address and port pair its own unpredictable starting point, and the
  // counter, one step per 4 microseconds, moves a reused pair past the numbers of its previous
  // connection. The secret is drawn once per stack, so the hash part of a pair stays the same for
  // the stack's life.
  uint32_t Isn(const FlowKey& k) {
    // A clock-driven counter plus a keyed hash of the connection's addresses.
    unsigned char in[32 + 16 + 16 + 4];
    std::memcpy(in, isn_secret, 32);
    std::memcpy(in + 32, k.local_ip.Raw16().data(), 16);
    std::memcpy(in + 48, k.remote_ip.Raw16().data(), 16);
    in[64] = static_cast<uint8_t>(k.local_port >> 8), in[65] = static_cast<uint8_t>(k.local_port);
    in[66] = static_cast<uint8_t>(k.remote_port >> 8), in[67] = static_cast<uint8_t>(k.remote_port);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EVP_Digest(in, sizeof in, md, &mdlen, EVP_sha256(), nullptr);
    uint32_t f;
    std::memcpy(&f, md, 4);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    return f + static_cast<uint32_t>(us / 4);
  }

  // An RST is not answered, or two stacks could reset each other endlessly. If the packet carries
  // an ACK, the reply takes its sequence number from there, where the peer expects it. Otherwise
  // it acknowledges all the packet occupied: a bare SYN with sequence 1000 gets ack 1001, as SYN
  // and FIN count one each.
  void SendRst(const Packet& p) {
    const TcpHeader& t = *p.tcp;
    if (t.flags & kTcpRst) return;
    TcpHeader r{t.dst_port, t.src_port, 0, 0, kTcpRst, 0, {}};
    if (t.flags & kTcpAck) {
      r.seq = t.ack;
    } else {
      r.flags |= kTcpAck;
      r.ack = t.seq + static_cast<uint32_t>(p.payload.size()) + ((t.flags & kTcpSyn) ? 1 : 0) +
              ((t.flags & kTcpFin) ? 1 : 0);
    }
    EmitTcp(p.dst, p.src, r, 0, 0, [](uint8_t*) {});
  }

  // The limits are what is left of the smallest MTU after the IP and ICMP headers: 576 - 20 - 8 =
  // 548 for IPv4 and 1280 - 40 - 8 = 1232 for IPv6. The codes 3 and 4 both mean port unreachable,
  // each in its own family.
  void SendPortUnreachable(std::span<const uint8_t> raw, const Packet& p) {
    // The offending packet's start, as much as a minimal MTU allows.
    size_t quote = std::min<size_t>(raw.size(), p.src.Is4() ? 548 : 1232);
    IcmpHeader h{static_cast<uint8_t>(p.src.Is4() ? kIcmpUnreachable : kIcmp6Unreachable),
                 static_cast<uint8_t>(p.src.Is4() ? 3 : 4), 0};
    Emit(BuildIcmp(p.dst, p.src, h, raw.first(quote)));
  }

  bool IsLocal(const IP& ip) const {
    for (const auto& pfx : opt.local_prefixes) {
      if (pfx.Addr() == ip) return true;
    }
    return false;
  }

  void Input(std::span<const uint8_t> raw);
  void InputTcp(const Packet& p);
  void InputUdp(std::span<const uint8_t> raw, const Packet& p);
  void InputIcmp(const Packet& p);
  void RunTimers();
  void AckSoon(Tcb& t);
  void FlushAcks();
  void Remove(Tcb& t);
  void CloseAll();
  std::optional<uint16_t> PickPort(const IP& ip);
};

// One connection's protocol state, touched on the core's executor except for the atomics. The flow
// table and the user's stream each hold a shared_ptr, so a flow that has left the table can still
// give its reader buffered data or its error.
struct Tcb : std::enable_shared_from_this<Tcb> {
  Tcb(Stack::Core& c, FlowKey k)
      : core(c), key(std::move(k)), sndbuf(c.opt.send_buffer), rcvbuf(c.opt.receive_buffer) {}

  Stack::Core& core;  // outlives every flow: flows hold the core through their streams
  FlowKey key;
  State state = State::Closed;
  bool accepted_side = false;
  bool delivered = false;  // handed to a user

  // Send side: sndbuf holds bytes from snd_una on.
  Ring sndbuf;
  // snd_una is the oldest unacknowledged number, snd_nxt the next to send and snd_max the highest
  // ever sent. The last two differ after a time-out without SACK, when snd_nxt goes back to
  // snd_una. ACKs are checked against snd_max, since data sent before the step back may still be
  // acknowledged.
  uint32_t iss = 0, snd_una = 0, snd_nxt = 0, snd_max = 0;
  // snd_wl1 and snd_wl2 are the sequence and ACK numbers of the segment that last set snd_wnd.
  // OnAck compares with them so that an old, reordered segment cannot bring back an outdated
  // window.
  uint32_t snd_wnd = 0, snd_wl1 = 0, snd_wl2 = 0;
  uint8_t snd_scale = 0, rcv_scale = 0;
  uint16_t mss = 536;
  bool fin_queued = false;  // the user ended writing
  bool fin_sent = false;
  size_t cwnd = 0, ssthresh = SIZE_MAX;
  int dupacks = 0;
  size_t limited = 0;  // new data the first duplicate ACKs let out past cwnd (RFC 3042)
  bool in_recovery = false;
  uint32_t recover = 0;  // set to the ISS once known
  // SACK (both ends offered it): the ranges the peer holds past snd_una, in sequence order, and the
  // loss recovery they drive.
  bool sack_ok = false;
  std::vector<SackBlock> scoreboard;
  uint32_t high_rxt = 0;  // resent up to here in this recovery
  bool rto_loss = false;  // after a time-out every unSACKed byte counts as lost

  // Receive side. Held segments are keyed by stream offset (rcv_off counts what rcv_nxt has
  // passed), which does not wrap as sequence numbers do.
  Ring rcvbuf;
  uint32_t irs = 0, rcv_nxt = 0;
  uint64_t rcv_off = 0;
  // Segments are stored as they came and may overlap; OnData skips the part already taken when it
  // joins them. ooo_ranges is the merged view of the same bytes, kept so that FillSack need not
  // merge on each ACK.
  std::map<uint64_t, std::vector<uint8_t>> ooo;
  size_t ooo_bytes = 0;
  std::map<uint64_t, uint64_t> ooo_ranges;  // what `ooo` holds, merged: start -> end
  uint64_t last_ooo = 0;                    // offset of the latest held segment
  std::optional<uint32_t> ooo_fin;          // sequence number of a FIN seen past a gap
  bool fin_received = false;
  uint32_t last_adv_wnd = 0;
  uint32_t adv_edge = 0;  // rcv_nxt + last_adv_wnd when it was sent: the peer's right edge
  // What the peer may still send by the last advertisement.
  uint32_t KnownWindow() const {
    // An advertisement of 8000 sent at rcv_nxt 1000 puts the edge at 9000; once 3000 more bytes
    // have arrived, 5000 are left. The signed difference turns an edge already passed into zero
    // instead of a huge window.
    const int32_t left = static_cast<int32_t>(adv_edge - rcv_nxt);
    return left > 0 ? static_cast<uint32_t>(left) : 0;
  }

  // Timers (RFC 6298).
  Clock::duration srtt{}, rttvar{}, rto = kInitialRto;
  bool have_rtt = false;
  // The sequence number whose acknowledgement ends the running sample; one segment is timed at a
  // time. RetransmitFirst and EnterSackRecovery drop the sample, because after a resend an ACK
  // does not tell which copy it answers.
  std::optional<uint32_t> rtt_seq;
  Clock::time_point rtt_start;
  std::optional<Clock::time_point> rto_at, persist_at, timewait_at, delack_at;
  int unacked_segments = 0;  // full segments received since our last ACK
  bool ack_due = false;      // in the core's acks_due
  int retries = 0;
  Clock::duration persist_backoff = kMinRto;

  // User side.
  std::atomic<bool> user_closed{false};
  std::optional<Error> error;  // reset, refused, timed out
  Waiters readers, writers, connect_waiters;
  std::atomic<int64_t> read_deadline{0}, write_deadline{0};

  size_t InFlight() const { return snd_nxt - snd_una; }
  // The FIN takes a sequence number but no byte in sndbuf. With 100 bytes and a FIN in flight the
  // difference is 101, and without the min the subtraction would wrap.
  size_t Unsent() const { return sndbuf.Size() - std::min<size_t>(sndbuf.Size(), snd_nxt - snd_una); }
  uint32_t RcvWindow() const { return static_cast<uint32_t>(rcvbuf.Free()); }
  bool Synchronized() const {
    return state != State::SynSent && state != State::SynReceived && state != State::Closed;
  }

  // Wakes waiters whatever they wait for; used when a change such as an error, a close or a new
  // deadline concerns readers, writers and dialers alike.
  void WakeAll() {
    readers.NotifyAll();
    writers.NotifyAll();
    connect_waiters.NotifyAll();
  }

  // Every TCP packet of a flow except a reply from SendRst goes through here. It carries the
  // current ACK, window and SACK ranges, so it settles any acknowledgement owed, but it leaves
  // snd_nxt, snd_max and the retransmission timer to the caller. The payload is read from sndbuf
  // at seq - snd_una, so seq must not lie before snd_una.
  void SendSegment(uint32_t seq, size_t len, uint8_t flags, const TcpOptions& opts = {}) {
    TcpHeader h{key.local_port, key.remote_port, seq, rcv_nxt, flags, 0, opts};
    if (state != State::SynSent) h.flags |= kTcpAck;
    if (sack_ok && !(flags & kTcpSyn) && !ooo_ranges.empty()) FillSack(h.options);
    if (!(flags & kTcpSyn) && state != State::SynSent) h.ack = rcv_nxt;
    // The window of a SYN is sent unscaled, because scaling starts only after both ends have
    // offered it. Afterwards the shift rounds down: with rcv_scale 5, 1000001 free bytes go out as
    // 31250, which the peer reads as 1000000. last_adv_wnd and adv_edge record that rounded value,
    // not the free space.
    uint32_t wnd = RcvWindow();
    uint32_t scaled =
        (flags & kTcpSyn) ? std::min<uint32_t>(wnd, 65535) : std::min<uint32_t>(wnd >> rcv_scale, 65535);
    h.window = static_cast<uint16_t>(scaled);
    last_adv_wnd = (flags & kTcpSyn) ? scaled : scaled << rcv_scale;
    adv_edge = h.ack + last_adv_wnd;
    unacked_segments = 0;
    delack_at.reset();
    // Set when the segment ends at the last byte queued, so the receiver acknowledges the end of a
    // burst without waiting for a second segment.
    if (len > 0 && seq - snd_una + len == sndbuf.Size()) h.flags |= kTcpPsh;
    core.EmitTcp(key.local_ip, key.remote_ip, h, len, mss,
                 [&](uint8_t* to) { sndbuf.Peek(seq - snd_una, len, to); });
  }

  // The most payload one packet carries: a segment, or with segmentation offload a run of them.
  size_t MaxBurst() const {
    // Rounded down to whole segments so that the device cuts no short one in the middle of a
    // stream: 65435 bytes at an mss of 1460 become 44 * 1460 = 64240. Without offload gso_payload
    // is zero and one segment is the limit.
    if (core.gso_payload <= mss) return mss;
    return core.gso_payload / mss * mss;
  }

  // From the highest sequence sent, which stays in the peer's window while a go-back-N resend runs.
  void SendAck() { SendSegment(snd_max, 0, 0); }

  // Turns a 64-bit stream offset back into a sequence number relative to rcv_nxt. It is right only
  // while rcv_nxt and rcv_off move together, which is why Advance() changes both.
  uint32_t SeqAt(uint64_t off) const { return rcv_nxt + static_cast<uint32_t>(off - rcv_off); }

  // The held ranges: first the one with the latest segment, then the lowest others (RFC 2018).
  void FillSack(TcpOptions& o) const {
    // Steps back to the last range starting at or before last_ooo, then checks that the range
    // still contains it. If that range has been delivered, first is set to end and the remaining
    // ranges are reported from the lowest up, as many as fit.
    auto first = ooo_ranges.upper_bound(last_ooo);
    if (first != ooo_ranges.begin()) --first;
    size_t n = 0;
    if (first != ooo_ranges.end() && first->first <= last_ooo && last_ooo < first->second) {
      o.sack[n++] = {SeqAt(first->first), SeqAt(first->second)};
    } else {
      first = ooo_ranges.end();
    }
    for (auto it = ooo_ranges.begin(); it != ooo_ranges.end() && n < kMaxSackBlocks; ++it) {
      if (it != first) o.sack[n++] = {SeqAt(it->first), SeqAt(it->second)};
    }
    o.sack_blocks = static_cast<uint8_t>(n);
  }

  // Keeps the ranges disjoint and not even touching. Adding [200, 300) to [100, 200) and [300,
  // 400) first takes in the left neighbour, giving [100, 300), then the loop absorbs the right
  // one, leaving [100, 400).
  void AddOooRange(uint64_t start, uint64_t end) {
    auto it = ooo_ranges.upper_bound(start);
    if (it != ooo_ranges.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) {
        start = prev->first;
        end = std::max(end, prev->second);
        it = ooo_ranges.erase(prev);
      }
    }
    while (it != ooo_ranges.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ooo_ranges.erase(it);
    }
    ooo_ranges.emplace(start, end);
  }

  void Advance(uint32_t n) {
    rcv_nxt += n;
    rcv_off += n;
  }

  TcpOptions SynOptions() const {
    TcpOptions o;
    o.mss = MssForMtu(key.local_ip, core.opt.mtu);
    o.window_scale = rcv_scale;
    o.sack_permitted = true;
    return o;
  }

  // Serves the dialer's SYN, the SYN-ACK and the resends of both; the sequence number is iss each
  // time. A SYN-ACK may confirm only options the peer offered, so window scaling and SACK are
  // taken out if its SYN lacked them.
  void SendSyn() {
    uint8_t flags = kTcpSyn;
    TcpOptions o = SynOptions();
    if (state == State::SynReceived && !peer_scale) o.window_scale.reset();
    if (state == State::SynReceived && !sack_ok) o.sack_permitted = false;
    SendSegment(iss, 0, flags, o);
    if (!rto_at) rto_at = core.Now() + rto;
  }
  bool peer_scale = false;

  // A running timer is left alone, so further sends do not push the time-out away. OnAck clears
  // rto_at when new data is acknowledged, and the next call here then starts a full interval.
  void ArmRto() {
    if (InFlight() > 0 || FinSentUnacked()) {
      if (!rto_at) rto_at = core.Now() + rto;
    } else {
      rto_at.reset();
    }
  }
  bool FinSentUnacked() const { return fin_sent && Lt(snd_una, snd_max); }

  // ---- SACK-based loss recovery (RFC 6675) ----

  // UnSACKed bytes in [a, b).
  size_t Unsacked(uint32_t a, uint32_t b) const {
    if (!Lt(a, b)) return 0;
    size_t n = b - a;
    for (const auto& r : scoreboard) {
      uint32_t l = Lt(r.left, a) ? a : r.left;
      uint32_t h = Lt(b, r.right) ? b : r.right;
      if (Lt(l, h)) n -= h - l;
    }
    return n;
  }

  // Duplicate ACKs (or SACKed segments) that mean a loss: three, or fewer when so few segments are out
  // that three could never come back and nothing new can go (early retransmit, RFC 5827).
  size_t DupThresh() const {
    // Examples with nothing new to send: three segments out lower the threshold to 2, two lower it
    // to 1. A single segment keeps 3, as no later one could draw a duplicate ACK for it.
    size_t out = (InFlight() + mss - 1) / mss;
    bool can_send = Unsent() > 0 && InFlight() < snd_wnd;
    return out >= 2 && out < 4 && !can_send ? out - 1 : 3;
  }

  // UnSACKed bytes below this point are deemed lost: those with more than DupThresh - 1 segments'
  // worth SACKed above them, or the first hole after DupThresh duplicate ACKs.
  uint32_t LostBoundary() const {
    if (rto_loss) return snd_max;
    size_t thresh = DupThresh();
    size_t above = 0;
    // Example with mss 1000, a threshold of 3, snd_una 2000, and [3000, 4000) and [5000, 7000)
    // SACKed. From the top, 2000 bytes are not more than 2 * 1000; with the next range it is 3000,
    // so 3000 is returned. Bytes 2000 to 3000 count as lost, while the hole at 4000 may still be
    // on its way.
    for (auto it = scoreboard.rbegin(); it != scoreboard.rend(); ++it) {
      above += it->right - it->left;
      if (above > (thresh - 1) * mss) return it->left;
    }
    if (static_cast<size_t>(dupacks) >= thresh) {
      return scoreboard.empty() ? snd_una + std::min<uint32_t>(mss, snd_max - snd_una)
                                : scoreboard.front().left;
    }
    return snd_una;
  }

  // The estimate of bytes still in the network.
  size_t Pipe(uint32_t lost) const {
    // Adds what was sent above the lost boundary to what was resent below it. For una 2000, nxt
    // 8000, lost 3000 and SACKed [3000, 4000) and [5000, 7000), the first part is 5000 - 3000 =
    // 2000. Once 2000 to 3000 has been resent, high_rxt adds another 1000.
    uint32_t lo = Lt(lost, snd_una) ? snd_una : lost;
    uint32_t rx = Lt(high_rxt, snd_una) ? snd_una : high_rxt;
    return Unsacked(lo, snd_nxt) + Unsacked(snd_una, Lt(lo, rx) ? lo : rx);
  }

  // The first unSACKed range in [from, lost).
  std::optional<std::pair<uint32_t, uint32_t>> NextHole(uint32_t from, uint32_t lost) const {
    uint32_t at = from;
    // Relies on the scoreboard being sorted and disjoint. With [3000, 4000) SACKed and lost at
    // 5000, a search from 2000 gives {2000, 3000}; one from 3000 jumps over the range and gives
    // {4000, 5000}.
    for (const auto& r : scoreboard) {
      if (!Lt(at, lost)) return std::nullopt;
      if (Le(r.right, at)) continue;
      if (Lt(at, r.left)) return std::pair{at, Lt(r.left, lost) ? r.left : lost};
      at = r.right;
    }
    if (Lt(at, lost)) return std::pair{at, lost};
    return std::nullopt;
  }

  size_t SackedBytes() const {
    size_t n = 0;
    for (const auto& r : scoreboard) n += r.right - r.left;
    return n;
  }

  // Merges an ACK's SACK blocks; true when they tell of something new.
  bool UpdateScoreboard(const TcpOptions& o) {
    size_t before = SackedBytes();
    for (size_t i = 0; i < o.sack_blocks; ++i) {
      uint32_t l = o.sack[i].left, r = o.sack[i].right;
      // Empty, already acknowledged, or past what was sent: ignored.
      if (!Lt(l, r) || Le(r, snd_una) || Lt(snd_max, r)) continue;
      if (Lt(l, snd_una)) l = snd_una;
      // Finds the first range that touches or overlaps the block, then the loop widens the block
      // over its neighbours and the erased run is replaced by one entry. [4000, 5000) arriving
      // between [3000, 4000) and [5000, 6000) leaves the single range [3000, 6000).
      auto it = std::find_if(scoreboard.begin(), scoreboard.end(),
                             [&](const SackBlock& b) { return Le(l, b.right); });
      auto end = it;
      while (end != scoreboard.end() && Le(end->left, r)) {
        if (Lt(end->left, l)) l = end->left;
        if (Lt(r, end->right)) r = end->right;
        ++end;
      }
      it = scoreboard.erase(it, end);
      scoreboard.insert(it, SackBlock{l, r});
    }
    if (scoreboard.size() > kMaxScoreboard) scoreboard.resize(kMaxScoreboard);  // forgets the highest
    // Comparing totals detects news without tracking each block: a repeated SACK changes nothing
    // and so does not count as a fresh duplicate by itself.
    return SackedBytes() > before;
  }

  // Must follow a move of snd_una: ranges below it are dropped and one that straddles it is cut,
  // since the hole and pipe sums assume that the scoreboard starts at snd_una or later.
  void TrimScoreboard() {
    auto keep = std::find_if(scoreboard.begin(), scoreboard.end(),
                             [&](const SackBlock& b) { return Lt(snd_una, b.right); });
    scoreboard.erase(scoreboard.begin(), keep);
    if (!scoreboard.empty() && Lt(scoreboard.front().left, snd_una)) scoreboard.front().left = snd_una;
  }

  // recover marks the highest number sent so far; recovery ends when the ACK reaches it, so
  // several losses from one window halve the rate once. After a time-out cwnd starts from one
  // segment instead of ssthresh.
  void EnterSackRecovery(bool timeout) {
    ssthresh = std::max<size_t>(InFlight() / 2, 2 * size_t{mss});
    cwnd = timeout ? size_t{mss} : ssthresh;
    recover = snd_max;
    high_rxt = snd_una;
    in_recovery = true;
    rto_loss = timeout;
    rtt_seq.reset();
    // The peer may have dropped what it SACKed (RFC 2018): after a time-out the scoreboard starts over.
    if (timeout) scoreboard.clear();
  }

  // Resends lost ranges first, then new data, while the pipe leaves room in cwnd.
  void SackRecoveryOutput() {
    uint32_t lost = LostBoundary();
    for (;;) {
      size_t pipe = Pipe(lost);
      // An empty pipe lets one segment through even if cwnd is smaller than a segment, because
      // with nothing in the network no ACK would come to restart sending.
      if (pipe > 0 && pipe + mss > cwnd) break;
      uint32_t from = Lt(high_rxt, snd_una) ? snd_una : high_rxt;
      if (auto hole = NextHole(from, lost)) {
        uint32_t start = hole->first;
        size_t off = start - snd_una;
        core.retransmits.fetch_add(1, std::memory_order_relaxed);
        // A hole starting beyond the buffered bytes can only be the FIN's number, which has no
        // data behind it. Moving high_rxt in both branches is what makes the loop go forward.
        if (off < sndbuf.Size()) {
          size_t n = std::min({static_cast<size_t>(hole->second - start), size_t{mss}, sndbuf.Size() - off});
          SendSegment(start, n, 0);
          high_rxt = start + static_cast<uint32_t>(n);
        } else {
          if (fin_sent) SendSegment(start, 0, kTcpFin);
          high_rxt = hole->second;
        }
        continue;
      }
      size_t flight = InFlight();
      if (Unsent() == 0 || flight >= snd_wnd) break;
      size_t n = std::min({Unsent(), size_t{mss}, snd_wnd - flight});
      // A short piece is held back while more is queued behind it; if it is the last of the data
      // it goes out at once.
      if (n < mss && n < Unsent()) break;
      SendSegment(snd_nxt, n, 0);
      snd_nxt += static_cast<uint32_t>(n);
      if (Lt(snd_max, snd_nxt)) snd_max = snd_nxt;
    }
  }

  // Sends what the windows allow, then a FIN once everything queued has gone.
  void Output() {
    // Before the handshake is done the peer's window and segment size are not settled; SendSyn
    // handles those states on its own.
    if (!Synchronized()) return;
    if (in_recovery && sack_ok) SackRecoveryOutput();
    // limited adds one or two segments for the first duplicate ACKs without changing cwnd, so the
    // loss response still starts from the true congestion window.
    size_t window = std::min<size_t>(snd_wnd, cwnd + limited);
    while (!(in_recovery && sack_ok) && Unsent() > 0) {
      size_t flight = InFlight();
      if (flight >= window) break;
      size_t n = std::min({Unsent(), MaxBurst(), window - flight});
      // A short tail passes this test, since n then equals Unsent(); only a piece cut short by the
      // window waits. With nothing in flight even that goes, as no ACK would come to trigger
      // another try.
      if (n < Unsent() && n < mss && flight > 0) break;  // wait for a full segment while data is in flight
      if (n > mss && n < Unsent()) n -= n % mss;         // a run of whole segments, the rest after
      uint32_t seq = snd_nxt;
      SendSegment(seq, n, 0);
      if (!rtt_seq) {
        rtt_seq = seq + static_cast<uint32_t>(n);
        rtt_start = core.Now();
      }
      snd_nxt += static_cast<uint32_t>(n);
      if (Lt(snd_max, snd_nxt)) snd_max = snd_nxt;
    }
    // The FIN waits until the last byte has been sent, because its number directly follows the
    // data. It takes one sequence number but ignores the peer's window. A FIN sent again after a
    // time-out finds the state already changed, so neither transition repeats.
    if (fin_queued && !fin_sent && Unsent() == 0) {
      SendSegment(snd_nxt, 0, kTcpFin);
      fin_sent = true;
      snd_nxt += 1;
      snd_max = snd_nxt;
      if (state == State::Established) state = State::FinWait1;
      if (state == State::CloseWait) state = State::LastAck;
    }
    // Probing is needed only when the window is closed and nothing is in flight: otherwise the
    // retransmission timer already draws an answer. Without it, a lost window update would leave
    // both ends waiting.
    if (snd_wnd == 0 && Unsent() > 0 && InFlight() == 0) {
      if (!persist_at) persist_at = core.Now() + persist_backoff;
    } else {
      persist_at.reset();
    }
    ArmRto();
  }

  // Resends the first unacknowledged segment (or the FIN).
  void RetransmitFirst() {
    core.retransmits.fetch_add(1, std::memory_order_relaxed);
    rtt_seq.reset();
    // Counted up to snd_max rather than snd_nxt, and limited by sndbuf because the FIN is not in
    // it. An empty result with the FIN sent means the FIN alone is missing.
    size_t data = std::min<size_t>(sndbuf.Size(), snd_max - snd_una);
    if (data > 0) {
      SendSegment(snd_una, std::min<size_t>(data, mss), 0);
    } else if (fin_sent) {
      SendSegment(snd_una, 0, kTcpFin);
    }
  }

  // Keeps the first error, which is the cause the user should see. It does not take the flow out
  // of the table; callers other than CloseAll follow it with Remove().
  void Fail(const Error& e) {
    if (!error) error = e;
    state = State::Closed;
    WakeAll();
  }

  // A first sample of 100 ms gives srtt 100, rttvar 50 and an rto of 300 ms; a second one of 100
  // ms lowers rttvar to 37.5 and the rto to 250. The variance is updated before srtt, as it must
  // measure the distance from the old average.
  void UpdateRtt(Clock::duration r) {
    if (!have_rtt) {
      srtt = r;
      rttvar = r / 2;
      have_rtt = true;
    } else {
      auto diff = srtt > r ? srtt - r : r - srtt;
      rttvar = (rttvar * 3 + diff) / 4;
      srtt = (srtt * 7 + r) / 8;
    }
    rto = std::clamp<Clock::duration>(srtt + std::max<Clock::duration>(1ms, rttvar * 4), kMinRto, kMaxRto);
  }

  void OnAck(const TcpHeader& h, size_t payload_len);
  void OnData(const Packet& p);
  void OnTimers(Clock::time_point now);
  // Stops the sending timers, as nothing is left to resend, and keeps the flow in the table so
  // that a repeated FIN can still be acknowledged. OnTimers removes it when the wait is over.
  void EnterTimeWait() {
    state = State::TimeWait;
    rto_at.reset();
    persist_at.reset();
    timewait_at = core.Now() + kTimeWait;
    WakeAll();
  }
};

// ---- the user's stream ----

class TcpStream final : public common::net::Conn {
 public:
  TcpStream(std::shared_ptr<Stack::Core> core, std::shared_ptr<Tcb> t)
      : core_(std::move(core)), t_(std::move(t)) {}
  ~TcpStream() override { (void)Close(); }

  // Copies of the pointers go into the coroutine frame, so the stream may be destroyed during the
  // read: its Close() wakes the waiter, which then returns ErrClosed. The caller's buffer must
  // stay valid until the read ends, as the bytes are written straight into it.
  Task<Result<size_t>> Read(std::span<uint8_t> p) override {
    if (p.empty()) co_return size_t{0};
    auto core = core_;
    auto t = t_;
    auto op = DoRead(core, t, p);
    co_return co_await asio::co_spawn(core->ex, std::move(op), asio::use_awaitable);
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto core = core_;
    auto t = t_;
    auto op = DoWrite(core, t, b);
    co_return co_await asio::co_spawn(core->ex, std::move(op), asio::use_awaitable);
  }

  Task<Result<void>> CloseWrite() override {
    auto core = core_;
    auto t = t_;
    auto op = DoCloseWrite(core, t);
    co_return co_await asio::co_spawn(core->ex, std::move(op), asio::use_awaitable);
  }

  Result<void> Close() override {
    // The exchange makes a second call, or the destructor after an explicit close, do nothing. The
    // flag is set at once so that pending calls see it, while the protocol work waits for the
    // executor. Data queued for sending still goes out before the FIN.
    if (t_->user_closed.exchange(true)) return {};
    asio::post(core_->ex, [core = core_, t = t_] {
      t->WakeAll();
      if (t->state == State::Closed || t->state == State::TimeWait) return;
      if (t->rcvbuf.Size() > 0 || t->state == State::SynSent || t->state == State::SynReceived) {
        // Unread data is lost: tell the peer at once.
        t->SendSegment(t->snd_nxt, 0, kTcpRst);
        t->state = State::Closed;
        core->Remove(*t);
        return;
      }
      t->fin_queued = true;
      t->Output();
    });
    return {};
  }

  Addr LocalAddr() const override { return Addr::Tcp({t_->key.local_ip, t_->key.local_port}); }
  Addr RemoteAddr() const override { return Addr::Tcp({t_->key.remote_ip, t_->key.remote_port}); }
  Result<void> SetDeadline(Deadline d) override {
    StoreDeadline(t_->read_deadline, d);
    StoreDeadline(t_->write_deadline, d);
    Poke();
    return {};
  }
  Result<void> SetReadDeadline(Deadline d) override {
    StoreDeadline(t_->read_deadline, d);
    Poke();
    return {};
  }
  Result<void> SetWriteDeadline(Deadline d) override {
    StoreDeadline(t_->write_deadline, d);
    Poke();
    return {};
  }

 private:
  // Waiters took the old deadline into their wait, so they must wake to read the new one. The
  // store comes before the post, so they find the changed value.
  void Poke() {
    asio::post(core_->ex, [t = t_] { t->WakeAll(); });
  }

  static Task<Result<size_t>> DoRead(std::shared_ptr<Stack::Core> core, std::shared_ptr<Tcb> t,
                                     std::span<uint8_t> p) {
    Registration reg(t->readers, std::make_shared<common::sync::Parker>(core->ex));
    for (;;) {
      if (t->user_closed || core->closed) co_return Fail(common::errors::ErrClosed);
      // Buffered bytes are handed out before the error and end-of-stream tests, so what arrived
      // ahead of a reset or FIN is not lost to the reader.
      if (t->rcvbuf.Size() > 0) {
        size_t n = std::min(p.size(), t->rcvbuf.Size());
        t->rcvbuf.Peek(0, n, p.data());
        t->rcvbuf.Consume(n);
        // A window update once the window has opened by a segment or half the buffer (RFC 1122) and
        // to twice what the peer may still send: a reader that keeps up sends none, the ACKs of the
        // data carry its window. Counted as far as the window field can carry it.
        const auto wnd =
            static_cast<uint32_t>(std::min<uint64_t>(t->RcvWindow(), uint64_t{65535} << t->rcv_scale));
        const uint32_t known = t->KnownWindow();
        // Example with a buffer of 65536, mss 1460 and 5536 bytes still known to the peer. Reading
        // 4000 gives a window of 9536, whose half is below 5536, so no ACK goes out; after 8000 in
        // all it is 13536, half of that is 6768, and the update is sent.
        if (t->Synchronized() && !t->fin_received &&
            wnd >= known + std::min<size_t>(t->mss, t->rcvbuf.Capacity() / 2) && wnd / 2 >= known) {
          t->SendAck();
        }
        co_return n;
      }
      if (t->error) co_return Fail(*t->error);
      if (t->fin_received) co_return Fail(common::errors::ErrEOF);
      Deadline d = LoadDeadline(t->read_deadline);
      if (Passed(d)) co_return Fail(common::errors::ErrTimeout);
      co_await reg.Parker().Wait(d);
    }
  }

  static Task<Result<size_t>> DoWrite(std::shared_ptr<Stack::Core> core, std::shared_ptr<Tcb> t,
                                      std::span<const uint8_t> b) {
    Registration reg(t->writers, std::make_shared<common::sync::Parker>(core->ex));
    size_t done = 0;
    for (;;) {
      if (t->user_closed || core->closed) co_return Fail(common::errors::ErrClosed);
      // Tested on each round, so a write larger than the buffer can fail after part of it was
      // queued; the error then carries no count of the bytes already taken.
      if (t->error) co_return Fail(*t->error);
      if (t->fin_queued || t->state == State::Closed) co_return Fail(ErrBrokenPipe());
      if (done == b.size()) co_return done;
      Deadline d = LoadDeadline(t->write_deadline);
      if (Passed(d)) co_return Fail(common::errors::ErrTimeout);
      // While the handshake is unfinished nothing is queued and the writer just waits. Output()
      // runs after each append because no timer would send fresh data.
      if (t->Synchronized()) {
        size_t n = t->sndbuf.Append(b.subspan(done));
        done += n;
        if (n) t->Output();
        if (done == b.size()) co_return done;
      }
      co_await reg.Parker().Wait(d);
    }
  }

  static Task<Result<void>> DoCloseWrite(std::shared_ptr<Stack::Core> core, std::shared_ptr<Tcb> t) {
    if (t->user_closed || core->closed) co_return Fail(common::errors::ErrClosed);
    if (t->error) co_return Fail(*t->error);
    if (!t->fin_queued) {
      t->fin_queued = true;
      t->Output();
    }
    co_return Result<void>{};
  }

  std::shared_ptr<Stack::Core> core_;
  std::shared_ptr<Tcb> t_;
};

// ---- segment arrival ----

void Tcb::OnAck(const TcpHeader& h, size_t payload_len) {
  uint32_t ack = h.ack;
  if (Lt(snd_max, ack)) {
    SendAck();  // acknowledges what was never sent
    return;
  }
  size_t wnd = size_t{h.window} << snd_scale;
  bool sack_news = sack_ok && h.options.sack_blocks > 0 && UpdateScoreboard(h.options);
  if (Lt(snd_una, ack)) {
    size_t acked = ack - snd_una;
    // The ACK of a FIN covers one number more than the buffer holds: with 500 bytes and a FIN
    // outstanding, acked is 501 and 500 are consumed. Consuming before snd_una moves on keeps
    // sndbuf's first byte and snd_una in step.
    size_t data_acked = std::min(acked, sndbuf.Size());
    sndbuf.Consume(data_acked);
    if (rtt_seq && Le(*rtt_seq, ack)) {
      UpdateRtt(core.Now() - rtt_start);
      rtt_seq.reset();
    }
    snd_una = ack;
    // After a step back to snd_una, an ACK for the original copies can overtake snd_nxt. Without
    // this InFlight() would wrap to a huge number.
    if (Lt(snd_nxt, snd_una)) snd_nxt = snd_una;
    TrimScoreboard();
    retries = 0;
    rto_at.reset();
    persist_backoff = kMinRto;
    if (in_recovery && sack_ok) {
      if (Le(recover, ack)) {
        // Recovery from duplicate ACKs may have let cwnd differ from its target, so it is set to
        // ssthresh. After a time-out cwnd is still growing from one segment and keeps its value.
        if (!rto_loss) cwnd = ssthresh;
        in_recovery = rto_loss = false;
      } else if (rto_loss && cwnd < ssthresh) {
        cwnd += std::min<size_t>(acked, mss);  // slow start again after a time-out
      }
    } else if (in_recovery) {
      if (Lt(ack, recover)) {
        // Partial acknowledgement: resend the next hole and stay in recovery.
        RetransmitFirst();
        // Takes out what has left the network and adds one segment for the resend just made; the
        // test avoids an unsigned underflow when the ACK covers more than cwnd.
        cwnd = cwnd > acked ? cwnd - acked + mss : mss;
      } else {
        in_recovery = false;
        cwnd = std::min(ssthresh, InFlight() + mss);
      }
    } else if (cwnd < ssthresh) {
      cwnd += std::min<size_t>(acked, mss);
    } else {
      // Grows by about one segment per round trip: with mss 1460 and cwnd 14600 each ACK adds 146
      // bytes. The minimum of 1 keeps a very large window growing when the division gives zero.
      cwnd += std::max<size_t>(1, size_t{mss} * mss / cwnd);
    }
    dupacks = 0;
    limited = 0;
    writers.NotifyAll();
  } else if (ack == snd_una && payload_len == 0 && (wnd == snd_wnd || sack_news) && InFlight() > 0 &&
             !(h.flags & (kTcpSyn | kTcpFin))) {
    // Only a bare ACK that repeats snd_una with data outstanding counts, because a data segment or
    // window update repeats the number without any loss. With SACK, a changed window is tolerated
    // if the blocks report something new.
    ++dupacks;
    if (!in_recovery && dupacks <= 2) limited = static_cast<size_t>(dupacks) * mss;
    if (sack_ok) {
      // Requiring the ACK to have reached recover keeps leftovers of an earlier loss from halving
      // the rate again. recover starts at the ISS, so the first loss of a connection passes.
      if (!in_recovery && Le(recover, ack) && Lt(snd_una, LostBoundary())) {
        limited = 0;
        EnterSackRecovery(false);
      }
    } else if (static_cast<size_t>(dupacks) == DupThresh() && !in_recovery && Le(recover, ack)) {
      limited = 0;
      ssthresh = std::max<size_t>(InFlight() / 2, 2 * size_t{mss});
      recover = snd_max;
      in_recovery = true;
      RetransmitFirst();
      // The three duplicates mean three segments have left the network, so the window is widened
      // by as many; each further duplicate adds one more in the branch below.
      cwnd = ssthresh + 3 * size_t{mss};
    } else if (dupacks > 3 && in_recovery) {
      cwnd += mss;
    }
  }
  // Window update (RFC 9293: only from a newer segment).
  if (Lt(snd_wl1, h.seq) || (snd_wl1 == h.seq && Le(snd_wl2, ack))) {
    // Comes after the duplicate test above, which needs the old snd_wnd for comparison. Output()
    // at the end then works with the new one.
    if (wnd > snd_wnd) writers.NotifyAll();
    snd_wnd = static_cast<uint32_t>(std::min<size_t>(wnd, UINT32_MAX));
    snd_wl1 = h.seq;
    snd_wl2 = ack;
  }
  bool fin_acked = fin_sent && snd_una == snd_max;
  switch (state) {
    case State::FinWait1:
      if (fin_acked) state = State::FinWait2;
      break;
    case State::Closing:
      if (fin_acked) EnterTimeWait();
      break;
    case State::LastAck:
      if (fin_acked) {
        state = State::Closed;
        WakeAll();
        core.Remove(*this);
      }
      return;
    default:
      break;
  }
  Output();
}

void Tcb::OnData(const Packet& p) {
  const TcpHeader& h = *p.tcp;
  uint32_t seq = h.seq;
  std::span<const uint8_t> data = p.payload;
  bool fin = h.flags & kTcpFin;
  // Trim what was already received.
  if (Lt(seq, rcv_nxt)) {
    // Example: seq 1000 with 100 bytes and a FIN. At rcv_nxt 1100 skip equals the size, so the
    // data is old but the FIN, at 1100, is new and is kept. At 1101 the FIN was taken too, and the
    // whole segment is old.
    uint32_t skip = rcv_nxt - seq;
    if (skip > data.size()) {
      // Wholly old, its FIN (if any) included.
      data = {};
      fin = false;
      seq = rcv_nxt;
    } else {
      data = data.subspan(skip);
      seq = rcv_nxt;
    }
  }
  uint32_t wnd = RcvWindow();
  // Keep only what fits the window.
  size_t room = seq == rcv_nxt ? wnd : (Lt(seq, rcv_nxt + wnd) ? rcv_nxt + wnd - seq : 0);
  // The FIN sits after the last byte, so cutting the data puts it beyond the window as well; the
  // peer has to send both again.
  if (data.size() > room) {
    data = data.first(room);
    fin = false;
  }
  bool delivered_now = false;
  if (fin_received) {
    data = {};
    fin = false;
  }
  if (user_closed && !data.empty()) {
    // Nobody will read it any more.
    SendSegment(snd_nxt, 0, kTcpRst);
    Fail(ErrReset());
    core.Remove(*this);
    return;
  }
  if (seq == rcv_nxt) {
    // Noted before the loop below empties ooo, since a segment that fills a gap must be
    // acknowledged at once to end the peer's recovery.
    bool filled_gap = !ooo.empty();
    size_t n = rcvbuf.Append(data);
    Advance(static_cast<uint32_t>(n));
    delivered_now = n > 0;
    // Pull held segments that now join.
    while (!ooo.empty()) {
      // The map is ordered by offset, so its first entry decides: if it starts beyond rcv_off
      // there is still a gap. If it starts earlier, skip leaves out the bytes already delivered,
      // and an entry that is wholly old is just removed.
      auto it = ooo.begin();
      if (rcv_off < it->first) break;
      uint64_t skip = rcv_off - it->first;
      if (skip < it->second.size()) {
        std::span<const uint8_t> rest(it->second.data() + skip, it->second.size() - skip);
        size_t got = rcvbuf.Append(rest);
        Advance(static_cast<uint32_t>(got));
        if (got < rest.size()) {
          // No room after all: drop what is held, and stop reporting it.
          ooo.clear();
          ooo_bytes = 0;
          ooo_ranges.clear();
          break;
        }
      }
      ooo_bytes -= it->second.size();
      ooo.erase(it);
    }
    while (!ooo_ranges.empty() && ooo_ranges.begin()->first <= rcv_off) ooo_ranges.erase(ooo_ranges.begin());
    // Only the first FIN moves rcv_nxt: duplicates of it arrive here as empty segments.
    bool fin_now = !fin_received && (fin || (ooo_fin && *ooo_fin == rcv_nxt));
    // A FIN seen early counts once rcv_nxt reaches its recorded number. It takes one sequence
    // number, so the ACK sent below covers it.
    if (fin_now) {
      fin_received = true;
      ooo_fin.reset();
      Advance(1);
      switch (state) {
        case State::Established:
          state = State::CloseWait;
          break;
        case State::FinWait1:
          if (fin_sent && snd_una == snd_max) {
            EnterTimeWait();
          } else {
            state = State::Closing;
          }
          break;
        case State::FinWait2:
          EnterTimeWait();
          break;
        default:
          break;
      }
      delivered_now = true;
    }
    if (delivered_now) readers.NotifyAll();
    // Every second full segment is acknowledged (RFC 1122), the other within kDelayedAck; a short or
    // pushed segment with the packets read beside it; and at once a FIN, a gap filled or still
    // open, a duplicate, a window running low.
    const bool at_once =
        fin_now || filled_gap || !ooo.empty() || n < data.size() || RcvWindow() < 4 * size_t{mss};
    const bool prompt = data.size() < mss || (h.flags & kTcpPsh);
    // A super-segment counts as the segments it was cut from.
    unacked_segments += static_cast<int>(std::max<size_t>(1, data.size() / mss));
    if (at_once) {
      SendAck();
    } else if (prompt || unacked_segments >= 2) {
      // Full segments without a push wait for a second one, so a steady stream draws about one ACK
      // for two segments, or fewer when the read loop gathers several packets before the flush.
      core.AckSoon(*this);
    } else if (!delack_at) {
      delack_at = core.Now() + kDelayedAck;
    }
  } else if (!data.empty() || fin) {
    // Out of order: held within the window, then a duplicate acknowledgement.
    uint64_t off = rcv_off + (seq - rcv_nxt);
    // The bytes held are limited to the free receive space, as they must fit in rcvbuf once the
    // gap closes. A repeat of a segment with the same start is not stored again.
    if (!data.empty() && !ooo.contains(off) && ooo_bytes + data.size() <= wnd) {
      ooo.emplace(off, std::vector<uint8_t>(data.begin(), data.end()));
      ooo_bytes += data.size();
      AddOooRange(off, off + data.size());
    }
    // Set even when the segment was not stored, so that a repeated one puts its range first in the
    // SACK list.
    if (!data.empty()) last_ooo = off;
    if (fin) ooo_fin = seq + static_cast<uint32_t>(data.size());
    SendAck();
  }
}

void Stack::Core::InputTcp(const Packet& p) {
  const TcpHeader& h = *p.tcp;
  FlowKey key{p.dst, h.dst_port, p.src, h.src_port};
  auto it = flows.find(key);
  if (it == flows.end()) {
    // Without a flow only a plain SYN can go on. An RST is dropped silently and other segments are
    // refused with one, which tells a peer holding a dead connection to let go.
    if ((h.flags & (kTcpSyn | kTcpAck | kTcpRst)) != kTcpSyn) {
      if (!(h.flags & kTcpRst)) {
        refused.fetch_add(1, std::memory_order_relaxed);
        SendRst(p);
      }
      return;
    }
    // The accept queue is limited too, because finished handshakes leave half_open: without that
    // test a user who does not accept would let connections pile up to max_flows.
    if (!opt.accept_tcp || flows.size() >= opt.max_flows || half_open >= opt.max_half_open ||
        accept_queue.size() >= opt.max_half_open) {
      refused.fetch_add(1, std::memory_order_relaxed);
      SendRst(p);
      return;
    }
    auto t = std::make_shared<Tcb>(*this, key);
    t->accepted_side = true;
    t->state = State::SynReceived;
    t->irs = h.seq;
    t->rcv_nxt = h.seq + 1;
    t->iss = Isn(key);
    t->snd_una = t->iss;
    // The SYN itself takes one sequence number, so sending data starts at iss + 1, and the peer's
    // ACK must be exactly that.
    t->snd_nxt = t->iss + 1;
    t->snd_max = t->snd_nxt;
    uint16_t our_mss = MssForMtu(p.dst, opt.mtu);
    // The smaller of what our MTU allows and what the peer offers; 536 is the standard default
    // when the SYN names none.
    t->mss = std::min<uint16_t>(our_mss, h.options.mss.value_or(536));
    // Scaling works in both directions or not at all, so without the peer's offer both shifts stay
    // zero.
    if (h.options.window_scale) {
      t->peer_scale = true;
      t->snd_scale = std::min<uint8_t>(*h.options.window_scale, 14);
      t->rcv_scale = ScaleFor(opt.receive_buffer);
    }
    t->sack_ok = h.options.sack_permitted;
    t->recover = t->iss;
    t->snd_wnd = h.window;  // unscaled in a SYN
    t->snd_wl1 = h.seq;
    // For mss 1460 this gives 14600, ten segments. A small mss of 536 gives 5360, and a large one
    // of 8960 gives 17920, two segments, rather than ten times its size.
    t->cwnd = std::min<size_t>(10 * size_t{t->mss}, std::max<size_t>(2 * size_t{t->mss}, 14600));
    flows.emplace(key, t);
    ++half_open;
    t->SendSyn();
    return;
  }
  auto t = it->second;  // held: the flow may leave the table below
  if (t->state == State::SynSent) {
    if (h.flags & kTcpAck) {
      // An ACK for anything but our SYN belongs to an older connection, so it is answered with an
      // RST and the dial goes on. The same test comes before the RST check, so a stray RST with a
      // wrong ACK cannot fail the dial.
      if (h.ack != t->iss + 1) {
        if (!(h.flags & kTcpRst)) SendRst(p);
        return;
      }
      if (h.flags & kTcpRst) {
        t->Fail(ErrRefused());
        Remove(*t);
        return;
      }
    } else if (h.flags & kTcpRst) {
      return;
    }
    if (!(h.flags & kTcpSyn)) return;
    t->irs = h.seq;
    t->rcv_nxt = h.seq + 1;
    t->mss = std::min<uint16_t>(t->mss, h.options.mss.value_or(536));
    if (h.options.window_scale) {
      t->snd_scale = std::min<uint8_t>(*h.options.window_scale, 14);
    } else {
      // We offered a scale but the peer did not take it up, so the windows we send from here on
      // must be unscaled.
      t->rcv_scale = 0;
    }
    t->sack_ok = h.options.sack_permitted;
    if (!(h.flags & kTcpAck)) return;  // simultaneous open is not offered to dialers
    t->snd_una = h.ack;
    t->snd_wnd = h.window;  // unscaled in a SYN
    t->snd_wl1 = h.seq;
    t->snd_wl2 = h.ack;
    t->state = State::Established;
    t->rto_at.reset();
    t->retries = 0;
    // Resent SYNs doubled the time-out; data starts again from the initial value until UpdateRtt
    // has a sample.
    t->rto = kInitialRto;
    t->cwnd = std::min<size_t>(10 * size_t{t->mss}, std::max<size_t>(2 * size_t{t->mss}, 14600));
    t->SendAck();
    t->connect_waiters.NotifyAll();
    t->Output();
    return;
  }

  // Acceptability (RFC 9293 3.10.7.4).
  uint32_t len =
      static_cast<uint32_t>(p.payload.size()) + ((h.flags & kTcpFin) ? 1 : 0) + ((h.flags & kTcpSyn) ? 1 : 0);
  uint32_t wnd = t->RcvWindow();
  bool ok;
  // A segment that starts before rcv_nxt passes even when wholly old: OnData trims it and sees
  // that it is acknowledged, which the peer needs if our earlier ACK was lost. With a closed
  // window only a bare segment exactly at rcv_nxt is acceptable.
  if (len == 0) {
    ok = wnd == 0 ? h.seq == t->rcv_nxt : (Le(t->rcv_nxt, h.seq) && Lt(h.seq, t->rcv_nxt + wnd));
  } else {
    ok = wnd != 0 && ((Le(t->rcv_nxt, h.seq) && Lt(h.seq, t->rcv_nxt + wnd)) ||
                      (Le(t->rcv_nxt, h.seq + len - 1) && Lt(h.seq + len - 1, t->rcv_nxt + wnd)) ||
                      Lt(h.seq, t->rcv_nxt));
  }
  if (t->state == State::TimeWait && (h.flags & kTcpFin)) {
    t->SendAck();  // our last ACK was lost
    return;
  }
  if (!ok) {
    // An unacceptable bare ACK gets no answer: two ends whose answers are out of each other's window
    // would otherwise trade ACKs forever.
    if (!(h.flags & kTcpRst) && len > 0) t->SendAck();
    // A zero-window probe still carries the peer's acknowledgement.
    if (!(h.flags & kTcpRst) && (h.flags & kTcpAck) && t->Synchronized()) t->OnAck(h, p.payload.size());
    return;
  }
  if (h.flags & kTcpRst) {
    // A finished stream stays finished (RFC 1337): a duplicate of our last ACK can draw an RST from a
    // peer that has already closed.
    if (t->state == State::TimeWait) return;
    // Only an exact match resets (RFC 5961); anything else in the window gets a challenge ACK.
    if (h.seq != t->rcv_nxt) {
      t->SendAck();
      return;
    }
    bool was_half_open = t->state == State::SynReceived;
    if (was_half_open) --half_open;
    t->Fail(ErrReset());
    t->state = State::Closed;
    Remove(*t);
    return;
  }
  if (h.flags & kTcpSyn) {
    if (t->state == State::SynReceived && h.seq + 1 == t->rcv_nxt) {
      t->SendSyn();  // the peer did not get our SYN-ACK
      return;
    }
    t->SendAck();  // challenge ACK (RFC 5961)
    return;
  }
  if (!(h.flags & kTcpAck)) return;
  if (t->state == State::SynReceived) {
    if (h.ack != t->iss + 1) {
      SendRst(p);
      return;
    }
    // The first ACK of our SYN completes the handshake. snd_una is moved here, so the OnAck call
    // below finds nothing newly acknowledged and, with nothing in flight, no duplicate either.
    // Data in this same segment goes on to OnData.
    --half_open;
    t->state = State::Established;
    t->snd_una = h.ack;
    t->snd_wnd = size_t{h.window} << t->snd_scale;
    t->snd_wl1 = h.seq;
    t->snd_wl2 = h.ack;
    t->rto_at.reset();
    t->retries = 0;
    t->rto = kInitialRto;
    // The stream is created here so that data arriving before the user accepts is already received
    // into its Tcb. If the stream is dropped from the queue, its destructor closes the flow.
    auto conn = std::make_shared<TcpStream>(shared_from_this(), t);
    t->delivered = true;
    accept_queue.push_back({conn, {key.remote_ip, key.remote_port}, {key.local_ip, key.local_port}});
    accept_waiters.NotifyAll();
  }
  t->OnAck(h, p.payload.size());
  // OnAck may have finished the connection and taken the flow out of the table; the local t keeps
  // the object alive, and data must not be fed to it any more.
  if (t->state == State::Closed || t->state == State::TimeWait) {
    if (t->state == State::TimeWait && (h.flags & kTcpFin)) t->SendAck();
    return;
  }
  if (!p.payload.empty() || (h.flags & kTcpFin)) t->OnData(p);
}

void Tcb::OnTimers(Clock::time_point now) {
  if (timewait_at && now >= *timewait_at) {
    state = State::Closed;
    core.Remove(*this);
    return;
  }
  if (delack_at && now >= *delack_at) SendAck();
  if (persist_at && now >= *persist_at) {
    persist_at.reset();
    // The state is tested again because the window may have opened since the timer was set. The
    // probe byte is real stream data and counts as in flight, so from here the retransmission
    // timer repeats it.
    if (snd_wnd == 0 && Unsent() > 0 && InFlight() == 0) {
      // Zero-window probe: one byte past the window.
      SendSegment(snd_nxt, 1, 0);
      snd_nxt += 1;
      if (Lt(snd_max, snd_nxt)) snd_max = snd_nxt;
      persist_backoff = std::min<Clock::duration>(persist_backoff * 2, kMaxRto);
      rto_at = now + rto;
    }
  }
  if (rto_at && now >= *rto_at) {
    rto_at.reset();
    int limit = Synchronized() ? kMaxRetries : kSynRetries;
    // retries goes back to zero on new acknowledgements, so the limit counts expiries in a row
    // without progress, not over the connection's life.
    if (++retries > limit) {
      if (state == State::SynReceived) --core.half_open;
      SendSegment(snd_nxt, 0, kTcpRst);
      Fail(ErrTimedOut());
      core.Remove(*this);
      return;
    }
    rto = std::min<Clock::duration>(rto * 2, kMaxRto);
    if (!Synchronized()) {
      SendSyn();
      return;
    }
    // A closed window takes the path below instead, where the byte of a lost probe is sent again.
    // Here snd_nxt is left in place: rto_loss marks the unSACKed bytes as lost and high_rxt walks
    // through them.
    if (sack_ok && snd_wnd > 0 && InFlight() > 0) {
      // Loss by time-out: one segment, and everything unSACKed resent as the ACKs come back.
      dupacks = 0;
      EnterSackRecovery(true);
      Output();
      if (!rto_at) rto_at = now + rto;
      return;
    }
    // Loss by time-out: back to one segment and go back N.
    ssthresh = std::max<size_t>(InFlight() / 2, 2 * size_t{mss});
    cwnd = mss;
    in_recovery = false;
    dupacks = 0;
    recover = snd_max;
    // Must come after ssthresh was taken from InFlight(), which this turns into zero. Unsent()
    // then covers the whole buffer, so Output() sends it again from the front.
    snd_nxt = snd_una;
    bool fin_out = fin_sent;
    if (fin_out && snd_una != snd_max && sndbuf.Size() == 0) {
      core.retransmits.fetch_add(1, std::memory_order_relaxed);
      SendSegment(snd_una, 0, kTcpFin);
      snd_nxt = snd_max;
      rto_at = now + rto;
      return;
    }
    if (fin_out) fin_sent = false;  // resent after the data
    rtt_seq.reset();
    core.retransmits.fetch_add(1, std::memory_order_relaxed);
    // A window of one lets Output() send the single probe byte. The true value is put back
    // afterwards, so no more than that goes out until the peer opens its window.
    size_t saved_wnd = snd_wnd;
    if (snd_wnd == 0) snd_wnd = 1;  // a lost probe goes again
    Output();
    snd_wnd = static_cast<uint32_t>(saved_wnd);
    if (!rto_at) rto_at = now + rto;
  }
}

void Stack::Core::RunTimers() {
  auto now = Now();
  // The flows are copied first because OnTimers can call Remove(), which would invalidate the map
  // iterator. The shared_ptr copies also keep a removed Tcb alive until its call returns.
  std::vector<std::shared_ptr<Tcb>> all;
  all.reserve(flows.size());
  for (auto& [k, t] : flows) {
    if (t->rto_at || t->persist_at || t->timewait_at || t->delack_at) all.push_back(t);
  }
  for (auto& t : all) t->OnTimers(now);
}

void Stack::Core::AckSoon(Tcb& t) {
  // Outside the read loop, as when packets are given to Stack::Input directly, there is no batch
  // to wait for and the ACK goes out at once.
  if (!reading) return t.SendAck();
  if (!t.ack_due) {
    t.ack_due = true;
    acks_due.push_back(t.shared_from_this());
  }
  if (!ack_flush_posted) {
    ack_flush_posted = true;
    asio::post(ex, [self = shared_from_this()] { self->FlushAcks(); });
  }
}

void Stack::Core::FlushAcks() {
  ack_flush_posted = false;
  // The list is moved out before the loop so that new entries gather in an empty one. It holds
  // shared_ptrs, so a flow removed since it was queued is still valid here and is passed over by
  // its state.
  auto due = std::move(acks_due);
  acks_due.clear();
  for (auto& t : due) {
    t->ack_due = false;
    // Nothing owed once another segment carried the acknowledgement.
    if (t->unacked_segments > 0 && t->state != State::Closed) t->SendAck();
  }
}

// Erasing may release the table's last pointer, so the caller must hold one of its own. Comparing
// the pointer as well as the key protects a newer flow with the same addresses. The local port is
// given back only for dialled flows, since accepted ones did not reserve it.
void Stack::Core::Remove(Tcb& t) {
  t.rto_at.reset();
  t.persist_at.reset();
  t.timewait_at.reset();
  t.delack_at.reset();
  auto it = flows.find(t.key);
  if (it != flows.end() && it->second.get() == &t) {
    if (!t.accepted_side) ports_in_use.erase({t.key.local_ip, t.key.local_port});
    flows.erase(it);
  }
}

void Stack::Core::CloseAll() {
  // The table is emptied first, so nothing met during the loop can find or change it. Fail() wakes
  // the users, who then see ErrClosed unless an earlier error was recorded.
  auto all = std::move(flows);
  flows.clear();
  for (auto& [k, t] : all) {
    if (t->Synchronized()) t->SendSegment(t->snd_nxt, 0, kTcpRst);
    t->Fail(common::errors::ErrClosed);
  }
  // Queued streams hold the core and the core holds the queue; clearing it breaks that circle.
  // Acceptors and UDP receivers are then woken to find closed set.
  accept_queue.clear();
  accept_waiters.NotifyAll();
  udp_waiters.NotifyAll();
}

std::optional<uint16_t> Stack::Core::PickPort(const IP& ip) {
  uint16_t start;
  RAND_bytes(reinterpret_cast<unsigned char*>(&start), sizeof start);
  // Covers 60999 - 32768 + 1 = 28232 ports. The random start is followed by a walk that wraps, so
  // offset 28231 gives port 60999 and the next try is 32768; each port is tried once. The port is
  // not reserved here: callers insert it before they next suspend.
  const uint32_t range = kEphemeralLast - kEphemeralFirst + 1;
  for (uint32_t i = 0; i < range; ++i) {
    uint16_t port = static_cast<uint16_t>(kEphemeralFirst + (start + i) % range);
    if (!ports_in_use.contains({ip, port})) return port;
  }
  return std::nullopt;
}

// ---- UDP ----

struct Stack::Core::UdpEndpoint : common::net::PacketConn, std::enable_shared_from_this<UdpEndpoint> {
  UdpEndpoint(std::shared_ptr<Core> c, AddrPort l) : core(std::move(c)), local(std::move(l)) {}
  ~UdpEndpoint() override { (void)Close(); }

  std::shared_ptr<Core> core;
  AddrPort local;
  // Kept apart from the endpoint so that a pending read can hold the queue and its waiters after
  // the endpoint is gone.
  struct Shared {
    std::deque<Datagram> queue;
    size_t bytes = 0;
    Waiters readers;
    std::atomic<bool> closed{false};
    std::atomic<int64_t> read_deadline{0};
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto c = core;
    auto sh = s;
    auto op = DoRead(c, sh, buf);
    co_return co_await asio::co_spawn(c->ex, std::move(op), asio::use_awaitable);
  }
  static Task<Result<ReadResult>> DoRead(std::shared_ptr<Core> c, std::shared_ptr<Shared> sh,
                                         std::span<uint8_t> buf) {
    Registration reg(sh->readers, std::make_shared<common::sync::Parker>(c->ex));
    for (;;) {
      if (sh->closed || c->closed) co_return Fail(common::errors::ErrClosed);
      if (!sh->queue.empty()) {
        Datagram d = std::move(sh->queue.front());
        sh->queue.pop_front();
        sh->bytes -= d.payload.size();
        // One read takes one datagram: what does not fit in the buffer is dropped with it, not
        // kept for the next read. The returned count is the number of bytes copied.
        size_t n = std::min(buf.size(), d.payload.size());
        if (n) std::memcpy(buf.data(), d.payload.data(), n);
        co_return ReadResult{n, common::net::Socksaddr::From(d.source)};
      }
      Deadline dl = LoadDeadline(sh->read_deadline);
      if (Passed(dl)) co_return Fail(common::errors::ErrTimeout);
      co_await reg.Parker().Wait(dl);
    }
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const common::net::Socksaddr& to) override {
    if (s->closed) co_return Fail(common::errors::ErrClosed);
    if (!to.IsIP()) co_return Fail(Error("netstack: udp destination must be an address"));
    IP dst = to.addr.Unmap();
    if (dst.Is4() != local.Addr().Is4()) co_return Fail(Error("netstack: udp destination of another family"));
    auto c = core;
    // The packet is built before returning, so the caller may reuse its buffer at once. Success
    // means that the packet was posted, not that it was sent.
    auto pkt =
        std::make_shared<std::vector<uint8_t>>(BuildUdp(local.Addr(), dst, {local.Port(), to.port}, buf));
    asio::post(c->ex, [c, pkt] { c->Emit(*pkt); });
    co_return buf.size();
  }
  Result<void> Close() override {
    if (s->closed.exchange(true)) return {};
    asio::post(core->ex, [c = core, sh = s, l = local] {
      sh->readers.NotifyAll();
      auto it = c->udp_bound.find(l);
      if (it != c->udp_bound.end() && it->second.expired()) c->udp_bound.erase(it);
      auto it2 = c->udp_bound.find(l);
      if (it2 != c->udp_bound.end()) {
        // Comparing the shared state makes sure that the entry is this endpoint's own. The port is
        // released in the same posted step, so the address cannot be bound again before the old
        // entry is gone.
        auto ep = it2->second.lock();
        if (!ep || ep->s == sh) c->udp_bound.erase(it2);
      }
      c->ports_in_use.erase({l.Addr(), l.Port()});
    });
    return {};
  }
  Addr LocalAddr() const override { return Addr::Udp(local); }
  Result<void> SetDeadline(Deadline t) override { return SetReadDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override {
    StoreDeadline(s->read_deadline, t);
    asio::post(core->ex, [sh = s] { sh->readers.NotifyAll(); });
    return {};
  }
  // WriteTo does not wait for anything, so there is no write for a deadline to end.
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
};

void Stack::Core::InputUdp(std::span<const uint8_t> raw, const Packet& p) {
  AddrPort dst{p.dst, p.udp->dst_port};
  auto it = udp_bound.find(dst);
  // A bound endpoint comes before the general queue, and one that is full drops the datagram
  // rather than passing it on. A closed or destroyed endpoint counts as not bound, even if its
  // entry has not been erased yet.
  if (it != udp_bound.end()) {
    if (auto ep = it->second.lock(); ep && !ep->s->closed) {
      if (ep->s->bytes + p.payload.size() > opt.receive_buffer) return;  // a full socket drops
      ep->s->queue.push_back({{p.src, p.udp->src_port}, dst, {p.payload.begin(), p.payload.end()}});
      ep->s->bytes += p.payload.size();
      ep->s->readers.NotifyAll();
      return;
    }
  }
  if (opt.accept_udp) {
    if (udp_queued_bytes + p.payload.size() > opt.receive_buffer) return;
    udp_queue.push_back({{p.src, p.udp->src_port}, dst, {p.payload.begin(), p.payload.end()}});
    udp_queued_bytes += p.payload.size();
    udp_waiters.NotifyAll();
    return;
  }
  refused.fetch_add(1, std::memory_order_relaxed);
  SendPortUnreachable(raw, p);
}

void Stack::Core::InputIcmp(const Packet& p) {
  const IcmpHeader& h = *p.icmp;
  bool v4 = p.protocol == kProtoICMP;
  if (!opt.icmp_echo || h.type != (v4 ? kIcmpEchoRequest : kIcmp6EchoRequest)) return;
  // A stack that accepts for any address also answers echo requests for any address; one that only
  // dials answers just for its own.
  if (!opt.accept_tcp && !opt.accept_udp && !IsLocal(p.dst)) return;
  IcmpHeader reply{static_cast<uint8_t>(v4 ? kIcmpEchoReply : kIcmp6EchoReply), 0, h.rest};
  Emit(BuildIcmp(p.dst, p.src, reply, p.payload));
}

void Stack::Core::Input(std::span<const uint8_t> raw) {
  if (closed) return;
  packets_in.fetch_add(1, std::memory_order_relaxed);
  bool verify = true;
  if (opt.vnet_hdr) {
    if (raw.size() < kVnetHdrLen) {
      malformed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The header is taken off here, so raw starts at the IP packet for the parser and for the
    // quote in SendPortUnreachable. The ECN bit is masked out before the type is compared, since
    // it can accompany either TCP type.
    const VnetHeader v = ReadVnetHeader(raw.data());
    raw = raw.subspan(kVnetHdrLen);
    // TCP super-segments are taken as one run; runs of datagrams are never asked for.
    const uint8_t gso = v.gso_type & ~kGsoEcn;
    if (gso != kGsoNone && gso != kGsoTcpV4 && gso != kGsoTcpV6) {
      malformed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The kernel's own packets leave the checksum to the device, or it has checked it already.
    verify = !(v.flags & (kVnetNeedsCsum | kVnetDataValid));
  }
  auto p = Parse(raw, verify);
  // A multicast or unspecified source cannot be the other end of a flow, and answers such as an
  // RST would be sent to it.
  if (!p || p->src.IsMulticast() || p->src.IsUnspecified()) {
    malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (p->tcp) {
    InputTcp(*p);
  } else if (p->udp) {
    InputUdp(raw, *p);
  } else if (p->icmp) {
    InputIcmp(*p);
  }
}

// ---- Stack ----

Stack::Stack(asio::any_io_executor ex, PacketSource source, Options options)
    : core_(std::make_shared<Core>(std::move(ex), std::move(source), std::move(options))) {}

Stack::~Stack() { Close(); }

void Stack::Start() {
  auto core = core_;
  if (core->source.read) {
    // The loop holds the core, and the buffer is reused for each packet, so whatever must outlast
    // Input() is copied there. A failed read ends the loop without closing the stack; reading is
    // set around the call alone, so ACKs are gathered only for packets from this loop.
    asio::co_spawn(
        core->ex,
        [core]() -> Task<void> {
          std::vector<uint8_t> buf(kMaxRead);
          while (!core->closed) {
            auto n = co_await core->source.read(buf);
            if (!n || core->closed) break;
            core->reading = true;
            core->Input({buf.data(), *n});
            core->reading = false;
          }
        },
        asio::detached);
  }
  asio::co_spawn(
      core->ex,
      [core]() -> Task<void> {
        asio::steady_timer timer(core->ex);
        // Timers are looked at every 10 ms, so they fire up to about that much late; a 40 ms
        // delayed ACK may take around 50. The flag is tested again after the wait because the
        // stack may have closed during it.
        while (!core->closed) {
          timer.expires_after(10ms);
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (core->closed) break;
          core->RunTimers();
        }
      },
      asio::detached);
}

void Stack::Close() {
  // The flag stops new input and calls at once; the flows are torn down later on the executor,
  // which must still run for the resets to go out. Further calls, including the one from the
  // destructor, do nothing.
  if (core_->closed.exchange(true)) return;
  asio::post(core_->ex, [core = core_] { core->CloseAll(); });
}

void Stack::Input(std::span<const uint8_t> packet) { core_->Input(packet); }
void Stack::RunTimers() { core_->RunTimers(); }

Counters Stack::Stats() const {
  // The counters are loaded one after another, so while traffic runs they need not belong to the
  // same moment.
  return {core_->packets_in.load(), core_->packets_out.load(), core_->malformed.load(), core_->refused.load(),
          core_->retransmits.load()};
}

namespace {

const common::Prefix* LocalFor(const Options& o, const IP& dst) {
  // Picks the first prefix of the destination's family; there is no longest-prefix match, so the
  // order of local_prefixes decides the source address.
  for (const auto& p : o.local_prefixes) {
    if (p.Addr().Is4() == dst.Is4()) return &p;
  }
  return nullptr;
}

Task<Result<ConnPtr>> DoDial(std::shared_ptr<Stack::Core> core, AddrPort dst) {
  if (core->closed) co_return Fail(common::errors::ErrClosed);
  IP rip = dst.Addr().Unmap();
  const common::Prefix* local = LocalFor(core->opt, rip);
  if (!local) co_return Fail(ErrNoAddress());
  if (core->flows.size() >= core->opt.max_flows) co_return Fail(ErrFlowLimit());
  // Nothing suspends between this choice and the insertion below, so another dial on the executor
  // cannot take the same port.
  auto port = core->PickPort(local->Addr());
  if (!port) co_return Fail(ErrNoPorts());
  FlowKey key{local->Addr(), *port, rip, dst.Port()};
  auto t = std::make_shared<Tcb>(*core, key);
  t->state = State::SynSent;
  t->iss = core->Isn(key);
  t->snd_una = t->iss;
  t->snd_nxt = t->iss + 1;
  t->snd_max = t->snd_nxt;
  t->recover = t->iss;
  t->mss = MssForMtu(local->Addr(), core->opt.mtu);
  t->rcv_scale = ScaleFor(core->opt.receive_buffer);
  core->ports_in_use.insert({key.local_ip, key.local_port});
  core->flows.emplace(key, t);
  t->SendSyn();
  // Made before the wait so that it guards the flow: if this coroutine ends without returning it,
  // the stream's destructor closes the half-open connection and frees the port.
  auto conn = std::make_shared<TcpStream>(core, t);
  Registration reg(t->connect_waiters, std::make_shared<common::sync::Parker>(core->ex));
  for (;;) {
    // The recorded error is tested before the closed flag because a refused or timed-out dial also
    // leaves SynSent, and would otherwise be taken for a connection.
    if (t->error) co_return Fail(common::Wrapf(*t->error, "dial tcp {}: {}", dst.String(), t->error->Text()));
    if (core->closed) co_return Fail(common::errors::ErrClosed);
    if (t->state != State::SynSent) break;
    co_await reg.Parker().Wait();
  }
  t->delivered = true;
  co_return ConnPtr(conn);
}

Task<Result<AcceptedTCP>> DoAccept(std::shared_ptr<Stack::Core> core) {
  Registration reg(core->accept_waiters, std::make_shared<common::sync::Parker>(core->ex));
  for (;;) {
    if (core->closed) co_return Fail(common::errors::ErrClosed);
    if (!core->accept_queue.empty()) {
      AcceptedTCP a = std::move(core->accept_queue.front());
      core->accept_queue.pop_front();
      co_return a;
    }
    co_await reg.Parker().Wait();
  }
}

Task<Result<Datagram>> DoReceiveUdp(std::shared_ptr<Stack::Core> core) {
  Registration reg(core->udp_waiters, std::make_shared<common::sync::Parker>(core->ex));
  for (;;) {
    if (core->closed) co_return Fail(common::errors::ErrClosed);
    if (!core->udp_queue.empty()) {
      Datagram d = std::move(core->udp_queue.front());
      core->udp_queue.pop_front();
      // Gives the room back to InputUdp, which drops datagrams once the queued bytes would exceed
      // the receive buffer.
      core->udp_queued_bytes -= d.payload.size();
      co_return d;
    }
    co_await reg.Parker().Wait();
  }
}

Task<Result<PacketConnPtr>> DoListenUdp(std::shared_ptr<Stack::Core> core, AddrPort local) {
  if (core->closed) co_return Fail(common::errors::ErrClosed);
  IP ip = local.Addr().Unmap();
  // An unspecified address is replaced by a real local one, because InputUdp looks up the exact
  // destination and would not find a wildcard. An invalid address is treated as IPv4.
  if (!ip.IsValid() || ip.IsUnspecified()) {
    const common::Prefix* p = LocalFor(core->opt, ip.IsValid() ? ip : IP::V4(0, 0, 0, 0));
    if (!p) co_return Fail(ErrNoAddress());
    ip = p->Addr();
  } else if (!core->IsLocal(ip)) {
    co_return Fail(Error(fmt::format("netstack: {} is not a local address", ip.String())));
  }
  uint16_t port = local.Port();
  if (port == 0) {
    auto p = core->PickPort(ip);
    if (!p) co_return Fail(ErrNoPorts());
    port = *p;
  } else if (core->ports_in_use.contains({ip, port})) {
    co_return Fail(Error("address already in use"));
  }
  // UDP endpoints and TCP flows count against max_flows together here, while the TCP paths compare
  // the number of flows alone.
  if (core->udp_bound.size() + core->flows.size() >= core->opt.max_flows) co_return Fail(ErrFlowLimit());
  AddrPort bound{ip, port};
  auto ep = std::make_shared<Stack::Core::UdpEndpoint>(core, bound);
  core->udp_bound[bound] = ep;
  core->ports_in_use.insert({ip, port});
  co_return PacketConnPtr(ep);
}

}  // namespace

Task<Result<ConnPtr>> Stack::DialTCP(AddrPort destination) {
  // The local copy keeps the core alive while the operation runs, even if the Stack is destroyed
  // meanwhile. Spawning on core->ex moves the work to the executor that owns the flow table, and
  // the caller resumes with the result.
  auto core = core_;
  auto op = DoDial(core, destination);
  co_return co_await asio::co_spawn(core->ex, std::move(op), asio::use_awaitable);
}

Task<Result<PacketConnPtr>> Stack::ListenUDP(AddrPort local) {
  auto core = core_;
  auto op = DoListenUdp(core, local);
  co_return co_await asio::co_spawn(core->ex, std::move(op), asio::use_awaitable);
}

Task<Result<AcceptedTCP>> Stack::AcceptTCP() {
  auto core = core_;
  auto op = DoAccept(core);
  co_return co_await asio::co_spawn(core->ex, std::move(op), asio::use_awaitable);
}

Task<Result<Datagram>> Stack::ReceiveUDP() {
  auto core = core_;
  auto op = DoReceiveUdp(core);
  co_return co_await asio::co_spawn(core->ex, std::move(op), asio::use_awaitable);
}

Task<Result<void>> Stack::SendUDP(AddrPort source, AddrPort destination, std::span<const uint8_t> payload) {
  // Unmapping turns an IPv4 address in IPv6 form into plain IPv4, so a mixed pair of forms still
  // compares as one family. The source is not checked against local_prefixes, so an answer can
  // come from whatever address a received datagram was sent to.
  IP s = source.Addr().Unmap(), d = destination.Addr().Unmap();
  if (!s.IsValid() || s.Is4() != d.Is4())
    co_return Fail(Error("netstack: udp addresses of different families"));
  auto core = core_;
  auto pkt =
      std::make_shared<std::vector<uint8_t>>(BuildUdp(s, d, {source.Port(), destination.Port()}, payload));
  asio::post(core->ex, [core, pkt] { core->Emit(*pkt); });
  co_return Result<void>{};
}

}  // namespace lib::netstack
