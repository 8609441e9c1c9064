/*
 * Runs a WireGuard device in userspace: IP packets written to it are routed to a peer, sealed and
 * queued for the bind, while datagrams from the bind are classified, opened and queued for
 * TunRead. A packet that finds no usable session is staged and starts a handshake. One index table
 * leads from the receiver field of an incoming message to a pending handshake or a session. The
 * send, receive and timer loops share State without a lock, so whatever touches it must run on the
 * device's executor. The first successful configuration starts the loops, and closing clears the
 * state and wakes the waiters.
 */
#include "transport/wireguard/device.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>

#include "common/sync/parker.h"
#include "lib/crypto/digest.h"
#include "transport/wireguard/amnezia.h"
#include "transport/wireguard/noise.h"
#include "transport/wireguard/replay.h"
#include "transport/wireguard/uapi.h"

namespace transport::wireguard {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

namespace {

constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
// A full staging queue gives up its oldest packet (SendToPeer), while a full send or tun queue
// refuses the newest (Queue, HandleTransport).
constexpr size_t kMaxStaged = 128;
constexpr size_t kMaxQueued = 1024;
// Timers are looked at only this often, so one that is due can fire about 100 ms late.
constexpr auto kTimerTick = std::chrono::milliseconds(100);
// A peer's initiations closer together than this are dropped (replayed or flooding).
constexpr auto kInitiationMinGap = std::chrono::milliseconds(20);

const common::Error& ErrDeviceClosed() {
  static const common::Error e = common::errors::ErrClosed;
  return e;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

void Random(std::span<uint8_t> out) { (void)lib::crypto::RandomBytes(out); }

uint32_t RandomU32() {
  uint32_t v;
  Random(std::span(reinterpret_cast<uint8_t*>(&v), sizeof(v)));
  return v;
}

// One session. The peer addresses us by local_index and we address it by remote_index.
// send_counter is the nonce of the next packet, so it must never repeat under the same key.
struct Keypair {
  TransportCipher send, receive;
  uint64_t send_counter = 0;
  ReplayWindow replay;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;
  TimePoint created;
};

struct Peer {
  PeerKeys keys;
  std::optional<common::AddrPort> endpoint;
  uint16_t persistent_keepalive = 0;
  std::vector<common::Prefix> allowed_ips;

  HandshakeState hs;
  // current seals what we send; previous still opens packets that were in flight at the last
  // rotation; next is a session we answered as responder, held back until the initiator's first
  // packet proves that it has the keys.
  std::shared_ptr<Keypair> current, previous, next;
  std::deque<std::vector<uint8_t>> staged;

  std::array<uint8_t, kTimestampSize> last_timestamp{};
  std::optional<TimePoint> last_initiation_received;
  std::optional<TimePoint> last_initiation_sent;
  std::optional<TimePoint> handshake_started;  // attempts since then; none while no handshake is wanted
  // mac1 of the last handshake message built for this peer; a cookie reply can be opened only with
  // it.
  Mac last_mac1{};
  std::optional<Mac> cookie;
  TimePoint cookie_time;

  // Timers; each fires once when set and due.
  std::optional<TimePoint> retransmit_at, new_handshake_at, keepalive_at, zero_keys_at, persistent_at;

  uint64_t rx_bytes = 0, tx_bytes = 0, handshakes = 0;
  std::chrono::system_clock::time_point last_handshake{};
};

struct Outgoing {
  std::vector<uint8_t> msg;
  common::AddrPort to;
};

// Longest-prefix match over every peer's allowed IPs.
std::shared_ptr<Peer> Route(const std::map<Key, std::shared_ptr<Peer>>& peers, const common::IP& dst) {
  std::shared_ptr<Peer> best;
  int best_bits = -1;
  for (const auto& [k, p] : peers) {
    for (const auto& prefix : p->allowed_ips) {
      if (prefix.Bits() > best_bits && prefix.Contains(dst)) {
        best = p;
        best_bits = prefix.Bits();
      }
    }
  }
  return best;
}

bool Allowed(const Peer& p, const common::IP& src) {
  for (const auto& prefix : p.allowed_ips) {
    if (prefix.Contains(src)) return true;
  }
  return false;
}

// The addresses and length of an IP packet; none for anything else.
struct IpInfo {
  common::IP src, dst;
  size_t length = 0;
};
std::optional<IpInfo> ReadIp(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  const int version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    // The length comes from the IP header because a decrypted packet may end in zero padding: an
    // 84-byte packet padded to 96 yields 84. A length beyond the buffer is refused, which keeps
    // callers' slices in bounds.
    const size_t len = size_t(p[2]) << 8 | p[3];
    if (len < 20 || len > p.size()) return std::nullopt;
    std::array<uint8_t, 4> s, d;
    std::memcpy(s.data(), p.data() + 12, 4);
    std::memcpy(d.data(), p.data() + 16, 4);
    return IpInfo{common::IP::V4(s), common::IP::V4(d), len};
  }
  if (version == 6 && p.size() >= 40) {
    // IPv6 states only what follows the fixed 40-byte header, so a field of 20 means 60 bytes.
    const size_t len = 40 + (size_t(p[4]) << 8 | p[5]);
    if (len > p.size()) return std::nullopt;
    std::array<uint8_t, 16> s, d;
    std::memcpy(s.data(), p.data() + 8, 16);
    std::memcpy(d.data(), p.data() + 24, 16);
    return IpInfo{common::IP::V6(s), common::IP::V6(d), len};
  }
  return std::nullopt;
}

}  // namespace

const common::Error& Bind::ErrNotOpen() {
  static const common::Error e = common::Error::Sentinel("wireguard bind: no socket open");
  return e;
}

// Each loop holds a shared_ptr to the state, so it can outlive its Device until the loops see
// `closed`. Other handlers may run during any co_await, hence the repeated checks of `closed`
// after one.
struct Device::State : std::enable_shared_from_this<Device::State> {
  explicit State(DeviceOptions o) : opt(std::move(o)), ex(opt.executor), send_parker(ex), tun_parker(ex) {}

