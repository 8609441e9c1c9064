// The settings of the default TUIC server of the listener manager: the listener's own record.
#pragma once

#include "listener/config/servers.h"

namespace config {

using TuicServer = listener::config::TuicServer;

}  // namespace config
