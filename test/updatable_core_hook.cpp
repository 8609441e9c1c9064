// Linked into the test-only program `updatable_core` beside core/main.cpp: the self-updater's key and
// release address come from the environment, and the release server is checked against the
// process-wide roots, to which the test's configuration adds its own root. The program `core` has
// none of this.
#include <cstdlib>

#include "hub/updater/core_testhook.h"

namespace {

struct FromEnvironment {
  hub::updater::testhook::Overrides overrides;
  FromEnvironment() {
    const char* key = std::getenv("KORVEX_TEST_UPDATE_KEY");
    const char* url = std::getenv("KORVEX_TEST_UPDATE_URL");
    if (!key || !url) return;
    overrides.public_key_hex = key;
    overrides.alpha_url = url;
    overrides.release_url = url;
    overrides.process_roots = true;
    hub::updater::testhook::overrides = &overrides;
  }
} from_environment;

}  // namespace
