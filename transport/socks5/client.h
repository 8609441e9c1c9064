// The client side of the SOCKS5 handshake over a stream.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/socks5/addr.h"
#include "transport/socks5/server_handshaker.h"

namespace transport::socks5 {

extern const common::Error ErrRejectedUserPass;  // "rejected username/password"
extern const common::Error ErrNeedAuth;          // "SOCKS need auth"
// ErrAuthFailed ("auth failed", server_handshaker.h) when the server asks for a login we lack, and
// ErrVersion ("SOCKS version error", there too) when its answer is not SOCKS5.

// Credentials the client offers; each at most 255 bytes.
struct SocksUser {
  std::string username;
  std::string password;
};

// Negotiates `command` to `target` on `conn` and returns the address the server bound. A reply code
// other than 0 fails with ReplyError(code) after the whole reply has been read, so the stream stays
// in step. `user` may be null.
common::net::Task<common::Result<Addr>> ClientHandshake(common::net::Conn& conn, AddrView target,
                                                        uint8_t command, const SocksUser* user);

}  // namespace transport::socks5
