// The kcptun server: KCP sessions on one UDP socket, each carrying an smux server session (over
// Snappy framing unless NoComp); every stream the peer opens goes to the handler in a task of its own.
#pragma once

#include <functional>
#include <memory>

#include "common/net/conn.h"
#include "transport/kcptun/config.h"

namespace transport::kcptun {

class Server {
 public:
  // Runs for one accepted stream; must be safe to run in many tasks at once.
  using Handler = std::function<common::net::Task<void>(common::net::ConnPtr)>;

  static common::Result<std::unique_ptr<Server>> NewServer(Config config, size_t max_sessions = 1024);

  // Serves on `pc` (not owned) until reading it fails, and returns that failure; the sessions end
  // with it. The tasks run on the caller's executor.
  common::net::Task<common::Result<void>> Serve(common::net::PacketConnPtr pc, Handler handler);

  const Config& Settings() const { return config_; }

 private:
  Server(Config config, kcp::Options kcp, smux::Config mux, size_t max_sessions)
      : config_(std::move(config)), kcp_(std::move(kcp)), mux_(mux), max_sessions_(max_sessions) {}

  Config config_;
  kcp::Options kcp_;
  smux::Config mux_;
  size_t max_sessions_;
};

}  // namespace transport::kcptun
