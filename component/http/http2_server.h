// The HTTP/2 side of Server: one connection served with nghttp2. Private to component/http.
#pragma once

#include <optional>
#include <string>

#include "component/http/server.h"

namespace component::http {

// A connection upgraded from HTTP/1.1 ("Upgrade: h2c"): the peer's settings and the request that
// becomes stream 1.
struct H2cUpgrade {
  std::string settings;  // decoded HTTP2-Settings
  Request request;
};

// `initial`: bytes already read from `conn` (the preface, or what followed the upgrade request).
common::net::Task<void> ServeHttp2(const Handler& handler, const ServerOptions& options,
                                   common::net::ConnPtr conn, std::string initial,
                                   std::optional<H2cUpgrade> upgrade, common::Context ctx);

}  // namespace component::http