  DeviceOptions opt;
  asio::any_io_executor ex;
  bool closed = false;
  bool started = false;
  bool receiving = false;

  std::optional<Identity> identity;
  std::map<Key, std::shared_ptr<Peer>> peers;
  // An entry owns its peer, so removing a peer from the map is not enough: its indices must be
  // erased too (Expire), or messages would still reach it.
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null: the peer's handshake
  };
  std::unordered_map<uint32_t, IndexEntry> indices;

  AmneziaSettings amnezia;
  Framing framing;
  std::vector<SpecialPacket> specials;

  // Load defence.
  TimePoint load_window_start{};
  size_t load_count = 0;
  std::optional<TimePoint> under_load_until;
  SecretKey cookie_secret;
  std::optional<TimePoint> cookie_secret_time;

  std::deque<Outgoing> send_queue;
  common::sync::Parker send_parker;
  std::deque<std::vector<uint8_t>> tun_queue;
  common::sync::Parker tun_parker;

  TimePoint Now() const { return opt.clock ? opt.clock() : Clock::now(); }
  int64_t WallNanos() const {
    const auto t = opt.wall ? opt.wall() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  void Verbose(std::string_view s) const {
    if (opt.log_verbose) opt.log_verbose(s);
  }
  std::string Name(const Peer& p) const {
    return fmt::format("peer({})", Hex(std::span(p.keys.public_key).first(4)));
  }

  // --- output ---

  uint32_t HeaderValue(MessageType t) const {
    const auto& r = framing.Header(t);
    if (r.min == r.max) return r.min;
    // The width is computed in 64 bits, because the full range 0 to 0xffffffff would wrap to zero
    // in 32. For 100 to 110 the remainder of 11 gives 0 to 10, so both ends can occur.
    return r.min + RandomU32() % (uint64_t(r.max) - r.min + 1);
  }

  void Queue(std::vector<uint8_t> msg, common::AddrPort to) {
    // Dropped silently when full, like a datagram lost on the way; callers get no sign of it.
    if (closed || send_queue.size() >= kMaxQueued) return;
    send_queue.push_back(Outgoing{std::move(msg), to});
    send_parker.Notify();
  }

  // A handshake message with its padding in front.
  void QueueFramed(MessageType t, std::span<const uint8_t> bare, const common::AddrPort& to) {
    const size_t pad = framing.Padding(t);
    std::vector<uint8_t> wire(pad + bare.size());
    if (pad > 0) Random(std::span(wire).first(pad));
    std::memcpy(wire.data() + pad, bare.data(), bare.size());
    Queue(std::move(wire), to);
  }

  void StartSender() {
    auto self = shared_from_this();
    asio::co_spawn(ex, SendLoop(self), asio::detached);
  }

  static Task<void> SendLoop(std::shared_ptr<State> self) {
    while (!self->closed) {
      if (self->send_queue.empty()) {
        co_await self->send_parker.Wait();
        continue;
      }
      // Taken off the queue before the wait, because CloseNow may clear the queue while Send is
      // suspended.
      Outgoing out = std::move(self->send_queue.front());
      self->send_queue.pop_front();
      auto bind = self->opt.bind;
      auto r = co_await bind->Send(std::move(out.msg), out.to);
      if (self->closed) break;
      // Just this message is lost and the loop goes on. An initiation is repeated by its
      // retransmit timer; transport data is not sent again.
      if (!r) {
        if (self->opt.bind_error) self->opt.bind_error(r.error());
        continue;
      }
      // The receive loop ends on any error, such as a bind that has no socket yet, and the next
      // successful send brings it back. The flag prevents two loops from reading at once.
      if (!self->receiving) {
        self->receiving = true;
        asio::co_spawn(self->ex, ReceiveLoop(self), asio::detached);
      }
    }
  }

  static Task<void> ReceiveLoop(std::shared_ptr<State> self) {
    // One buffer serves every datagram: Handle works in it without suspending and copies out what
    // it keeps.
    std::vector<uint8_t> buf(65536);
    while (!self->closed) {
      auto bind = self->opt.bind;
      auto r = co_await bind->Receive(buf);
      if (self->closed) break;
      if (!r) {
        if (self->opt.bind_error && !r.error().Is(Bind::ErrNotOpen())) self->opt.bind_error(r.error());
        break;
      }
      self->Handle(std::span(buf).first(r->n), r->from);
    }
    self->receiving = false;
  }

  static Task<void> TimerLoop(std::shared_ptr<State> self) {
    asio::steady_timer timer(self->ex);
    while (!self->closed) {
      timer.expires_after(kTimerTick);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed) break;
      self->RunTimers();
    }
  }

