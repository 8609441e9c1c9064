// TLS streams through the engine's own TLS for settings that use ECH, which the ordinary TLS stream
// cannot: a client offering the settings' ECHConfigList, and a server opening ECH with the settings'
// keys. The certificate checks, ALPN, client authentication and handshake bound are the settings'.
#pragma once

#include <memory>

#include "common/error.h"
#include "common/net/conn.h"
#include "component/tls/config.h"
#include "lib/tls/stream.h"

namespace component::ech {

// The settings must carry an ECH list; the handshake fails with lib::tls::ErrEchRejected when the
// server does not accept it.
common::Result<std::shared_ptr<lib::tls::Stream>> ClientConn(common::net::ConnPtr inner,
                                                             const tls::Config& settings);

// The settings must carry an ECH key callback and a certificate source. The handshake runs on the
// first read or write, bounded by the settings' handshake_timeout.
common::Result<common::net::ConnPtr> ServerConn(common::net::ConnPtr inner, const tls::Config& settings);

}  // namespace component::ech
