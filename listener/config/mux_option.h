// The multiplex server options that the protocol servers carry.
#pragma once

#include <string>

namespace listener::config {

struct BrutalOptions {
  bool Enabled = false;  // fixed-rate congestion control for multiplexed streams
  std::string Up;        // bandwidth texts
  std::string Down;
  bool operator==(const BrutalOptions&) const = default;
};

struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
  bool operator==(const MuxOption&) const = default;
};

}  // namespace listener::config
