// For tests only: settings that replace the self-updater's build settings while set. Nothing in the
// program sets them.
#pragma once

#include <functional>
#include <string>

namespace hub::updater::testhook {

struct Overrides {
  std::string public_key_hex;  // replaces KORVEX_UPDATE_PUBKEY, also when empty
  std::string alpha_url, release_url;
  // Trust the process-wide pool (where a test adds its root) instead of the built-in roots only.
  bool process_roots = false;
  // Runs after the backup, before the new program is copied into place.
  std::function<void()> before_replace;
};

// Null in the program.
extern Overrides* overrides;

}  // namespace hub::updater::testhook
