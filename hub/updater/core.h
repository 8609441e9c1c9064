// The core self-updater: replaces the running program's file with the latest build of its release
// channel. The package (a zip holding the program) must carry a detached Ed25519 signature,
// "<package>.sig" (64 bytes), made with the key set at build time (KORVEX_UPDATE_PUBKEY); it is
// checked before anything outside the update folder changes. Nothing is restarted here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/conn.h"

namespace hub::updater {

inline constexpr char kErrBadSignature[] = "update signature missing or invalid";
// A package of this size or more is refused.
inline constexpr size_t kMaxPackageBytes = size_t{32} << 20;
inline constexpr char kUpdateFolder[] = "quorv-update";
inline constexpr char kBackupFolder[] = "quorv-backup";

enum class Channel { Alpha, Release };
// "alpha" and "release" in any letter case; otherwise alpha when `current_version` begins with
// "alpha", release when not.
Channel SelectChannel(std::string_view text, std::string_view current_version);

// "korvex-linux-amd64-v1": the package's name stem and the program's name inside it.
std::string PackageStem();

class CoreUpdater {
 public:
  // Updates serialise on the updater's lock. On success `current_exe` holds the new build and the
  // previous file lies in the backup folder beside it.
  common::net::Task<common::Result<void>> Update(std::string current_exe, std::string channel, bool force);
};

CoreUpdater& DefaultCoreUpdater();

}  // namespace hub::updater
