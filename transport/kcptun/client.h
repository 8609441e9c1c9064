// The kcptun client: `Conn` slots of KCP sessions, each carrying an smux client session (over Snappy
// framing unless NoComp), used in turn. A slot is dialled again when its session has ended or, with
// AutoExpire, has expired; an expired session keeps serving its streams until the scavenger closes
// it ScavengeTTL seconds after its expiry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/net/conn.h"
#include "common/sync/mutex.h"
#include "transport/kcptun/config.h"

namespace transport::kcptun {

// A packet connection towards the server and the server's address.
struct PacketDial {
  common::net::PacketConnPtr pc;
  common::net::Socksaddr server;
};
using DialFunc = std::function<common::net::Task<common::Result<PacketDial>>(common::Context)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fills the defaults and checks the crypt and multiplexer settings; nothing is dialled yet.
  static common::Result<std::shared_ptr<Client>> NewClient(Config config, common::SteadyClock clock = {});
  ~Client();

  struct TimedSession {
    std::shared_ptr<smux::Session> session;
    std::chrono::steady_clock::time_point expiryDate;
    std::string local;  // the KCP session's local address, for the log
  };

  // One multiplexed stream; a slot without a live session dials one through `dial`.
  common::net::Task<common::Result<common::net::ConnPtr>> OpenStream(common::Context ctx, DialFunc dial);
  // Ends the scavenger; open sessions and streams are left to their users.
  void Close();

  const Config& Settings() const { return config_; }
  // One pass of the scavenger (its task runs one every 5 seconds): drops the listed sessions that
  // ended, closes those past their expiry plus ScavengeTTL.
  void Scavenge();
  // Sessions the scavenger still watches.
  size_t Scavenging() const;

 private:
  Client(Config config, kcp::Options kcp, smux::Config mux, common::SteadyClock clock);
  std::chrono::steady_clock::time_point Now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
  }
  common::net::Task<common::Result<TimedSession>> createConn(common::Context ctx, DialFunc dial);
  static common::net::Task<void> RunScavenger(std::weak_ptr<Client> self, common::Context ctx);

  Config config_;
  kcp::Options kcp_;
  smux::Config mux_;
  common::SteadyClock clock_;
  common::Context ctx_;
  common::CancelFunc cancel_;

  bool started_ = false;  // under connMu_
  uint16_t numconn_ = 0;
  std::vector<TimedSession> muxes_;
  uint16_t rr_ = 0;
  common::sync::Mutex connMu_;

  mutable std::mutex scavenge_mu_;
  struct Watched {
    std::shared_ptr<smux::Session> session;
    std::chrono::steady_clock::time_point deadline;
    std::string local;
  };
  std::vector<Watched> scavenger_;
};

}  // namespace transport::kcptun
