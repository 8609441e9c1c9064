// The named mieru inbound: a mieru server on the ports of the entry, bound to its `listen` address.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "listener/inbound/base.h"

namespace transport::mieru {
class Server;
}

namespace listener::inbound {

struct MieruOption : BaseOption {
  std::string Transport;                     // transport: "TCP" or "UDP"
  std::map<std::string, std::string> Users;  // users: name to password
  std::string TrafficPattern;                // traffic-pattern

  static void Describe(common::structure::Fields<MieruOption>& f) {
    f.Base<BaseOption>("BaseOption")
        .Field("Transport", &MieruOption::Transport, R"(inbound:"transport")")
        .Field("Users", &MieruOption::Users, R"(inbound:"users")")
        .Field("TrafficPattern", &MieruOption::TrafficPattern, R"(inbound:"traffic-pattern,omitempty")");
  }
  void Serialize(nlohmann::ordered_json& out) const override;
};

class Mieru final : public Base {
 public:
  Mieru(Base base, std::shared_ptr<MieruOption> option, std::unique_ptr<transport::mieru::Server> server);
  ~Mieru() override;

  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  common::Result<void> Close() override;

  // The addresses the server listens on.
  std::vector<common::net::Addr> ListenAddrs() const;

 private:
  std::shared_ptr<MieruOption> option_;
  // Shared with the accept loop, which may wake after the inbound is gone.
  std::shared_ptr<transport::mieru::Server> server_;
  std::mutex mu_;
};

common::Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option);

}  // namespace listener::inbound
