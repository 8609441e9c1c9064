// Which clients the plain proxy listeners accept, and which need no authentication. Each list is
// replaced as a whole; a check always sees one complete list.
#pragma once

#include <vector>

#include "common/net/addr.h"
#include "common/netip.h"

namespace listener::auth {

// An empty allowed list refuses every client; an empty disallowed list refuses none.
void SetAllowedIPs(std::vector<common::Prefix> prefixes);
void SetDisAllowedIPs(std::vector<common::Prefix> prefixes);
// An empty list makes every client authenticate.
void SetSkipAuthPrefixes(std::vector<common::Prefix> prefixes);
std::vector<common::Prefix> AllowedIPs();
std::vector<common::Prefix> DisAllowedIPs();
std::vector<common::Prefix> SkipAuthPrefixes();

// True when the client is ALLOWED: in the allowed list and not in the disallowed list. An address
// without an IP is refused.
bool IsRemoteAddrDisAllowed(const common::net::Addr& client);
// True when the client's IP lies in a skip-auth prefix.
bool SkipAuthRemoteAddr(const common::net::Addr& client);

}  // namespace listener::auth
