/*
 * Runs one KCP conversation purely in memory. Send cuts data into segments on snd_queue_; Flush
 * numbers them as the windows allow, moves them to snd_buf_ and transmits them from there until
 * the peer acknowledges them. Input applies those acknowledgements and sorts arriving data into
 * rcv_buf_, from which MoveToQueue passes gapless runs to rcv_queue_ for Recv. Input itself sends
 * nothing: it notes acknowledgements and window requests, which leave with the next Flush. Flush
 * does nothing before the first Update, which sets the clock. There is no locking, so callers must
 * serialise their calls.
 */
#include "transport/kcp/session.h"

#include <algorithm>
#include <cstring>

namespace transport::kcp {

const common::Error ErrConvMismatch = common::Error::Sentinel("kcp: conversation mismatch");
const common::Error ErrMessageTooLarge = common::Error::Sentinel("kcp: message too large");
const common::Error ErrBadMtu = common::Error::Sentinel("kcp: bad mtu");

namespace {

constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;
constexpr uint32_t kFastackLimit = 5;
constexpr uint32_t kMaxFragments = 255;

// Signed distance on a number line that wraps: Diff(2, 0xfffffffe) is 4, so 2 counts as later.
// Comparing with a plain < would break when sn or the clock passes 2^32.
int32_t Diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace

Session::Session(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {
  out_.reserve(mtu_);
}

common::Result<void> Session::SetMtu(uint32_t mtu) {
  if (mtu < 50 || mtu > 65535) return std::unexpected(ErrBadMtu);
  mtu_ = mtu;
  mss_ = mtu - kOverhead;
  out_.reserve(mtu_);
  return {};
}

// A negative value leaves its setting alone, but nc is always taken. A nodelay of 0 or more also
// resets minrto_, so SetMinRto must come after this call to last.
void Session::SetNoDelay(int nodelay, int interval, int resend, bool nc) {
  if (nodelay >= 0) {
    nodelay_ = nodelay;
    minrto_ = nodelay ? 30 : 100;
  }
  if (interval >= 0) interval_ = std::clamp(interval, 10, 5000);
  if (resend >= 0) fastresend_ = static_cast<uint32_t>(resend);
  nocwnd_ = nc;
}

void Session::SetWindow(uint32_t snd, uint32_t rcv) {
  if (snd > 0) snd_wnd_ = std::min<uint32_t>(snd, 65535);
  // The floor of 256 leaves room for a whole 255-fragment message, which Recv needs complete; the
  // ceiling fits the 16-bit window that WndUnused returns.
  if (rcv > 0) rcv_wnd_ = std::clamp<uint32_t>(rcv, kMaxFragments + 1, 65535);
}

common::Result<void> Session::Send(std::span<const uint8_t> data) {
  // Only a segment still in snd_queue_ may grow. Once in snd_buf_ it has a number and may have
  // been sent.
  if (stream_ && !snd_queue_.empty() && snd_queue_.back().data.size() < mss_) {
    auto& back = snd_queue_.back().data;
    const size_t n = std::min<size_t>(mss_ - back.size(), data.size());
    back.insert(back.end(), data.begin(), data.begin() + n);
    data = data.subspan(n);
  }
  if (data.empty()) return {};
  const size_t count = (data.size() + mss_ - 1) / mss_;
  if (!stream_ && (count > kMaxFragments || count >= rcv_wnd_)) return std::unexpected(ErrMessageTooLarge);
  for (size_t i = 0; i < count; ++i) {
    const size_t n = std::min<size_t>(mss_, data.size());
    Seg s;
    s.data.assign(data.begin(), data.begin() + n);
    // Fragments count down to 0: a 3000-byte message with an mss of 1376 becomes three segments
    // with frg 2, 1 and 0.
    s.frg = stream_ ? 0 : static_cast<uint8_t>(count - i - 1);
    snd_queue_.push_back(std::move(s));
    data = data.subspan(n);
  }
  return {};
}

// 0 means the front message is still incomplete: frg 2 and 1 in the queue give 0, and the arrival
// of frg 0 makes it 3.
size_t Session::MessageSegments() const {
  if (rcv_queue_.empty()) return 0;
  // A message is the front segment and the ones its fragment count announces, ending early at a
  // fragment count of 0 when the peer numbered them inconsistently.
  const size_t want = size_t{rcv_queue_.front().frg} + 1;
  for (size_t i = 0; i < rcv_queue_.size() && i < want; ++i)
    if (rcv_queue_[i].frg == 0 || i + 1 == want) return i + 1;
  return 0;
}

size_t Session::PeekSize() const {
  if (rcv_queue_.empty()) return 0;
  size_t n = 0;
  if (stream_) {
    for (const auto& s : rcv_queue_) n += s.data.size();
    return n - rcv_front_off_;
  }
  const size_t count = MessageSegments();
  for (size_t i = 0; i < count; ++i) n += rcv_queue_[i].data.size();
  return n;
}

common::Result<size_t> Session::Recv(std::span<uint8_t> out) {
  const bool was_full = rcv_queue_.size() >= rcv_wnd_;
  size_t n = 0;
  if (stream_) {
    while (!rcv_queue_.empty() && n < out.size()) {
      auto& s = rcv_queue_.front();
      const size_t k = std::min(out.size() - n, s.data.size() - rcv_front_off_);
      std::memcpy(out.data() + n, s.data.data() + rcv_front_off_, k);
      n += k;
      rcv_front_off_ += k;
      if (rcv_front_off_ == s.data.size()) {
        rcv_queue_.pop_front();
        rcv_front_off_ = 0;
      }
    }
  } else {
    const size_t count = MessageSegments();
    if (count == 0) return 0;
    if (PeekSize() > out.size()) return std::unexpected(ErrMessageTooLarge);
    for (size_t i = 0; i < count; ++i) {
      const auto& seg = rcv_queue_.front().data;
      if (!seg.empty()) std::memcpy(out.data() + n, seg.data(), seg.size());
      n += seg.size();
      rcv_queue_.pop_front();
    }
  }
  MoveToQueue();
  // Tell the peer at once that a closed window opened again.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_tell_ = true;
  return n;
}

void Session::MoveToQueue() {
  // rcv_nxt_ is the una told to the peer, so it moves only when a segment enters the queue. With
  // the queue full, the next segment waits in rcv_buf_ until Recv makes room.
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

uint16_t Session::WndUnused() const {
  return rcv_queue_.size() < rcv_wnd_ ? static_cast<uint16_t>(rcv_wnd_ - rcv_queue_.size()) : 0;
}

// Smoothed round trip plus four times its variation. With interval_ 100, a first rtt of 100 gives
// srtt 100, variation 50 and an RTO of 300; a second of 180 gives 110, 57 and 338. Later smoothed
// values are kept at 1 or more, since 0 means no sample yet.
void Session::UpdateAck(int32_t rtt) {
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    const int32_t delta = std::abs(rtt - rx_srtt_);
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = std::max((7 * rx_srtt_ + rtt) / 8, 1);
  }
  const uint32_t rto = static_cast<uint32_t>(rx_srtt_) + std::max<uint32_t>(interval_, 4 * rx_rttval_);
  rx_rto_ = std::clamp(rto, minrto_, kRtoMax);
}

void Session::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

void Session::ParseAck(uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->sn == sn) {
      snd_buf_.erase(it);
      break;
    }
    if (Diff(sn, it->sn) < 0) break;
  }
}

void Session::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

// Called once per datagram with its highest acknowledged sn, so a datagram full of
// acknowledgements counts as one skip for each older segment, not many.
void Session::ParseFastack(uint32_t sn, uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& s : snd_buf_) {
    if (Diff(sn, s.sn) <= 0) break;
    // Only segments sent no later than the acknowledged one were skipped.
    if (Diff(s.ts, ts) <= 0) ++s.fastack;
  }
}

