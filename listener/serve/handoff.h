// The accept side of the redirect and transparent-proxy servers: every accepted connection goes to
// the dispatcher with the destination its server reads off it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/net/listener.h"
#include "constant/inbound_iface.h"
#include "listener/metadata/addition.h"
#include "transport/socks5/addr.h"

namespace listener::serve {

struct ListenState;

// The destination the client addressed; none closes the connection unserved.
using TargetOf = std::function<std::optional<transport::socks5::Addr>(const common::net::Conn&)>;

// A server started by StartHandOff. Close stops the accepting; connections handed on live on.
class HandOffListener {
 public:
  explicit HandOffListener(std::shared_ptr<ListenState> state) : state_(std::move(state)) {}
  ~HandOffListener();
  std::string Address() const;
  common::Result<void> Close();

 private:
  std::shared_ptr<ListenState> state_;
};

// Starts accepting on `ln` (no admission checks) and returns the state Close sets.
std::shared_ptr<ListenState> StartHandOff(common::net::ListenerPtr ln, constant::Type type, TargetOf target,
                                          listener::metadata::Additions additions, constant::Tunnel& tunnel);

}  // namespace listener::serve
