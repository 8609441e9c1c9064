// The Shadowsocks server: TCP and UDP on one or more addresses, with the methods of the method
// registry ("none", the AEAD and the 2022 methods), optionally behind a ShadowTLS front. Every other
// cipher name is served by the classic server (classic.h). Decrypted streams and flows go to the
// common inbound handler with the inbound type ShadowSocks.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "listener/config/servers.h"
#include "listener/metadata/addition.h"

namespace listener::shadowsocks {

// The names the method server serves itself (exact, case-sensitive).
extern const std::array<std::string_view, 22> kAeadList;
extern const std::array<std::string_view, 6> k2022List;
bool IsServiceMethod(std::string_view cipher);

using ListenerPtr = std::unique_ptr<constant::MultiAddrListener>;

// Without additions the inbound is "DEFAULT-SHADOWSOCKS" with no sub-rules. A failure closes every
// socket opened so far and stops what was started, so the addresses can be bound again at once.
common::net::Task<common::Result<ListenerPtr>> New(config::ShadowsocksServer cfg, constant::Tunnel& tunnel,
                                                   listener::metadata::Additions additions = {});

}  // namespace listener::shadowsocks
