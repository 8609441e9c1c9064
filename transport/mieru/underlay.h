// One mieru connection over TCP ("underlay") carrying many sessions. Each direction is one segment
// stream under its own nonce; the client's first segment names the user through its key. A session
// opens with an openSessionRequest whose payload is the request (the SOCKS5 request form), data
// flows as data segments of at most 32768 bytes, and either end's close sends a closeSessionRequest
// that the other end answers with a closeSessionResponse when it closes too. TCP carries the
// ordering; sequence numbers count data segments per session and direction.
//
// Flow control per session: a receiver queues at most kWindow data segments of a session and acks
// (unack = segments its reader has taken) every kAckEvery segments; a sender waits while kWindow
// segments are unacked. The receive task never waits for a reader, so one slow session does not
// hold up the others on its underlay.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/net/deadline/deadline.h"
#include "common/sync/event.h"
#include "common/sync/mutex.h"
#include "transport/anytls/pipe/pipe.h"
#include "transport/mieru/carrier.h"
#include "transport/mieru/protocol.h"

namespace transport::mieru {

inline constexpr uint32_t kWindow = 16;
inline constexpr uint32_t kAckEvery = 4;
// Idle connections: the server waits longer than the client, so a client never opens a session on a
// connection the server is about to drop for idleness.
inline constexpr std::chrono::seconds kClientIdleTimeout{60};
inline constexpr std::chrono::seconds kServerIdleTimeout{90};

// Sessions a server keeps open for one client connection (or UDP peer); further opens are refused
// with kStatusRefused.
inline constexpr size_t kMaxServerSessions = 1024;
inline constexpr uint8_t kStatusRefused = 1;

// Unix seconds; replaced in tests.
using Clock = std::function<int64_t()>;
int64_t SystemUnixTime();
inline uint32_t MinutesOf(int64_t unix_seconds) { return static_cast<uint32_t>(unix_seconds / 60); }
// The metadata's minutes lie within 5 of the receiver's clock.
bool FreshTimestamp(const Metadata& m, int64_t unix_seconds);
inline constexpr int64_t kMaxSkewMinutes = 5;

class Underlay;

class Session final : public SessionConn, public std::enable_shared_from_this<Session> {
 public:
  Session(uint32_t id, std::shared_ptr<Underlay> u);
  ~Session() override;

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::Result<void> Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  common::Result<void> SetDeadline(common::net::Deadline t) override;
  common::Result<void> SetReadDeadline(common::net::Deadline t) override;
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override;

  uint32_t ID() const { return id_; }
  const std::vector<uint8_t>& Request() const override { return request_; }
  const std::string& User() const override { return user_; }
  common::net::Task<common::Result<void>> WaitOpened(common::Context ctx) override;

 private:
  friend class Underlay;
  struct Inbox;
  // The peer closed the session, or the underlay ended (with the reason readers then see).
  void CloseLocally(std::optional<common::Error> reason);
  void OnAck(uint32_t unack, uint16_t window);
  // Waits until the peer's window lets another data segment out.
  common::net::Task<common::Result<void>> WaitWindow();
  // Hands queued segments to the reader and acks them.
  static common::net::Task<void> Pump(std::shared_ptr<Inbox> in, std::shared_ptr<anytls::pipe::PipeWriter> w,
                                      std::weak_ptr<Underlay> u, uint32_t id);

  const uint32_t id_;
  const std::shared_ptr<Underlay> u_;
  std::shared_ptr<anytls::pipe::PipeReader> pipe_r_;
  std::shared_ptr<anytls::pipe::PipeWriter> pipe_w_;
  common::net::deadline::PipeDeadline write_deadline_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> peer_closed_{false};
  std::shared_ptr<Inbox> inbox_;
  std::mutex window_mu_;
  uint32_t send_seq_ = 0;    // under window_mu_
  uint32_t peer_unack_ = 0;  // under window_mu_
  uint32_t peer_window_ = kWindow;
  common::sync::Event window_open_;
  common::sync::Event opened_;
  std::atomic<uint8_t> open_status_{0};
  std::vector<uint8_t> request_;
  std::string user_;
};
using SessionPtr = std::shared_ptr<Session>;

// The server's view of a client's first segment: which user's key opens it, fresh and not replayed.
struct ServerAuth {
  struct User {
    std::string name;
    std::array<uint8_t, 32> hashed_password;
  };
  std::vector<User> users;
  Clock now;
  // Returns a seen-before verdict for a nonce and records it.
  std::function<bool(std::span<const uint8_t, kNonceSize>)> seen;
};
// The finder a server's SegmentReader uses.
KeyFinder NewServerKeyFinder(std::shared_ptr<const ServerAuth> auth);

// The nonces of accepted first segments for ten minutes, at most `capacity` of them; one per server.
class ReplayCache {
 public:
  explicit ReplayCache(Clock now, size_t capacity = 1 << 20) : now_(std::move(now)), capacity_(capacity) {}
  // True when `nonce` was seen; else records it.
  bool Seen(std::span<const uint8_t, kNonceSize> nonce);

