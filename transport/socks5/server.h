// The server side of the SOCKS5 handshake over a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/socks5/server_handshaker.h"

namespace transport::socks5 {

struct ServerResult {
  Addr target;  // the destination, also with an unsupported command
  uint8_t command = 0;
  std::string user;  // the user name, also with a refused login
  std::optional<common::Error> err;
};

// Negotiates on `conn`, whose first byte (the version) has not been read yet. `auth` may be null and must
// outlive the call. On success the reply has gone out; for CONNECT and UDP ASSOCIATE it names the
// connection's local address. A refused login is answered before the error returns; an unsupported command
// gets no reply. `on_request` (may be empty) sees an accepted request before its reply goes out, so that
// a caller can be ready for what the client does once it has the reply.
common::net::Task<ServerResult> ServerHandshake(common::net::ConnPtr conn, const Authenticator* auth,
                                                std::function<void(const ServerRequest&)> on_request = {});

}  // namespace transport::socks5