  void Start() {
    // Apply calls this after every successful configuration, so only the first call may spawn the
    // loops.
    if (started) return;
    started = true;
    StartSender();
    receiving = true;
    asio::co_spawn(ex, ReceiveLoop(shared_from_this()), asio::detached);
    if (opt.run_timers) asio::co_spawn(ex, TimerLoop(shared_from_this()), asio::detached);
  }

  // --- handshakes ---

  uint32_t NewIndex() {
    for (;;) {
      // Handshakes and sessions share one index space, so a new index must be free in both;
      // otherwise it would overwrite another peer's entry.
      const uint32_t i = RandomU32();
      if (i != 0 && !indices.contains(i)) return i;
    }
  }

  void SendJunk(const common::AddrPort& to) {
    const uint32_t secs = uint32_t(WallNanos() / 1'000'000'000);
    for (const auto& s : specials) Queue(BuildSpecialPacket(s, Random, secs), to);
    for (int i = 0; i < amnezia.jc; ++i) {
      const int span = amnezia.jmax - amnezia.jmin;
      // With jmin 40 and jmax 70 the span is 30 and the sizes run from 40 to 70, both included.
      // With a span of zero every packet has jmin bytes.
      const size_t n = size_t(amnezia.jmin + (span > 0 ? int(RandomU32() % uint32_t(span + 1)) : 0));
      std::vector<uint8_t> junk(n);
      Random(junk);
      Queue(std::move(junk), to);
    }
  }

  // Sends an initiation unless one went out less than Rekey-Timeout ago (`retry` skips that check).
  void Initiate(Peer& p, const std::shared_ptr<Peer>& ref, bool retry) {
    if (!identity || !p.endpoint) return;
    const TimePoint now = Now();
    if (!retry && p.last_initiation_sent && now - *p.last_initiation_sent < opt.timings.rekey_timeout) return;
    // Kept across retries, so RunTimers can measure how long the whole attempt has lasted and not
    // only the latest message.
    if (!p.handshake_started) p.handshake_started = now;
    // A new attempt overwrites the handshake state, so the old index goes first; a late response
    // to the earlier message then finds nothing.
    if (p.hs.stage != HandshakeState::Stage::None) indices.erase(p.hs.local_index);
    const uint32_t index = NewIndex();
    std::array<uint8_t, kInitiationSize> msg;
    const auto ts = Tai64n(WallNanos());
    // The index is registered only after this succeeds, so a failure leaves no table entry for a
    // cleared handshake.
    if (!CreateInitiation(*identity, p.keys, p.hs, index, HeaderValue(MessageType::Initiation), ts, msg)) {
      p.hs.Clear();
      return;
    }
    indices[index] = IndexEntry{ref, nullptr};
    WriteMac1(msg, p.keys.mac1_key);
    std::memcpy(p.last_mac1.data(), msg.data() + initiation::kMac1, kMacSize);
    // mac2 also covers mac1, so it has to be written after it. An expired cookie is left out, and
    // the peer can send a fresh one if it is under load.
    if (p.cookie && now - p.cookie_time < opt.timings.cookie_refresh_time) WriteMac2(msg, *p.cookie);
    Verbose(fmt::format("{} - Sending handshake initiation", Name(p)));
    // The queue is first in, first out, so the special and junk packets leave ahead of the
    // initiation.
    SendJunk(*p.endpoint);
    QueueFramed(MessageType::Initiation, msg, *p.endpoint);
    p.last_initiation_sent = now;
    // Adds 0 to 333 ms, so that two peers that began together do not keep retrying in step.
    const auto jitter = std::chrono::milliseconds(RandomU32() % 334);
    p.retransmit_at = now + opt.timings.rekey_timeout + jitter;
    PacketSent(p, now);
  }

  bool UnderLoad(TimePoint now) {
    // Counts in windows of one second. With a limit of 100, the 101st message turns the load state
    // on, and each further one extends it to a second after itself, even into the next window.
    if (now - load_window_start >= std::chrono::seconds(1)) {
      load_window_start = now;
      load_count = 0;
    }
    if (++load_count > opt.handshake_load_limit) under_load_until = now + std::chrono::seconds(1);
    return under_load_until && now < *under_load_until;
  }

  const SecretKey& CookieSecret(TimePoint now) {
    // Replacing the secret makes all cookies handed out before it invalid; under load their
    // holders get a new one through Admit.
    if (!cookie_secret_time || now - *cookie_secret_time >= opt.timings.cookie_refresh_time) {
      Random(cookie_secret.Span());
      cookie_secret_time = now;
    }
    return cookie_secret;
  }

  // mac1, then under load mac2; false when the message is to be dropped (a cookie reply may go out).
  bool Admit(std::span<uint8_t> msg, uint32_t sender, const common::AddrPort& from) {
    // The cheap check comes first, and a message that fails it neither counts towards the load nor
    // gets a reply.
    if (!CheckMac1(msg, identity->mac1_key)) return false;
    const TimePoint now = Now();
    if (!UnderLoad(now)) return true;
    const auto& addr = from.Addr();
    const auto bytes = addr.Bytes();
    // The cookie is computed from the source address and port and not stored. A correct mac2 thus
    // shows that the sender receives what we send to that address.
    const Mac cookie =
        MakeCookie(CookieSecret(now).Span(),
                   std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), from.Port());
    if (CheckMac2(msg, cookie)) return true;
    std::array<uint8_t, 24> nonce;
    Random(nonce);
    std::array<uint8_t, kCookieReplySize> reply;
    // Both handshake kinds end in mac1 and mac2, so mac1 starts 32 bytes before the end: 148 - 32
    // = 116 in an initiation and 92 - 32 = 60 in a response.
    const auto mac1 = msg.subspan(msg.size() - 2 * kMacSize, kMacSize);
    if (SealCookieReply(identity->cookie_key, sender, mac1, cookie, nonce,
                        HeaderValue(MessageType::CookieReply), reply)) {
      QueueFramed(MessageType::CookieReply, reply, from);
    }
    return false;
  }