void Session::ParseData(const SegmentHeader& h, std::span<const uint8_t> data) {
  if (Diff(h.sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(h.sn, rcv_nxt_) < 0) return;
  auto it = rcv_buf_.end();
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == h.sn) return;  // duplicate
    if (Diff(h.sn, prev->sn) > 0) break;
    it = prev;
  }
  Seg s;
  s.frg = h.frg;
  s.sn = h.sn;
  s.ts = h.ts;
  s.data.assign(data.begin(), data.end());
  rcv_buf_.insert(it, std::move(s));
  MoveToQueue();
}

common::Result<void> Session::Input(std::span<const uint8_t> datagram) {
  if (datagram.size() < kOverhead) return std::unexpected(ErrBadSegment);
  const uint32_t prev_una = snd_una_;
  bool have_ack = false;
  uint32_t maxack = 0, latest_ts = 0;
  while (datagram.size() >= kOverhead) {
    std::span<const uint8_t> data;
    auto h = ReadSegment(datagram, data);
    if (!h) return std::unexpected(h.error());
    if (h->conv != conv_) return std::unexpected(ErrConvMismatch);
    rmt_wnd_ = h->wnd;
    ParseUna(h->una);
    ShrinkBuf();
    switch (h->cmd) {
      case kCmdAck:
        // The peer echoes the ts of the segment it acknowledges, so this is the round trip; a ts
        // ahead of the clock gives no sample.
        if (Diff(current_, h->ts) >= 0) UpdateAck(Diff(current_, h->ts));
        ParseAck(h->sn);
        ShrinkBuf();
        if (!have_ack || Diff(h->sn, maxack) > 0) {
          have_ack = true;
          maxack = h->sn;
          latest_ts = h->ts;
        }
        break;
      case kCmdPush:
        // A segment already received is acknowledged again, because the first acknowledgement may
        // have been lost and the peer would go on resending. One past the window gets none, so the
        // peer keeps it.
        if (Diff(h->sn, rcv_nxt_ + rcv_wnd_) < 0) {
          acks_.emplace_back(h->sn, h->ts);
          if (Diff(h->sn, rcv_nxt_) >= 0) ParseData(*h, data);
        }
        break;
      case kCmdWask:
        probe_tell_ = true;
        break;
      default:  // WINS: the window was taken from the header already
        break;
    }
  }
  if (!datagram.empty()) return std::unexpected(ErrBadSegment);
  if (have_ack) ParseFastack(maxack, latest_ts);
  if (Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss_;
    } else {
      incr_ = std::max(incr_, mss_);
      // Above ssthresh_ the window grows by bytes: with mss_ 1376 and incr_ 5504 this adds 344 +
      // 86, giving 5934, still short of the 6880 that a fifth segment needs.
      incr_ += mss_ * mss_ / incr_ + mss_ / 16;
      if ((cwnd_ + 1) * mss_ <= incr_) cwnd_ = (incr_ + mss_ - 1) / mss_;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss_;
    }
  }
  return {};
}

