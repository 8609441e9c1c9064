// The mieru server: users, port bindings and the listen factories; Start opens every port, Accept
// hands out each session a client opens, with its request decoded.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/net/listener.h"
#include "common/sync/event.h"
#include "transport/mieru/carrier.h"
#include "transport/mieru/options.h"
#include "transport/mieru/pattern.h"
#include "transport/mieru/underlay.h"

namespace transport::mieru {

struct ServerUser {
  std::string name;
  std::string password;
};

using ListenFunc = std::function<common::net::Task<common::Result<common::net::ListenerPtr>>(
    common::Context, std::string network, std::string address)>;
using ListenPacketFunc = std::function<common::net::Task<common::Result<common::net::PacketConnPtr>>(
    common::Context, std::string network, std::string address)>;

struct ServerConfig {
  std::vector<PortBinding> bindings;
  std::vector<ServerUser> users;
  std::optional<TrafficPattern> traffic_pattern;
  ListenFunc listen;
  ListenPacketFunc listen_packet;
  std::string listen_ip = "0.0.0.0";
  Clock now;  // unset: the system clock
  // A client connection that carries no session for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = kServerIdleTimeout;
};

// The request of a session: a command and its destination (a name, else 4 or 16 IP bytes).
struct Request {
  uint8_t command = 0;
  std::string domain;
  std::vector<uint8_t> ip;
  uint16_t port = 0;
};
common::Result<Request> DecodeRequest(std::span<const uint8_t> b);

struct Accepted {
  SessionConnPtr stream;  // User() names the authenticated user
  Request request;
  boost::asio::any_io_executor executor;  // the loop of the session's connection
};

// The SOCKS5-form reply: version 5, code, 0, the bound address.
common::net::Task<common::Result<void>> WriteSocks5Reply(common::net::Conn& conn, uint8_t code,
                                                         const common::net::Socksaddr& bound);

class Server {
 public:
  Server();
  ~Server();

  // Checks the bindings (ports in 1-65535), the users (at least one, names and passwords set), the
  // traffic pattern and that each transport in use has its listen function.
  common::Result<void> Store(ServerConfig config);
  // Opens every port of every binding (a TCP listener or a UDP socket); a failure closes what was
  // opened.
  common::net::Task<common::Result<void>> Start();
  common::Result<void> Stop();
  bool IsRunning() const;
  // The next session; fails once the server has stopped.
  common::net::Task<common::Result<Accepted>> Accept();
  // The addresses listened on.
  std::vector<common::net::Addr> ListenAddrs() const;

  struct State;  // shared with the accept tasks

 private:
  std::shared_ptr<State> state_;
};

}  // namespace transport::mieru
