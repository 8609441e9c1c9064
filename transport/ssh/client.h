// One SSH connection on libssh: the handshake, the host-key check and the login over an engine stream,
// then direct-tcpip channels as engine streams. The libssh session runs non-blocking on the executor
// of the task that connected (libssh is not thread-safe); channel operations called from other
// executors run there and resume on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/net/conn.h"
#include "transport/ssh/keys.h"

namespace transport::ssh {

using common::Context;
using common::Result;
using common::net::Task;

// "ssh: connection closed": an operation on a connection that has ended.
extern const common::Error ErrConnectionClosed;

struct ClientConfig {
  std::string user;
  std::string host;  // the server's name or address as configured, for libssh's own use
  uint16_t port = 22;
  std::shared_ptr<const PrivateKey> key;       // public-key authentication when set
  std::shared_ptr<const SecretText> password;  // password authentication when set
  std::string host_key_algorithms;             // comma-separated; empty: libssh's list
  // Decides on the server's host key before any authentication is sent.
  std::function<Task<Result<void>>(HostKey key)> check_host_key;
};

class Client {
 public:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  ~Client();  // closes the connection
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the handshake and login over `conn` (which the client then owns), bounded by `ctx`. A plain
  // socket is handed to libssh itself; any other stream is bridged through a socket pair.
  static Task<Result<std::shared_ptr<Client>>> Connect(Context ctx, common::net::ConnPtr conn,
                                                       ClientConfig config);

  // A direct-tcpip channel to host:port (a name goes to the server unresolved). This and Wait hold
  // the connection's state themselves, so the Client may go while they run.
  Task<Result<common::net::ConnPtr>> OpenChannel(Context ctx, std::string host, uint16_t port);

  // Completes once the connection has ended (closed here, by the server or by the network).
  Task<void> Wait();

  // Ends the connection and every channel on it. Safe from any thread.
  Result<void> Close();
  bool Alive() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace transport::ssh