  void HandleInitiation(std::span<uint8_t> msg, const common::AddrPort& from) {
    const uint32_t sender = Load32(msg.data() + initiation::kSender);
    if (!Admit(msg, sender, from)) return;
    auto find = [this](const Key& k) -> const PeerKeys* {
      auto it = peers.find(k);
      return it == peers.end() ? nullptr : &it->second->keys;
    };
    auto got = ConsumeInitiation(*identity, find,
                                 std::span<const uint8_t, kInitiationSize>(msg.data(), kInitiationSize));
    if (!got) return;
    auto ref = peers.at(got->peer_public);
    Peer& p = *ref;
    const TimePoint now = Now();
    // Replay and flood guard: the timestamp must grow, and not too fast.
    if (std::memcmp(got->timestamp.data(), p.last_timestamp.data(), kTimestampSize) <= 0) return;
    if (p.last_initiation_received && now - *p.last_initiation_received < kInitiationMinGap) return;
    // Recorded only once the message has been authenticated and has passed both guards, so a
    // rejected one cannot move the limits for the peer's real initiations.
    p.last_timestamp = got->timestamp;
    p.last_initiation_received = now;

    const uint32_t index = NewIndex();
    std::array<uint8_t, kResponseSize> reply;
    // The state comes from the received message and p.hs is left alone, so a response to our own
    // pending initiation can still be accepted.
    auto keys = CreateResponse(p.keys, got->state, index, HeaderValue(MessageType::Response), reply);
    if (!keys) return;
    auto kp = MakeKeypair(*keys, now);
    if (!kp) return;
    // An earlier answer that was never confirmed is replaced. The current session is not touched
    // and goes on sending until the new one is confirmed in HandleTransport.
    if (p.next) indices.erase(p.next->local_index);
    p.next = kp;
    indices[index] = IndexEntry{ref, kp};
    WriteMac1(reply, p.keys.mac1_key);
    // A cookie reply to this response is sealed with its mac1.
    std::memcpy(p.last_mac1.data(), reply.data() + response::kMac1, kMacSize);
    if (p.cookie && now - p.cookie_time < opt.timings.cookie_refresh_time) WriteMac2(reply, *p.cookie);
    // The endpoint follows the source of the latest authenticated message, which lets a peer
    // change its address.
    p.endpoint = from;
    Verbose(fmt::format("{} - Received handshake initiation", Name(p)));
    QueueFramed(MessageType::Response, reply, from);
    PacketSent(p, now);
  }

