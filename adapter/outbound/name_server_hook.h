// The name-server parser the configuration module installs at start, so that outbounds with DNS
// servers of their own (WireGuard) read them in the `dns` section's form without depending on it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "dns/client_factory.h"

namespace adapter::outbound {

using NameServerListHookFunc =
    std::function<common::Result<std::vector<dns::NameServer>>(const std::vector<std::string>& servers)>;

// Reads and replaces the hook; safe from any thread.
NameServerListHookFunc GetNameServerListHook();
void SetNameServerListHook(NameServerListHookFunc hook);

}  // namespace adapter::outbound
