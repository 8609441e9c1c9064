// A proxy's `reality-opts` and the REALITY client settings they give.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace common::structure {
template <typename T>
class Fields;
}

namespace component::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 public key
  std::array<uint8_t, 8> ShortID{};     // a shorter configured id fills the first bytes
  bool SupportX25519MLKEM768 = false;
};
using RealityConfigPtr = std::shared_ptr<const RealityConfig>;

struct RealityOptions {
  std::string PublicKey = {};
  std::string ShortID = {};
  bool SupportX25519MLKEM768 = false;

  static void Describe(common::structure::Fields<RealityOptions>& f);

  // No config (and no error) when PublicKey is empty.
  common::Result<RealityConfigPtr> Parse() const;
};

}  // namespace component::tls
