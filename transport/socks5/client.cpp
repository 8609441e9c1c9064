/*
 * Performs the client side of a SOCKS5 handshake on an open connection: greeting, optional login,
 * request, reply. Each step waits for the server's answer before the next write, and the first
 * failure ends the coroutine with its error. On success the result is the address the server sent
 * in its reply.
 */
#include "transport/socks5/client.h"

#include <array>
#include <vector>

#include "transport/socks5/server_handshaker.h"
#include "transport/socks5/stream.h"

namespace transport::socks5 {

const common::Error ErrRejectedUserPass = common::Error::Sentinel("rejected username/password");
const common::Error ErrNeedAuth = common::Error::Sentinel("SOCKS need auth");

namespace {
const common::Error ErrCredentialsTooLong =
    common::Error::Sentinel("SOCKS user name and password must be at most 255 bytes each");
}  // namespace

using common::Result;
using common::net::Task;

Task<Result<Addr>> ClientHandshake(common::net::Conn& conn, AddrView target, uint8_t command,
                                   const SocksUser* user) {
  auto whole = SplitAddr(target);
  // The target must be exactly one address, since its bytes are copied into the request unchanged.
  if (!whole || whole->size() != target.size()) co_return common::Fail(ErrAddressInvalid);
  // Each length is sent as a single byte.
  if (user && (user->username.size() > 255 || user->password.size() > 255)) {
    co_return common::Fail(ErrCredentialsTooLong);
  }

  // Offers one method only: 2 (user name and password) with a user, 0 (none) without.
  const std::array<uint8_t, 3> greeting{5, 1, static_cast<uint8_t>(user ? 2 : 0)};
  auto w = co_await conn.Write(greeting);
  if (!w) co_return common::Fail(w.error());

  std::array<uint8_t, MaxAddrLen> buf;
  auto r = co_await ReadFull(conn, std::span(buf).first(2));
  if (!r) co_return common::Fail(r.error());
  if (buf[0] != 5) co_return common::Fail(ErrVersion);

  if (buf[1] == 2) {
    // The server chose a login that was not offered, and there are no credentials to send.
    if (!user) co_return common::Fail(ErrAuthFailed);
    std::vector<uint8_t> login;
    // Three extra bytes: the login version and the two lengths.
    login.reserve(3 + user->username.size() + user->password.size());
    login.push_back(1);
    login.push_back(static_cast<uint8_t>(user->username.size()));
    login.insert(login.end(), user->username.begin(), user->username.end());
    login.push_back(static_cast<uint8_t>(user->password.size()));
    login.insert(login.end(), user->password.begin(), user->password.end());
    w = co_await conn.Write(login);
    if (!w) co_return common::Fail(w.error());
    r = co_await ReadFull(conn, std::span(buf).first(2));
    if (!r) co_return common::Fail(r.error());
    // The second byte is the login status; zero means accepted.
    if (buf[1] != 0) co_return common::Fail(ErrRejectedUserPass);
  } else if (buf[1] != 0) {
    co_return common::Fail(ErrNeedAuth);
  }

  std::vector<uint8_t> request{5, command, 0};
  request.insert(request.end(), target.begin(), target.end());
  w = co_await conn.Write(request);
  if (!w) co_return common::Fail(w.error());

  // The fixed part of the reply: version, reply code and a reserved byte. The address is read
  // separately because its length depends on its type.
  std::array<uint8_t, 3> head;
  r = co_await ReadFull(conn, head);
  if (!r) co_return common::Fail(r.error());
  auto bound = co_await ReadAddr(conn, buf);
  if (!bound) co_return common::Fail(bound.error());
  // The reply code decides only once the bound address is read, so the stream stays in step.
  if (head[1] != 0) co_return common::Fail(ReplyError(head[1]));
  // Addr copies the bytes, so the result does not depend on buf, which ends with this coroutine.
  co_return Addr(*bound);
}

}  // namespace transport::socks5