  std::shared_ptr<Keypair> MakeKeypair(const SessionKeys& keys, TimePoint now) {
    auto send = TransportCipher::New(keys.send);
    auto recv = TransportCipher::New(keys.receive);
    if (!send || !recv) return nullptr;
    auto kp = std::make_shared<Keypair>();
    kp->send = std::move(*send);
    kp->receive = std::move(*recv);
    kp->local_index = keys.local_index;
    kp->remote_index = keys.remote_index;
    kp->initiator = keys.initiator;
    kp->created = now;
    return kp;
  }

  void Rotate(Peer& p, std::shared_ptr<Keypair> kp) {
    // Only one older session is kept; the one before it loses its index and can no longer receive.
    if (p.previous) indices.erase(p.previous->local_index);
    p.previous = std::move(p.current);
    p.current = std::move(kp);
  }

  void HandshakeDone(Peer& p, TimePoint now) {
    p.retransmit_at.reset();
    p.handshake_started.reset();
    // Every completed handshake moves this forward, so the keys are wiped only after three session
    // lifetimes without a new one.
    p.zero_keys_at = now + 3 * opt.timings.reject_after_time;
    p.last_handshake = opt.wall ? opt.wall() : std::chrono::system_clock::now();
    ++p.handshakes;
  }

  void HandleResponse(std::span<uint8_t> msg, const common::AddrPort& from) {
    const uint32_t sender = Load32(msg.data() + response::kSender);
    if (!Admit(msg, sender, from)) return;
    auto it = indices.find(Load32(msg.data() + response::kReceiver));
    // An entry with a keypair is an established session, so a repeated response to a finished
    // handshake stops here.
    if (it == indices.end() || it->second.keypair) return;
    auto ref = it->second.peer;
    Peer& p = *ref;
    // The index has to belong to the attempt now in progress, since p.hs holds the secrets of that
    // one alone.
    if (p.hs.stage != HandshakeState::Stage::InitiationSent || p.hs.local_index != it->first) return;
    const uint32_t index = it->first;
    auto keys = ConsumeResponse(*identity, p.keys, p.hs,
                                std::span<const uint8_t, kResponseSize>(msg.data(), kResponseSize));
    if (!keys) return;
    const TimePoint now = Now();
    auto kp = MakeKeypair(*keys, now);
    if (!kp) return;
    // Our own handshake finished first, so a session still waiting for the peer's confirmation is
    // given up.
    if (p.next) {
      indices.erase(p.next->local_index);
      p.next.reset();
    }
    // The same index now changes its meaning from handshake to session, because the peer will
    // address its transport packets to it.
    indices[index] = IndexEntry{ref, kp};
    Rotate(p, kp);
    p.endpoint = from;
    HandshakeDone(p, now);
    Verbose(fmt::format("{} - Received handshake response", Name(p)));
    // Key confirmation: staged packets, or a keep-alive.
    if (p.staged.empty()) {
      SendTransport(p, {}, now);
    } else {
      auto staged = std::move(p.staged);
      for (auto& s : staged) SendTransport(p, s, now);
    }
  }

  void HandleCookie(std::span<uint8_t> msg) {
    auto it = indices.find(Load32(msg.data() + cookie::kReceiver));
    // Either sort of entry will do: a cookie reply may answer an initiation, filed under the
    // handshake, or a response, filed under the new session.
    if (it == indices.end()) return;
    Peer& p = *it->second.peer;
    auto c = OpenCookieReply(p.keys.cookie_key, p.last_mac1,
                             std::span<const uint8_t, kCookieReplySize>(msg.data(), kCookieReplySize));
    if (!c) return;
    p.cookie = *c;
    p.cookie_time = Now();
    Verbose(fmt::format("{} - Received cookie reply", Name(p)));
  }

  void HandleTransport(std::span<uint8_t> msg, const common::AddrPort& from) {
    auto it = indices.find(Load32(msg.data() + transport_data::kReceiver));
    if (it == indices.end() || !it->second.keypair) return;
    auto ref = it->second.peer;
    auto kp = it->second.keypair;
    Peer& p = *ref;
    const TimePoint now = Now();
    // Age is checked before the costly decryption. It applies to previous and next sessions as
    // well as the current one.
    if (now - kp->created >= opt.timings.reject_after_time) return;
    const uint64_t counter = Load64(msg.data() + transport_data::kCounter);
    auto sealed = msg.subspan(transport_data::kData);
    // The plaintext overwrites the start of the sealed bytes, so no second buffer is needed.
    auto plain = sealed.first(sealed.size() - kTagSize);
    auto n = kp->receive.Open(counter, sealed, plain);
    if (!n) return;
    // Must follow a successful Open: a forged packet with a huge counter would otherwise push the
    // window ahead and shut out genuine ones.
    if (!kp->replay.Accept(counter)) return;
    // The first valid packet on the waiting session confirms the initiator's keys, so only now
    // does the responder begin to send with it. The move also empties p.next.
    if (kp == p.next) {
      Rotate(p, std::move(p.next));
      HandshakeDone(p, now);
    }
    p.endpoint = from;
    p.rx_bytes += msg.size();
    // Anything authentic, even a keep-alive, shows that the peer still answers, so the handshake
    // planned after our last data is called off.
    p.new_handshake_at.reset();
    // Renews a session that mostly receives before it runs out. With the protocol's usual 180, 10
    // and 5 seconds this begins at an age of 165; only the initiator does it, so both sides do not
    // start at once.
    if (kp == p.current && kp->initiator &&
        now - kp->created >=
            opt.timings.reject_after_time - opt.timings.keepalive_timeout - opt.timings.rekey_timeout) {
      Initiate(p, ref, false);
    }
    if (*n == 0) return;  // keep-alive
    // Set by the first unanswered data packet and not pushed back by later ones; sending data
    // clears it in SendTransport.
    if (!p.keepalive_at) p.keepalive_at = now + opt.timings.keepalive_timeout;
    auto ip = ReadIp(plain.first(*n));
    // The inner source must lie in this peer's allowed IPs, or one peer could send packets in the
    // name of another.
    if (!ip || !Allowed(p, ip->src)) return;
    if (tun_queue.size() >= kMaxQueued) return;
    tun_queue.emplace_back(plain.begin(), plain.begin() + ip->length);
    tun_parker.Notify();
  }

