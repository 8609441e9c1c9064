// mieru sessions over UDP: one client socket and the server's view of it. Every datagram is one
// segment under a nonce of its own (the client's carry the user hint), opened one by one. UDP loses,
// reorders and repeats datagrams, so each session numbers its data segments per direction:
// - a data or ack segment's `unack` is the next sequence number its sender waits for (every one
//   before it has arrived) and `window` how many more from there it can hold; a receiver keeps
//   segments that come early within that window, delivers them in order, drops repeats and acks
//   every data segment it gets;
// - a sender keeps at most `window` segments beyond the peer's `unack` in flight (at least one, which
//   probes a closed window), resends a segment when its retransmission time passes (doubling up to
//   a bound) and ends the session after kUdpMaxRetries resends without an ack;
// - an open is resent until its response (or the first data) comes, a close until the other side's
//   close comes. A close goes out once every data segment written before it has been acked.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/sync/event.h"
#include "transport/anytls/pipe/pipe.h"
#include "transport/mieru/carrier.h"
#include "transport/mieru/protocol.h"
#include "transport/mieru/underlay.h"

namespace transport::mieru {

// The largest datagram sent; a data segment's payload fits it with its paddings.
inline constexpr size_t kUdpDatagramSize = 1400;
inline constexpr size_t kUdpMaxPadding = 15;
inline constexpr size_t kUdpMaxPayload =
    kUdpDatagramSize - kNonceSize - kSealedMetadataSize - kTagSize - 2 * kUdpMaxPadding;
inline constexpr uint32_t kUdpWindow = 64;
inline constexpr int kUdpMaxRetries = 10;

struct UdpOptions {
  // The first retransmission time of a segment.
  std::chrono::steady_clock::duration rto = std::chrono::milliseconds(200);
  // The bound of the doubling.
  std::chrono::steady_clock::duration max_rto = std::chrono::seconds(2);
  // The underlay closes once it has carried no session for this long (zero: never).
  std::chrono::steady_clock::duration idle_timeout{};
};

extern const common::Error ErrUdpSessionTimedOut;  // "mieru: UDP session timed out"

class UdpUnderlay;

class UdpSession final : public SessionConn, public std::enable_shared_from_this<UdpSession> {
 public:
  struct State;
  UdpSession(std::shared_ptr<State> st, std::shared_ptr<UdpUnderlay> u);
  ~UdpSession() override;

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::Result<void> Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  common::Result<void> SetDeadline(common::net::Deadline t) override;
  common::Result<void> SetReadDeadline(common::net::Deadline t) override;
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override;

  const std::vector<uint8_t>& Request() const override { return request_; }
  const std::string& User() const override { return user_; }
  common::net::Task<common::Result<void>> WaitOpened(common::Context ctx) override;

 private:
  friend class UdpUnderlay;
  const std::shared_ptr<State> st_;
  const std::shared_ptr<UdpUnderlay> u_;
  std::shared_ptr<anytls::pipe::PipeReader> pipe_r_;
  common::net::Deadline write_deadline_{};  // under the underlay's mu_
  std::vector<uint8_t> request_;
  std::string user_;
};

class UdpUnderlay final : public Carrier, public std::enable_shared_from_this<UdpUnderlay> {
 public:
  using OnSession = std::function<void(SessionConnPtr)>;
  // Sends one datagram to the peer.
  using SendFunc = std::function<common::net::Task<common::Result<void>>(std::vector<uint8_t>)>;

  // Client: talks to `server` over `pc`, which it owns; Run reads the replies.
  static std::shared_ptr<UdpUnderlay> NewClient(common::net::PacketConnPtr pc, common::net::Socksaddr server,
                                                const Key& key, std::string_view username, Clock now,
                                                UdpOptions options);
  // Server: one client address on a shared socket; the socket's reader hands over its datagrams.
  static std::shared_ptr<UdpUnderlay> NewServerPeer(SendFunc send, const Key& key, std::string user,
                                                    common::net::Addr local, common::net::Addr remote,
                                                    Clock now, UdpOptions options, OnSession on_session);
  ~UdpUnderlay() override;

  // Starts the retransmission timer on `ex`, the loop the underlay runs on.
  void Start(boost::asio::any_io_executor ex);
  // Client: starts, then reads datagrams until the underlay closes.
  common::net::Task<common::Result<void>> Run();
  // A segment from the peer, opened under its key.
  common::net::Task<void> Handle(Segment seg);

  common::net::Task<common::Result<SessionConnPtr>> OpenSession(std::vector<uint8_t> request) override;
  common::Result<void> Close() override;
  bool IsClosed() const override { return closed_.load(); }
  size_t ActiveSessions() const override;
  const boost::asio::any_io_executor& Executor() const override { return ex_; }
  void SetSingleUse() { single_use_ = true; }
  // Called once when the underlay closes.
  void OnClosed(std::function<void()> f) { on_closed_ = std::move(f); }
  const Key& SessionKey() const { return key_; }

 private:
  friend class UdpSession;
  using StatePtr = std::shared_ptr<UdpSession::State>;
  UdpUnderlay(bool is_client, const Key& key, Clock now, UdpOptions options);

  common::net::Task<common::Result<void>> Send(Metadata meta, std::span<const uint8_t> payload);
  common::net::Task<void> SendAll(std::vector<std::pair<Metadata, std::vector<uint8_t>>> out);
  common::net::Task<common::Result<size_t>> WriteData(UdpSession& s, std::span<const uint8_t> data);
  void LocalClose(const StatePtr& st);
  Metadata NewMeta(ProtocolType t, uint32_t sid) const;
  // Fills the acknowledgement fields from the session's receive side (under mu_).
  void FillAck(UdpSession::State& st, Metadata& m) const;
  // Takes a session out of the table (under mu_); `why` is what its reader sees after its data.
  void Remove(const StatePtr& st, std::optional<common::Error> why);
  void RememberEnded(uint32_t id);
  void OnAck(UdpSession::State& st, const Metadata& m,
             std::vector<std::pair<Metadata, std::vector<uint8_t>>>& out);
  StatePtr NewState(uint32_t id);
  static common::net::Task<void> Pump(StatePtr st, std::shared_ptr<anytls::pipe::PipeWriter> w,
                                      std::weak_ptr<UdpUnderlay> weak);
  static common::net::Task<void> Tick(std::weak_ptr<UdpUnderlay> weak,
                                      std::shared_ptr<common::sync::Event> wake);

  const bool is_client_;
  const Key key_;
  const Clock now_;
  const UdpOptions options_;
  std::string username_;  // client: for the hint
  common::net::PacketConnPtr pc_;
  common::net::Socksaddr server_;
  SendFunc send_;
  common::net::Addr local_, remote_;
  std::string user_;
  OnSession on_session_;
  std::function<void()> on_closed_;
  boost::asio::any_io_executor ex_;
  bool single_use_ = false;
  const std::shared_ptr<common::sync::Event> wake_ = std::make_shared<common::sync::Event>();

  mutable std::mutex mu_;
  std::map<uint32_t, StatePtr> sessions_;
  std::set<uint32_t> ended_;  // server: ids of sessions that ended, so late opens are not served
  std::deque<uint32_t> ended_order_;
  bool used_ = false;
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
  uint64_t rng_ = 0;
  std::atomic<bool> closed_{false};
};
using UdpUnderlayPtr = std::shared_ptr<UdpUnderlay>;

}  // namespace transport::mieru
