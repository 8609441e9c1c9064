// The idle-session pool of one AnyTLS client. Each stream gets an idle session (the newest first) or
// a new one; when the stream closes its session goes back to the idle set, and a periodic cleanup
// closes sessions idle longer than the timeout, keeping the newest `min_idle_session` of them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/clock.h"
#include "common/context.h"
#include "common/net/conn.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/session/session.h"

namespace transport::anytls::session {

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Yields a new authenticated connection (TLS done, preamble written).
  using DialOutFunc = std::function<common::net::Task<common::Result<common::net::ConnPtr>>(common::Context)>;
  using Duration = std::chrono::steady_clock::duration;

  // Intervals and timeouts of 5 seconds or less become 30 seconds. The cleanup runs on `ex` every
  // check interval until Close. `clock` (empty: the steady clock) dates the idle sessions.
  static std::shared_ptr<Client> NewClient(common::Context ctx, DialOutFunc dial_out,
                                           std::shared_ptr<padding::Holder> padding, Duration check_interval,
                                           Duration idle_timeout, int64_t min_idle_session,
                                           const boost::asio::any_io_executor& ex,
                                           common::SteadyClock clock = {});
  // Closes the pool.
  ~Client();

  // A stream on an idle session or, when there is none, on a new one dialled with `ctx`.
  common::net::Task<common::Result<StreamPtr>> CreateStream(common::Context ctx);
  // Ends the pool: closes every session; later streams fail with the closed-pipe error.
  common::Result<void> Close();

  // One cleanup pass (the periodic task runs it).
  void CleanupIdle();

  Duration CheckInterval() const { return check_interval_; }
  Duration IdleTimeout() const { return idle_timeout_; }
  // The idle sessions' seq, newest first.
  std::vector<uint64_t> IdleSeqs() const;
  size_t SessionCount() const;

 private:
  Client() = default;
  SessionPtr TakeIdle();
  common::net::Task<common::Result<SessionPtr>> CreateSession(common::Context ctx);
  void ReturnIdle(const SessionPtr& s);
  std::chrono::steady_clock::time_point Now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
  }

  common::Context die_ = common::Context::Background();
  common::CancelFunc die_cancel_;
  DialOutFunc dial_out_;
  std::atomic<uint64_t> session_counter_{0};
  mutable std::mutex idle_lock_;
  std::map<uint64_t, SessionPtr> idle_;  // under the key NOT seq: the newest first
  mutable std::mutex sessions_lock_;
  std::map<uint64_t, SessionPtr> sessions_;
  std::shared_ptr<padding::Holder> padding_;
  Duration check_interval_{};
  Duration idle_timeout_{};
  int64_t min_idle_session_ = 0;
  boost::asio::any_io_executor ex_;
  common::SteadyClock clock_;
};

// "failed to create session: ..." and "failed to create stream: ..." wrap the causes.

}  // namespace transport::anytls::session
