// Hooks a caller attaches to the context of a client request.
#pragma once

#include <functional>

#include "common/context.h"
#include "common/net/conn.h"

namespace component::http {

struct GotConnInfo {
  common::net::ConnPtr conn;
  bool reused = false;
};

struct ClientTrace {
  // Runs once the connection that will carry the request is obtained (new or pooled).
  std::function<void(const GotConnInfo&)> got_conn;
};

common::Context WithClientTrace(const common::Context& parent, ClientTrace trace);
const ClientTrace* ContextClientTrace(const common::Context& ctx);

}  // namespace component::http