void Session::Emit(const SegmentHeader& h, std::span<const uint8_t> data) {
  if (out_.size() + kOverhead + data.size() > mtu_) FlushBuffer();
  AppendSegment(out_, h, data);
}

void Session::FlushBuffer() {
  if (out_.empty()) return;
  output_(out_);
  out_.clear();
}

void Session::Flush() {
  if (!updated_) return;
  SegmentHeader h;
  h.conv = conv_;
  h.wnd = WndUnused();
  h.una = rcv_nxt_;

  h.cmd = kCmdAck;
  for (auto [sn, ts] : acks_) {
    h.sn = sn;
    h.ts = ts;
    Emit(h, {});
  }
  acks_.clear();
  h.sn = h.ts = 0;

  // The first Flush that sees a closed window only starts the timer. Probes follow after 7000 ms,
  // then 10500, then 15750, up to 120000 apart.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = current_ + probe_wait_;
    } else if (Diff(current_, ts_probe_) >= 0) {
      probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, kProbeLimit);
      ts_probe_ = current_ + probe_wait_;
      probe_ask_ = true;
    }
  } else {
    ts_probe_ = probe_wait_ = 0;
  }
  if (probe_ask_) {
    h.cmd = kCmdWask;
    Emit(h, {});
  }
  if (probe_tell_) {
    h.cmd = kCmdWins;
    Emit(h, {});
  }
  probe_ask_ = probe_tell_ = false;

  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Seg s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.sn = snd_nxt_++;
    s.ts = current_;
    s.resendts = current_;
    s.rto = rx_rto_;
    snd_buf_.push_back(std::move(s));
  }

  const uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffff;
  const uint32_t rtomin = nodelay_ == 0 ? rx_rto_ >> 3 : 0;
  bool lost = false, change = false;
  h.cmd = kCmdPush;
  for (auto& s : snd_buf_) {
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.rto = rx_rto_;
      s.resendts = current_ + s.rto + rtomin;
    } else if (Diff(current_, s.resendts) >= 0) {
      send = true;
      lost = true;
      ++retransmits_;
      // Back-off per segment: with an RTO of 200, normal mode waits 400, then 800; nodelay waits
      // 300, then 450.
      s.rto += nodelay_ == 0 ? std::max(s.rto, rx_rto_) : s.rto / 2;
      s.rto = std::min(s.rto, kRtoMax);
      s.resendts = current_ + s.rto;
    } else if (s.fastack >= resent && s.xmit <= kFastackLimit) {
      send = true;
      change = true;
      ++fast_retransmits_;
      s.fastack = 0;
      s.resendts = current_ + s.rto;
    }
    if (!send) continue;
    ++s.xmit;
    // Stamped anew on every sending, so an echoed ts measures the copy that arrived.
    s.ts = current_;
    h.frg = s.frg;
    h.ts = s.ts;
    h.sn = s.sn;
    Emit(h, s.data);
    if (s.xmit >= dead_link_) dead_ = true;
  }
  FlushBuffer();

  // Fast resend halves the window; a time-out cuts it to one segment and so must be handled last.
  // With 20 in flight and resend 2, cwnd_ becomes 12 here, but 1 if a segment also timed out.
  if (change) {
    const uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max<uint32_t>(inflight / 2, 2);
    cwnd_ = ssthresh_ + std::min<uint32_t>(resent, 65535);
    incr_ = cwnd_ * mss_;
  }
  if (lost) {
    ssthresh_ = std::max<uint32_t>(cwnd / 2, 2);
    cwnd_ = 1;
    incr_ = mss_;
  }
  // cwnd_ starts at 0, so with congestion control on, the first Flush sends no queued data and
  // only opens the window for the next.
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