  void Handle(std::span<uint8_t> datagram, const common::AddrPort& from) {
    // The handlers below dereference the identity without testing it again.
    if (!identity) return;
    auto c = Classify(datagram, framing);
    if (!c) return;
    switch (c->type) {
      case MessageType::Initiation:
        HandleInitiation(c->message, from);
        break;
      case MessageType::Response:
        HandleResponse(c->message, from);
        break;
      case MessageType::CookieReply:
        HandleCookie(c->message);
        break;
      case MessageType::Transport:
        HandleTransport(c->message, from);
        break;
    }
  }

  // --- transport ---

  void PacketSent(Peer& p, TimePoint now) {
    if (p.persistent_keepalive > 0) p.persistent_at = now + std::chrono::seconds(p.persistent_keepalive);
  }

  bool Usable(const Keypair& kp, TimePoint now) const {
    // The counter limit keeps nonces from running out; an older or used-up session makes
    // SendToPeer stage the packet and start a handshake.
    return now - kp.created < opt.timings.reject_after_time && kp.send_counter < kRejectAfterMessages;
  }

  // Seals one packet (empty: a keep-alive) with the current session; false when there is none usable.
  bool SendTransport(Peer& p, std::span<const uint8_t> packet, TimePoint now) {
    auto kp = p.current;
    if (!kp || !Usable(*kp, now) || !p.endpoint) return false;
    // Rounds up to 16 bytes to hide the exact size: 100 becomes 112. Padding must not exceed the
    // MTU, so with an MTU of 1420 a 1420-byte packet stays as it is and does not grow to 1424.
    size_t padded = (packet.size() + 15) / 16 * 16;
    if (padded > opt.mtu) padded = std::max(packet.size(), opt.mtu);
    const size_t pad = framing.Padding(MessageType::Transport);
    std::vector<uint8_t> wire(pad + kTransportHeaderSize + padded + kTagSize);
    if (pad > 0) Random(std::span(wire).first(pad));
    uint8_t* m = wire.data() + pad;
    Store32(m, HeaderValue(MessageType::Transport));
    Store32(m + transport_data::kReceiver, kp->remote_index);
    // Advanced before sealing, so a failed Seal wastes a counter but never uses one twice.
    const uint64_t counter = kp->send_counter++;
    Store64(m + transport_data::kCounter, counter);
    uint8_t* data = m + transport_data::kData;
    if (!packet.empty()) std::memcpy(data, packet.data(), packet.size());
    std::memset(data + packet.size(), 0, padded - packet.size());
    if (!kp->send.Seal(counter, std::span(data, padded), std::span(data, padded + kTagSize))) return false;
    // Leaves the framing padding out, to match rx_bytes, which also counts the bare message.
    p.tx_bytes += wire.size() - pad;
    Queue(std::move(wire), *p.endpoint);
    PacketSent(p, now);
    if (packet.empty()) return true;
    // Data makes a pending keep-alive needless. In turn it starts the wait for a reply; a wait
    // already running is not extended, so steady sending cannot hide a silent peer.
    p.keepalive_at.reset();
    if (!p.new_handshake_at)
      p.new_handshake_at = now + opt.timings.keepalive_timeout + opt.timings.rekey_timeout;
    return true;
  }

