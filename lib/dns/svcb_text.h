// The presentation form of SVCB and HTTPS record data (RFC 9460, section 2.1): the priority, the
// target name and the parameters in their order, each "key=value" or, for a key without a value, the
// bare key. ALPN ids and values of unknown keys are quoted character strings.
#pragma once

#include <cstdint>
#include <string>

#include "lib/dns/msg.h"

namespace lib::dns {

// "alpn", "ipv6hint", or "key" and the number for a key without a name.
std::string SvcParamKeyString(uint16_t key);
// `alpn="h2,h3"`, `port=443`, `ipv4hint=192.0.2.1,192.0.2.2`, `no-default-alpn`, `key65400="x"`. A
// known key whose value does not parse is shown as an unknown one.
std::string SvcParamString(const SvcParam& param);
// `1 . alpn="h2" ipv4hint=192.0.2.1`
std::string SVCBString(const SVCB& svcb);

}  // namespace lib::dns
