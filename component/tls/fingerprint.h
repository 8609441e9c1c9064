// Client fingerprints: the names a user may give as `client-fingerprint`, the ClientHello identifier
// each selects, and the process-wide fallback name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace component::tls {

// Changes to the random composition of a randomized ClientHello.
struct RandomWeights {
  double tls13_max = 1.0;         // chance that TLS 1.3 is the highest version offered
  double p256_first_share = 0.0;  // chance that P-256 comes first among the key shares
  bool operator==(const RandomWeights&) const = default;
};

// One ClientHello layout: the imitated client and its version label, and for a randomized
// hello the seed and weights it is composed from.
struct HelloID {
  std::string client;
  std::string version;
  std::optional<std::array<uint8_t, 32>> seed;
  std::optional<RandomWeights> weights;
  bool operator==(const HelloID&) const = default;
};

// The identifier for a user's name: an empty name takes GlobalClientFingerprint(); empty and "none"
// give none silently; "random" gives one drawn once per process; an unknown name warns and gives
// none. Names are matched exactly.
std::optional<HelloID> GetFingerprint(std::string_view name);

// The name of the general `global-client-fingerprint` setting, replaced as a whole on each apply.
std::string GlobalClientFingerprint();
void SetGlobalClientFingerprint(std::string name);

}  // namespace component::tls
