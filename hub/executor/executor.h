// The configuration applier: the one place where a parsed configuration becomes the running engine's
// state. It never opens the default or named inbound listeners; of the inbound side it installs only
// the local users and the port forwards.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/sync/semaphore.h"
#include "config/config.h"

namespace hub::executor {

// "configuration file %s is empty"
inline constexpr char kErrEmptyConfigFile[] = "configuration file {} is empty";

// Reads the file at `path`, decodes an encoded file and parses it. A missing file gives the system's
// not-exist error.
common::Result<std::shared_ptr<config::Config>> ParseWithPath(const std::string& path);

// Installs `cfg` in a fixed order under one lock; every step runs, failures are logged. Provider loads
// are started and not awaited. `force` has no effect.
common::net::Task<void> ApplyConfig(std::shared_ptr<const config::Config> cfg, bool force);

// Held by every apply. A change to live state that an apply rebuilds from stored state (a group's
// saved choice) holds it across the change and the storing, so that no apply comes between them.
common::sync::Semaphore& ExecutorLock();

// Closes the TUN listener and stores the fake-IP pool's state.
common::net::Task<void> Shutdown();

// Called with a provider's name after its initial load succeeded; empty by default.
using ProviderLoadedHookFunc = std::function<void(const std::string& name)>;
void SetProviderLoadedHook(ProviderLoadedHookFunc hook);

}  // namespace hub::executor
