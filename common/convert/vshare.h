// The shared layout of VLESS and VMess links in URL form: the user id, the server, and the TLS,
// REALITY, packet-encoding and transport settings of the query.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/convert/entry.h"
#include "common/convert/url.h"
#include "common/error.h"

namespace common::convert {

// Fills the common keys of `entry`; `type` is "vless" or "vmess". Fails only on a missing host or
// port or a bad WebSocket early-data size.
Result<void> handleVShareLink(NameRegistry& names, const Url& url, const std::string& type, Entry& entry);
// Adds the XHTTP settings it understands from the JSON "extra" object; never fails.
void parseXHTTPExtra(const nlohmann::json& extra, Entry& opts);

}  // namespace common::convert
