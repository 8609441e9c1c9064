// The server side of the SOCKS4 and SOCKS4a handshake over a stream.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/socks4/server_handshaker.h"

namespace transport::socks4 {

struct ServerResult {
  std::string address;                           // host:port of the destination
  std::optional<common::net::Socksaddr> target;  // see ServerRequest
  uint8_t command = 0;
  std::string user_id;
  std::optional<common::Error> err;
};

// Serves one request on `conn`, whose first byte (the version) has not been read yet. `auth` may be
// null; with one, the user id must pass it with an empty password. Only a rejection is answered on
// failure.
common::net::Task<ServerResult> ServerHandshake(common::net::ConnPtr conn, const socks5::Authenticator* auth);

}  // namespace transport::socks4
