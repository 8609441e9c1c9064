// The mieru client: one profile (user, one server endpoint, multiplexing, handshake mode), started
// with the caller's stream dialer and resolver. Streams to a destination are sessions spread over
// the underlays it keeps open to the server's ports.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "transport/mieru/carrier.h"
#include "transport/mieru/options.h"
#include "transport/mieru/pattern.h"
#include "transport/mieru/underlay.h"

namespace transport::mieru {

struct ServerEndpoint {
  std::string ip_address;
  std::string domain_name;
  std::vector<PortBinding> bindings;
};

struct ClientProfile {
  std::string profile_name;
  std::string user_name;
  std::string password;
  std::vector<ServerEndpoint> servers;
  std::optional<MultiplexingLevel> multiplexing;
  std::optional<HandshakeMode> handshake;
  std::optional<TrafficPattern> traffic_pattern;
  // The client resolves the server's name itself and hands the dialer an IP.
  bool bypass_dialer_dns = false;
};

using StreamDialer = std::function<common::net::Task<common::Result<common::net::ConnPtr>>(
    common::Context, std::string network, std::string address)>;
using PacketDialer = std::function<common::net::Task<common::Result<common::net::PacketConnPtr>>(
    common::Context, std::string network, std::string laddr, std::string raddr)>;
using Resolver = std::function<common::net::Task<common::Result<std::vector<common::IP>>>(common::Context,
                                                                                          std::string host)>;

struct ClientConfig {
  ClientProfile profile;
  StreamDialer dialer;
  PacketDialer packet_dialer;
  Resolver resolver;
  Clock now;  // unset: the system clock
  // A connection to the server that carries no session for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = kClientIdleTimeout;
};

// A destination: a name, else 4 or 16 IP bytes; the network "tcp", "udp", "all" or "invalid".
struct NetAddrSpec {
  std::string fqdn;
  std::vector<uint8_t> ip;
  uint16_t port = 0;
  std::string net = "tcp";
};

// The open request of a session: the SOCKS5 request form (version 5, command, 0, address).
common::Result<std::vector<uint8_t>> EncodeRequest(uint8_t command, const NetAddrSpec& dst);

class Client {
 public:
  Client() = default;
  ~Client();

  // Checks the profile (one server with one binding, user and password set) and keeps the
  // configuration.
  common::Result<void> Store(ClientConfig config);
  common::Result<ClientConfig> Load() const;
  // Needs a stored configuration with a dialer (a packet dialer for the UDP transport).
  common::Result<void> Start();
  // Closes every underlay.
  common::Result<void> Stop();
  bool IsRunning() const;

  // A stream to `dst` (command 3 for the network "udp", else 1).
  common::net::Task<common::Result<common::net::ConnPtr>> DialContext(common::Context ctx, NetAddrSpec dst);

 private:
  common::net::Task<common::Result<CarrierPtr>> PickUnderlay(common::Context ctx);

  mutable std::mutex mu_;
  std::optional<ClientConfig> config_;
  bool running_ = false;
  std::vector<CarrierPtr> underlays_;
};

}  // namespace transport::mieru
