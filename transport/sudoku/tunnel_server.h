// The server side of the sudoku HTTP tunnel. It looks at every accepted connection first: a tunnel
// request is served here (answered, or turned into a tunnel stream for the sudoku handshake); anything
// else comes back with every byte read so far replayed, so that the ordinary handshake or the
// listener's fallback can take over. Sessions are bridged to the sudoku layer by half pipes; their table
// is capped and reaped after an idle time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/net/conn.h"
#include "transport/sudoku/httpmask.h"

namespace transport::sudoku::tunnel {

struct PreparedServerEarlyHandshake {
  std::vector<uint8_t> ResponsePayload;
  std::function<common::Result<common::net::ConnPtr>(common::net::ConnPtr)> WrapConn;
  std::string UserHash;
};
// Runs the early handshake on the request bytes of an authorize or upgrade request.
using PrepareFunc = std::function<common::net::Task<common::Result<PreparedServerEarlyHandshake>>(
    std::vector<uint8_t> request)>;

enum class ConnVerdict { kPassOn = 0, kTunnel = 1, kDone = 2 };
struct HandleResult {
  ConnVerdict verdict = ConnVerdict::kDone;
  common::net::ConnPtr conn;
  std::optional<common::Error> error;
};

struct TunnelServerOptions {
  std::string mode;
  std::string path_root;
  std::string auth_key;
  bool pass_through_on_reject = false;
  std::chrono::milliseconds pull_read_timeout{0};  // below 1: 10 s
  std::chrono::milliseconds session_ttl{0};        // below 1: 120 s
  PrepareFunc prepare;
  size_t max_sessions = 4096;
};

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  static constexpr size_t kMaxPushBytes = 1 << 20;

  static std::shared_ptr<TunnelServer> New(TunnelServerOptions options);
  // Serves or classifies one accepted connection, on the caller's task.
  common::net::Task<HandleResult> HandleConn(common::net::ConnPtr conn);
  size_t Sessions() const;
  const std::string& Mode() const { return mode_; }

 private:
  struct Session {
    common::net::ConnPtr conn;
    std::chrono::steady_clock::time_point last_active;
    bool read_done = false;  // the sudoku layer's side has ended: pulls are answered 410
  };
  struct Request;

  explicit TunnelServer(TunnelServerOptions options);
  common::net::Task<HandleResult> Reject(const Request& r, int status);
  common::net::Task<HandleResult> HandleStreamOrPoll(Request& r, bool poll);
  common::net::Task<HandleResult> HandleWS(Request& r);
  common::net::Task<HandleResult> Authorize(Request& r, std::vector<uint8_t> early);
  common::net::Task<HandleResult> Push(Request& r, const std::string& token, bool poll);
  common::net::Task<HandleResult> Pull(Request& r, const std::string& token, bool poll);
  common::net::Task<HandleResult> SingleStream(Request& r);
  common::net::ConnPtr Get(const std::string& token);
  void Remove(const std::string& token);
  static common::net::Task<void> Reap(std::weak_ptr<TunnelServer> self, std::string token,
                                      std::chrono::milliseconds ttl);
  bool Verify(const Request& r, std::string_view mode, std::string_view path) const;

  std::string mode_;
  std::string path_root_;
  bool pass_through_;
  std::optional<httpmask::TunnelAuth> auth_;
  std::chrono::milliseconds pull_read_timeout_;
  std::chrono::milliseconds session_ttl_;
  PrepareFunc prepare_;
  size_t max_sessions_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;
};

std::string normalizeTunnelMode(std::string_view mode);

}  // namespace transport::sudoku::tunnel