 private:
  std::mutex mu_;
  Clock now_;
  size_t capacity_;
  std::map<Nonce, int64_t> seen_;
  std::multimap<int64_t, Nonce> by_time_;
};

class Underlay final : public Carrier, public std::enable_shared_from_this<Underlay> {
 public:
  using OnSession = std::function<void(SessionPtr)>;

  static std::shared_ptr<Underlay> NewClient(common::net::ConnPtr conn, const Key& key,
                                             std::string_view username, Clock now);
  static std::shared_ptr<Underlay> NewServer(common::net::ConnPtr conn, KeyFinder finder, Clock now,
                                             OnSession on_session);
  ~Underlay();

  // The receive loop; the underlay and its sessions are closed when it returns (with the reason).
  common::net::Task<common::Result<void>> Run();
  common::net::Task<common::Result<SessionConnPtr>> OpenSession(std::vector<uint8_t> request) override;
  common::Result<void> Close() override;
  bool IsClosed() const override { return closed_.load(); }
  size_t ActiveSessions() const override;
  // The loop it runs on, once Run or OpenSession has started there.
  const boost::asio::any_io_executor& Executor() const override { return ex_; }
  // Sets that loop before the underlay is shared.
  void Bind(boost::asio::any_io_executor ex) { ex_ = std::move(ex); }
  // Closes the underlay once its first session has closed (no multiplexing).
  void SetSingleUse() { single_use_ = true; }
  // Closes the underlay once it has carried no session for `idle` (zero: never); set before Run.
  void SetIdleTimeout(std::chrono::steady_clock::duration idle) { idle_timeout_ = idle; }

 private:
  friend class Session;
  Underlay(common::net::ConnPtr conn, bool is_client, Clock now);

  common::net::Task<common::Result<void>> Handle(Segment seg);
  common::net::Task<common::Result<void>> WriteSegment(Metadata meta, std::span<const uint8_t> payload);
  common::net::Task<common::Result<size_t>> WriteData(Session& s, std::span<const uint8_t> data);
  void SessionClosed(Session& s);
  Metadata NewMeta(ProtocolType t, uint32_t sid) const;
  void FillPadding(std::vector<uint8_t>& out, size_t max);
  void StartPump(Session& s);
  static common::net::Task<void> WatchIdle(std::weak_ptr<Underlay> weak,
                                           std::shared_ptr<common::sync::Event> wake,
                                           std::chrono::steady_clock::duration idle);

  const common::net::ConnPtr conn_;
  const bool is_client_;
  const Clock now_;
  std::optional<SegmentReader> reader_;
  OnSession on_session_;
  boost::asio::any_io_executor ex_;
  bool single_use_ = false;
  std::chrono::steady_clock::duration idle_timeout_{};
  // Set when the last session closes or the underlay ends, so the idle watch looks again.
  const std::shared_ptr<common::sync::Event> idle_wake_ = std::make_shared<common::sync::Event>();

  common::sync::Mutex write_lock_;
  std::optional<Cipher> send_;  // under write_lock_
  bool nonce_sent_ = false;     // under write_lock_
  std::optional<Key> key_;      // the client's, or the server's once found
  std::string username_;        // client: for the hint
  uint64_t rng_ = 0;            // under write_lock_

  mutable std::mutex mu_;
  std::map<uint32_t, std::weak_ptr<Session>> sessions_;
  bool used_ = false;
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();  // under mu_
  std::atomic<bool> closed_{false};
};
using UnderlayPtr = std::shared_ptr<Underlay>;

}  // namespace transport::mieru
