// One port-forward entry of the `tunnels` list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/structure/value.h"

namespace common::structure {
template <typename T>
class Fields;
}

namespace listener::config {

struct Tunnel {
  std::vector<std::string> Network;  // "tcp" and/or "udp"
  std::string Address;               // local listen address, host:port
  std::string Target;                // forward destination, host:port
  std::string Proxy;                 // empty: by rules

  // The compact text "tcp/udp,address,target[,proxy]".
  static common::Result<Tunnel> Parse(std::string_view text);
  // The mapping form, under the tag name "yaml".
  static void Describe(common::structure::Fields<Tunnel>& f);
};

// The compact text, or a mapping with the keys network, address, target and proxy (taken unchecked).
common::Result<Tunnel> ParseTunnel(const common::structure::Value& node);

}  // namespace listener::config
