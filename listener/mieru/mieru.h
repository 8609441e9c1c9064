// The mieru inbound: a mieru server on the ports of a `listeners` entry. Every session a client opens
// is handed to the dispatcher: a CONNECT as a TCP connection, a UDP ASSOCIATE as the datagrams its
// frames carry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "listener/inbound/base.h"
#include "transport/mieru/server.h"

namespace listener::mieru {

struct MieruOption : inbound::BaseOption {
  std::string Transport;                     // transport: "TCP" or "UDP"
  std::map<std::string, std::string> Users;  // users: name to password
  std::string TrafficPattern;                // traffic-pattern

  static void Describe(common::structure::Fields<MieruOption>& f) {
    f.Base<inbound::BaseOption>("BaseOption")
        .Field("Transport", &MieruOption::Transport, R"(inbound:"transport")")
        .Field("Users", &MieruOption::Users, R"(inbound:"users")")
        .Field("TrafficPattern", &MieruOption::TrafficPattern, R"(inbound:"traffic-pattern,omitempty")");
  }
  void Serialize(nlohmann::ordered_json& out) const override;
};

class Mieru final : public inbound::Base {
 public:
  Mieru(inbound::Base base, std::shared_ptr<MieruOption> option,
        std::unique_ptr<transport::mieru::Server> server);
  ~Mieru() override;

  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  common::Result<void> Close() override;

  // Serves one accepted session.
  static common::net::Task<void> Handle(transport::mieru::SessionPtr stream, constant::Tunnel* tunnel,
                                        transport::mieru::Request request, metadata::Additions additions);
  // The addresses the server listens on (for tests that bind port 0).
  std::vector<common::net::Addr> ListenAddrs() const { return server_->ListenAddrs(); }

 private:
  std::shared_ptr<MieruOption> option_;
  std::unique_ptr<transport::mieru::Server> server_;
  std::mutex mu_;
};

// The server's port bindings in the order of the port list: "%d-%d" for a range, else the port.
std::vector<transport::mieru::PortBinding> PortBindingsOf(const common::utils::IntRanges<uint16_t>& ports,
                                                          transport::mieru::TransportProtocol protocol);

common::Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option);

}  // namespace listener::mieru
