// The KCP ARQ state machine: send and receive windows, cumulative and selective acknowledgement,
// retransmission on time-out and fast resend, window probing, optional congestion control. It owns no
// clock or socket: the caller feeds datagrams to Input, calls Update with its millisecond clock and
// receives outgoing datagrams (each at most the MTU) through the output function.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "common/error.h"
#include "transport/kcp/segment.h"

namespace transport::kcp {

extern const common::Error ErrConvMismatch;     // "kcp: conversation mismatch"
extern const common::Error ErrMessageTooLarge;  // "kcp: message too large"
extern const common::Error ErrBadMtu;           // "kcp: bad mtu"

class Session {
 public:
  using Output = std::function<void(std::span<const uint8_t>)>;

  Session(uint32_t conv, Output output);

  uint32_t conv() const { return conv_; }

  // Queues data. In stream mode it fills the last queued segment first; in message mode the data is
  // one message of at most 255 fragments and fewer fragments than the receive window.
  common::Result<void> Send(std::span<const uint8_t> data);
  // Stream mode: copies up to out.size() bytes. Message mode: one whole message, which must fit.
  // Returns 0 when nothing is ready.
  common::Result<size_t> Recv(std::span<uint8_t> out);
  // Size of the next whole message (message mode) or of the bytes ready (stream mode); 0 when none.
  size_t PeekSize() const;

  // One datagram from the peer.
  common::Result<void> Input(std::span<const uint8_t> datagram);
  // Advances the clock; flushes when an interval has passed.
  void Update(uint32_t now);
  // When Update should next be called (no earlier than now, at most one interval ahead).
  uint32_t Check(uint32_t now) const;
  // Sends pending acknowledgements, probes and segments the windows allow.
  void Flush();

  common::Result<void> SetMtu(uint32_t mtu);
  void SetNoDelay(int nodelay, int interval, int resend, bool nc);
  void SetWindow(uint32_t snd, uint32_t rcv);
  void SetStreamMode(bool on) { stream_ = on; }
  void SetMinRto(uint32_t ms) { minrto_ = ms; }
  void SetDeadLink(uint32_t n) { dead_link_ = n; }

  // Segments queued or in flight.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  uint32_t snd_wnd() const { return snd_wnd_; }
  uint32_t mss() const { return mss_; }
  uint32_t rto() const { return rx_rto_; }
  uint32_t cwnd() const { return cwnd_; }
  // True once a segment went out dead_link times unacknowledged.
  bool dead() const { return dead_; }
  uint64_t retransmits() const { return retransmits_; }
  uint64_t fast_retransmits() const { return fast_retransmits_; }

 private:
  struct Seg {
    uint8_t frg = 0;
    uint32_t ts = 0;
    uint32_t sn = 0;
    uint32_t resendts = 0;
    uint32_t rto = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
    std::vector<uint8_t> data;
  };

  size_t MessageSegments() const;
  uint16_t WndUnused() const;
  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  void ParseUna(uint32_t una);
  void ParseFastack(uint32_t sn, uint32_t ts);
  void ParseData(const SegmentHeader& h, std::span<const uint8_t> data);
  void MoveToQueue();
  void Emit(const SegmentHeader& h, std::span<const uint8_t> data);
  void FlushBuffer();

  uint32_t conv_;
  Output output_;
  uint32_t mtu_ = 1400;
  uint32_t mss_ = 1400 - kOverhead;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttval_ = 0, rx_srtt_ = 0;
  uint32_t rx_rto_ = 200, minrto_ = 100;
  uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = 128, cwnd_ = 0, incr_ = 0;
  bool probe_ask_ = false, probe_tell_ = false;
  uint32_t current_ = 0, interval_ = 100, ts_flush_ = 100;
  int nodelay_ = 0;
  bool updated_ = false;
  uint32_t ts_probe_ = 0, probe_wait_ = 0;
  uint32_t dead_link_ = 20;
  bool dead_ = false;
  uint32_t fastresend_ = 0;
  bool nocwnd_ = false;
  bool stream_ = false;
  size_t rcv_front_off_ = 0;
  uint64_t retransmits_ = 0, fast_retransmits_ = 0;
  std::deque<Seg> snd_queue_, snd_buf_, rcv_queue_, rcv_buf_;
  std::vector<std::pair<uint32_t, uint32_t>> acks_;  // (sn, ts)
  std::vector<uint8_t> out_;
};

}  // namespace transport::kcp
