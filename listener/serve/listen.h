// Opening the listening socket of a local proxy server with its TLS settings applied.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/net/listener.h"
#include "component/tls/config.h"
#include "listener/config/auth_server.h"

namespace listener::serve {

// Listens on `cfg.Listen` (one address) and wraps the socket as the TLS settings ask. On any failure
// the socket is closed before the error returns, so the port can be bound again.
common::net::Task<common::Result<common::net::ListenerPtr>> OpenListener(const config::AuthServer& cfg);

// The client-certificate mode of a `client-auth-type` text (exact, case-sensitive); none otherwise.
component::tls::ClientAuthType ParseClientAuthType(std::string_view text);

// How long an accepted TLS client has to finish its handshake before it is closed.
inline constexpr std::chrono::milliseconds kTLSHandshakeTimeout{10000};

// The TLS wrapping alone: the socket unchanged without a certificate and key pair. `alpn` is the
// protocol list the TLS socket offers (REALITY negotiates its own).
common::Result<common::net::ListenerPtr> WrapTLS(
    const config::AuthServer& cfg, common::net::ListenerPtr ln,
    std::chrono::milliseconds handshake_timeout = kTLSHandshakeTimeout, std::vector<std::string> alpn = {});

}  // namespace listener::serve
