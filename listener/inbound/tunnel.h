// The named port-forward inbound: on every raw address, one forward per `network` entry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "listener/inbound/base.h"

namespace listener::forward {
class Listener;
class PacketConn;
}  // namespace listener::forward

namespace listener::inbound {

struct TunnelOption : BaseOption {
  std::vector<std::string> Network;  // network: "tcp" and/or "udp", exact
  std::string Target;                // target: host and port
  static void Describe(common::structure::Fields<TunnelOption>& f) {
    f.Base<BaseOption>("BaseOption")
        .Field("Network", &TunnelOption::Network, R"(inbound:"network")")
        .Field("Target", &TunnelOption::Target, R"(inbound:"target")");
  }

  void Serialize(nlohmann::ordered_json& out) const override;
};

class Tunnel final : public Base {
 public:
  Tunnel(Base base, std::shared_ptr<TunnelOption> option);
  ~Tunnel() override;
  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  // "tcp://<addr>" for each TCP forward, then "udp://<addr>" for each UDP one, joined by ",".
  std::string Address() const override;
  common::Result<void> Close() override;

 private:
  std::shared_ptr<TunnelOption> option_;
  std::vector<std::unique_ptr<forward::Listener>> ttl_;
  std::vector<std::unique_ptr<forward::PacketConn>> tul_;
};

common::Result<std::shared_ptr<Tunnel>> NewTunnel(TunnelOption option);

}  // namespace listener::inbound