  void SendToPeer(const std::shared_ptr<Peer>& ref, std::span<const uint8_t> packet) {
    Peer& p = *ref;
    const TimePoint now = Now();
    if (SendTransport(p, packet, now)) {
      const auto& kp = *p.current;
      // The packet has already gone out with the old session, so renewing it causes no gap. The
      // responder leaves this to the initiator.
      if (kp.initiator &&
          (now - kp.created >= opt.timings.rekey_after_time || kp.send_counter >= kRekeyAfterMessages))
        Initiate(p, ref, false);
      return;
    }
    if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
    p.staged.emplace_back(packet.begin(), packet.end());
    // Called for each staged packet, but the rekey timeout inside Initiate lets only the first of
    // a burst send anything.
    Initiate(p, ref, false);
  }

  void Expire(Peer& p) {
    // Erases the index before the pointer is reset, as the table entry holds its own reference and
    // would keep the keys alive.
    for (auto* kp : {&p.current, &p.previous, &p.next}) {
      if (*kp) indices.erase((*kp)->local_index);
      kp->reset();
    }
    if (p.hs.stage != HandshakeState::Stage::None) indices.erase(p.hs.local_index);
    p.hs.Clear();
  }

  void RunTimers() {
    if (closed) return;
    const TimePoint now = Now();
    for (auto& [key, ref] : peers) {
      Peer& p = *ref;
      // Clears the timer before its action runs, so the action can set it again, as Initiate does
      // with retransmit_at.
      auto due = [&](std::optional<TimePoint>& t) {
        if (!t || now < *t) return false;
        t.reset();
        return true;
      };
      if (due(p.retransmit_at)) {
        // Each retry is a new initiation with its own index and timestamp. Once the attempt time
        // is over the staged packets are dropped, and the next packet for the peer starts a new
        // attempt.
        if (p.handshake_started && now - *p.handshake_started >= opt.timings.rekey_attempt_time) {
          Verbose(fmt::format(
              "{} - Handshake did not complete after {} seconds, giving up", Name(p),
              std::chrono::duration_cast<std::chrono::seconds>(opt.timings.rekey_attempt_time).count()));
          p.handshake_started.reset();
          p.staged.clear();
          p.new_handshake_at.reset();
        } else {
          Initiate(p, ref, true);
        }
      }
      if (due(p.new_handshake_at)) Initiate(p, ref, false);
      if (due(p.keepalive_at)) SendTransport(p, {}, now);
      if (due(p.persistent_at)) {
        // Without a usable session no keep-alive can be sealed, so a handshake is tried in its
        // place. Either message sets the next interval through PacketSent.
        if (!SendTransport(p, {}, now)) Initiate(p, ref, false);
      }
      if (due(p.zero_keys_at)) Expire(p);
    }
  }

  // --- configuration ---

  Result<void> Apply(std::string_view text) {
    auto req = ParseSet(text, opt.amnezia);
    if (!req) return common::Fail(req.error());
    if (!req->amnezia.empty()) {
      // Changes are made on a copy and checked as a whole, so a bad value leaves the running
      // settings as they were.
      AmneziaSettings next = amnezia;
      for (const auto& [k, v] : req->amnezia) {
        auto r = next.Set(k, v);
        if (!r) return common::Fail(r.error());
      }
      if (auto v = next.Validate(); !v) return common::Fail(v.error());
      amnezia = std::move(next);
      // Framing and special packets are derived from the settings and must be rebuilt with them.
      // Messages already queued keep the framing they were built with.
      framing = amnezia.MakeFraming();
      specials.clear();
      for (const auto& s : amnezia.i) {
        if (s) specials.push_back(*s);
      }
    }
    if (req->private_key) {
      auto id = NewIdentity(req->private_key->Span());
      if (!id) return common::Fail(id.error());
      identity = std::move(*id);
      // Every peer's static DH changes with the key; sessions stay until they expire.
      for (auto& [k, p] : peers) p->keys = NewPeerKeys(*identity, p->keys.public_key, p->keys.preshared);
    }
    if (req->replace_peers) {
      // Expire has to come before the clear, because the index table would otherwise keep the old
      // peers reachable.
      for (auto& [k, p] : peers) Expire(*p);
      peers.clear();
    }
    for (auto& ps : req->peers) {
      auto it = peers.find(ps.public_key);
      if (ps.remove) {
        if (it != peers.end()) {
          Expire(*it->second);
          peers.erase(it);
        }
        continue;
      }
      if (it == peers.end()) {
        if (ps.update_only) continue;
        // The whole entry is skipped, so the device never routes packets to itself.
        if (identity && ConstantTimeEqual(ps.public_key, identity->public_key)) continue;  // ourselves
        auto p = std::make_shared<Peer>();
        // Without a private key yet, just the public key is stored; the derived keys follow when
        // an identity is set above.
        p->keys.public_key = ps.public_key;
        it = peers.emplace(ps.public_key, std::move(p)).first;
        if (identity) it->second->keys = NewPeerKeys(*identity, ps.public_key, SecretKey());
      }
      Peer& p = *it->second;
      if (ps.preshared) {
        p.keys.preshared = *ps.preshared;
      }
      // Derived again so that the keys fit the preshared key just stored. Running sessions have
      // their own keys and are not affected.
      if (identity) p.keys = NewPeerKeys(*identity, p.keys.public_key, p.keys.preshared);
      // An entry without an endpoint keeps the known one, including an address learned from the
      // peer's messages.
      if (ps.endpoint) p.endpoint = ps.endpoint;
      if (ps.replace_allowed_ips) p.allowed_ips.clear();
      for (const auto& a : ps.allowed_ips) {
        // Repeating a prefix has no effect, so the same configuration can be applied again without
        // making the list grow.
        if (std::find(p.allowed_ips.begin(), p.allowed_ips.end(), a) == p.allowed_ips.end())
          p.allowed_ips.push_back(a);
      }
      if (ps.persistent_keepalive) {
        const bool was = p.persistent_keepalive != 0;
        p.persistent_keepalive = *ps.persistent_keepalive;
        // Turning it on sends a keep-alive (or a handshake) at once.
        if (!was && p.persistent_keepalive > 0) p.persistent_at = Now();
        if (p.persistent_keepalive == 0) p.persistent_at.reset();
      }
    }
    Start();
    return {};
  }

