// Applying a configuration from the control link: the REST servers' settings, then the applier.
#pragma once

#include <memory>

#include "common/net/conn.h"
#include "config/config.h"

namespace hub {

// Re-creates the REST servers from the controller and tls sections, then runs the applier.
common::net::Task<void> ApplyConfig(std::shared_ptr<const config::Config> cfg);

}  // namespace hub
