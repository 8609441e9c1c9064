// Identifiers of connections, sessions and health-check runs (random, RFC 4122 version 4), and the
// name-based mapping of configured user ids (version 5).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx in lower case.
  std::string String() const;
  int Version() const { return bytes[6] >> 4; }
  auto operator<=>(const UUID&) const = default;
};

// A fresh version-4 UUID from the process-wide generator. Fast and not suitable for secrets.
UUID NewUUIDV4();

// The version-5 (SHA-1) UUID of `name` in `ns`.
UUID NewUUIDV5(const UUID& ns, std::string_view name);

// Parses 32 hex digits, the 36-character dashed form, either inside "{...}" or after "urn:uuid:";
// hex digits in either case.
std::optional<UUID> ParseUUID(std::string_view text);

// The UUID the text spells, else the version-5 UUID of its bytes in the nil namespace. Never fails.
UUID UUIDMap(std::string_view text);

}  // namespace common::utils
