/*
 * Opens a TCP or UDP forward to one fixed target for each pairing of raw address and configured
 * network. Listen collects the new listeners in local lists and moves them into the members only
 * when all have opened, so a failure leaves no half-filled state behind. Address and Close then
 * work on those two lists.
 */
#include "listener/inbound/tunnel.h"

#include <nlohmann/json.hpp>

#include "listener/forward/forward.h"
#include "listener/inbound/kind_util.h"
#include "log/log.h"

namespace listener::inbound {

using common::net::Task;

void TunnelOption::Serialize(nlohmann::ordered_json& out) const {
  BaseOption::Serialize(out);
  out["network"] = Network;
  out["target"] = Target;
}

Tunnel::Tunnel(Base base, std::shared_ptr<TunnelOption> option)
    : Base(std::move(base)), option_(std::move(option)) {}
// The joined close errors are dropped, as a destructor cannot return them.
Tunnel::~Tunnel() { (void)Close(); }

Task<common::Result<void>> Tunnel::Listen(constant::Tunnel& tunnel) {
  std::vector<std::unique_ptr<forward::Listener>> tcp;
  std::vector<std::unique_ptr<forward::PacketConn>> udp;
  // Two addresses with networks tcp and udp give four listeners, two in each list.
  for (const auto& addr : RawAddresses()) {
    for (const auto& network : option_->Network) {
      if (network == "tcp") {
        // Fetched anew for each listener because the previous set was moved away.
        auto additions = Additions();
        auto l =
            co_await forward::New(addr, option_->Target, option_->SpecialProxy, tunnel, std::move(additions));
        if (!l) {
          // Gives up what earlier rounds opened, of both kinds, before the error is returned.
          detail::Abandon(tcp);
          detail::Abandon(udp);
          co_return common::Fail(l.error());
        }
        tcp.push_back(std::move(*l));
      } else if (network == "udp") {
        auto additions = Additions();
        auto l = co_await forward::NewUDP(addr, option_->Target, option_->SpecialProxy, tunnel,
                                          std::move(additions));
        if (!l) {
          detail::Abandon(tcp);
          detail::Abandon(udp);
          co_return common::Fail(l.error());
        }
        udp.push_back(std::move(*l));
      } else {
        // Matching is case-sensitive, so "TCP" also ends up here and is skipped without failing
        // Listen.
        logging::Warnln("unknown network type: {}, passed", network);
      }
    }
  }
  // Assigned before logging, since Address reads the members.
  ttl_ = std::move(tcp);
  tul_ = std::move(udp);
  logging::Infoln("Tunnel[{}]({})proxy listening at: {}", Name(), option_->Target, Address());
  co_return common::Result<void>{};
}

std::string Tunnel::Address() const {
  std::string tcp = detail::JoinAddresses(ttl_, "tcp://");
  std::string udp = detail::JoinAddresses(tul_, "udp://");
  if (tcp.empty()) return udp;
  if (udp.empty()) return tcp;
  return tcp + "," + udp;
}

common::Result<void> Tunnel::Close() {
  std::vector<common::Error> errs;
  // Both lists collect into one error vector, so a TCP failure does not keep the UDP side from
  // being closed.
  detail::CloseAll(ttl_, "tcp", errs);
  detail::CloseAll(tul_, "udp", errs);
  return JoinErrors(std::move(errs));
}

common::Result<std::shared_ptr<Tunnel>> NewTunnel(TunnelOption option) {
  return detail::Make<Tunnel>(std::move(option));
}

}  // namespace listener::inbound
