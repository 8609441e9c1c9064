// The `mux-option` block of the protocol inbounds.
#pragma once

#include <string>

#include "common/structure/decoder.h"
#include "listener/config/mux_option.h"

namespace listener::inbound {

// Both rates stay as the entry's text; nothing here parses them or checks their range.
struct BrutalOptions {
  bool Enabled = false;  // enabled
  std::string Up;        // up, a bandwidth text
  std::string Down;      // down
  static void Describe(common::structure::Fields<BrutalOptions>& f) {
    f.Field("Enabled", &BrutalOptions::Enabled, R"(inbound:"enabled,omitempty")")
        .Field("Up", &BrutalOptions::Up, R"(inbound:"up,omitempty")")
        .Field("Down", &BrutalOptions::Down, R"(inbound:"down,omitempty")");
  }
};

struct MuxOption {
  bool Padding = false;  // padding
  BrutalOptions Brutal;  // brutal
  // Fills the config by position, so the order here must follow the field order of
  // config::MuxOption and its nested struct.
  config::MuxOption Build() const { return {Padding, {Brutal.Enabled, Brutal.Up, Brutal.Down}}; }
  // Both keys may be left out; the member initialisers then stand, giving no padding and brutal
  // disabled.
  static void Describe(common::structure::Fields<MuxOption>& f) {
    f.Field("Padding", &MuxOption::Padding, R"(inbound:"padding,omitempty")")
        .Field("Brutal", &MuxOption::Brutal, R"(inbound:"brutal,omitempty")");
  }
};

}  // namespace listener::inbound