  void CloseNow() {
    if (closed) return;
    // Set first, so the loops and waiting readers that wake up below or find their wait ended see
    // it and stop.
    closed = true;
    for (auto& [k, p] : peers) {
      Expire(*p);
      p->staged.clear();
    }
    peers.clear();
    indices.clear();
    identity.reset();
    cookie_secret = SecretKey();
    send_queue.clear();
    tun_queue.clear();
    if (opt.bind) opt.bind->Close();
    // Wakes a sender or reader parked on an empty queue; without this it would wait for ever and
    // hold on to the state.
    send_parker.Notify();
    tun_parker.Notify();
  }
};

Device::Device(DeviceOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Device::~Device() { Close(); }

Task<Result<void>> Device::IpcSet(std::string text) {
  auto s = state_;
  // State and text are passed as parameters, which the coroutine keeps in its own frame, so its
  // body needs no captures. It runs on the executor, where `closed` is tested just before Apply.
  auto op = [](std::shared_ptr<State> s, std::string text) -> Task<Result<void>> {
    if (s->closed) co_return common::Fail(ErrDeviceClosed());
    co_return s->Apply(text);
  };
  auto task = op(s, std::move(text));
  co_return co_await asio::co_spawn(s->ex, std::move(task), asio::use_awaitable);
}

// Applies the text directly in the calling thread, so the caller must already be on the executor.
Result<void> Device::IpcSetNow(std::string_view text) {
  if (state_->closed) return common::Fail(ErrDeviceClosed());
  return state_->Apply(text);
}

Task<Result<size_t>> Device::TunRead(std::span<uint8_t> buf) {
  auto s = state_;
  // Checks again after every wake-up, since the cause may be closing and another reader may have
  // taken the packet.
  for (;;) {
    if (s->closed) co_return common::Fail(ErrDeviceClosed());
    if (!s->tun_queue.empty()) break;
    co_await s->tun_parker.Wait();
  }
  auto packet = std::move(s->tun_queue.front());
  s->tun_queue.pop_front();
  // One packet per call; what does not fit in the buffer is cut off and not kept for the next
  // read.
  const size_t n = std::min(packet.size(), buf.size());
  std::memcpy(buf.data(), packet.data(), n);
  co_return n;
}

void Device::TunWrite(std::span<const uint8_t> packet) {
  auto& s = *state_;
  // Nothing is reported to the caller: a packet is dropped if the device has no key, it is not IP,
  // or no peer's allowed IPs cover its destination.
  if (s.closed || !s.identity) return;
  auto ip = ReadIp(packet);
  if (!ip) return;
  auto peer = Route(s.peers, ip->dst);
  if (!peer) return;
  s.SendToPeer(peer, packet.first(ip->length));
}

void Device::RunTimers() { state_->RunTimers(); }

std::vector<PeerStatus> Device::Peers() const {
  std::vector<PeerStatus> out;
  for (const auto& [k, p] : state_->peers) {
    PeerStatus st;
    st.public_key_hex = Hex(k);
    st.endpoint = p->endpoint ? p->endpoint->String() : "";
    st.rx_bytes = p->rx_bytes;
    st.tx_bytes = p->tx_bytes;
    st.last_handshake = p->last_handshake;
    st.handshakes = p->handshakes;
    out.push_back(std::move(st));
  }
  return out;
}

void Device::Close() {
  auto s = state_;
  // With no executor there are no loops to keep in order with, so the state is cleared on the
  // spot.
  if (!s->ex) {
    s->CloseNow();
    return;
  }
  // Runs at once if already on the executor and is queued otherwise, so Close may return before it
  // is done. The captured pointer keeps the state alive even when the destructor made the call.
  asio::dispatch(s->ex, [s] { s->CloseNow(); });
}

}  // namespace transport::wireguard
