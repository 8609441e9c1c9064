// The self-updater's settings fixed at build time (hub/updater/pubkey.cmake).
#pragma once

#include <string_view>

namespace hub::updater {

struct BuildSettings {
  std::string_view public_key_hex;  // Ed25519, 64 hexadecimal digits; empty: updates are refused
  std::string_view alpha_url;       // version addresses, each ending in "version.txt"
  std::string_view release_url;
};

const BuildSettings& Built();

}  // namespace hub::updater
