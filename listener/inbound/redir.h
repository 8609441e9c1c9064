// The named redirect and transparent-proxy inbounds.
#pragma once

#include <memory>
#include <vector>

#include "listener/inbound/base.h"

namespace listener::redir {
// Forward declarations are enough for the unique_ptr members below only because the constructors
// and destructors are defined in the .cpp, where the listener types are complete. Moving one of
// them inline would break files that include just this header.
class Listener;
}
namespace listener::tproxy {
class Listener;
class UDPListener;
}  // namespace listener::tproxy

namespace listener::inbound {

// Adds no keys of its own, so it needs no Serialize override.
struct RedirOption : BaseOption {
  static void Describe(common::structure::Fields<RedirOption>& f) { f.Base<BaseOption>("BaseOption"); }
};

struct TProxyOption : BaseOption {
  // Stays true when the key is absent; only an explicit `udp: false` turns it off.
  bool UDP = true;  // udp
  void Serialize(nlohmann::ordered_json& out) const override;
  static void Describe(common::structure::Fields<TProxyOption>& f) {
    f.Base<BaseOption>("BaseOption").Field("UDP", &TProxyOption::UDP, R"(inbound:"udp,omitempty")");
  }
};

class Redir final : public Base {
 public:
  Redir(Base base, std::shared_ptr<RedirOption> option);
  ~Redir() override;
  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  std::string Address() const override;
  common::Result<void> Close() override;

 private:
  std::shared_ptr<RedirOption> option_;
  std::vector<std::unique_ptr<redir::Listener>> l_;
};

class TProxy final : public Base {
 public:
  TProxy(Base base, std::shared_ptr<TProxyOption> option);
  ~TProxy() override;
  // The tunnel is held by reference across suspension points, so it and this object must outlive
  // the task.
  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  std::string Address() const override;
  common::Result<void> Close() override;

 private:
  std::shared_ptr<TProxyOption> option_;
  // Must stay declared after option_, because the constructor reads it through that pointer.
  bool udp_;
  std::vector<std::unique_ptr<tproxy::Listener>> lTCP_;
  std::vector<std::unique_ptr<tproxy::UDPListener>> lUDP_;
};

common::Result<std::shared_ptr<Redir>> NewRedir(RedirOption option);
common::Result<std::shared_ptr<TProxy>> NewTProxy(TProxyOption option);

}  // namespace listener::inbound