void Session::Update(uint32_t now) {
  current_ = now;
  if (!updated_) {
    updated_ = true;
    ts_flush_ = now;
  }
  int32_t slap = Diff(current_, ts_flush_);
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = current_;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += interval_;
    // A late call flushes once and skips missed turns: with interval_ 100, ts_flush_ 100 and now
    // 350, the next flush is due at 450.
    if (Diff(current_, ts_flush_) >= 0) ts_flush_ = current_ + interval_;
    Flush();
  }
}

uint32_t Session::Check(uint32_t now) const {
  if (!updated_) return now;
  uint32_t ts_flush = ts_flush_;
  if (Diff(now, ts_flush) >= 10000 || Diff(now, ts_flush) < -10000) ts_flush = now;
  if (Diff(now, ts_flush) >= 0) return now;
  int32_t tm_packet = 0x7fffffff;
  for (const auto& s : snd_buf_) {
    const int32_t d = Diff(s.resendts, now);
    if (d <= 0) return now;
    tm_packet = std::min(tm_packet, d);
  }
  const int32_t minimal =
      std::min<int32_t>({tm_packet, Diff(ts_flush, now), static_cast<int32_t>(interval_)});
  return now + static_cast<uint32_t>(minimal);
}

}  // namespace transport::kcp
