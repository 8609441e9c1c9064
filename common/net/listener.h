// The engine's face of a listening stream socket.
#pragma once

#include <memory>
#include <vector>

#include "common/net/conn.h"

namespace common::net {

class Listener {
 public:
  virtual ~Listener() = default;
  // The next accepted connection; fails once the listener is closed.
  virtual Task<Result<ConnPtr>> Accept() = 0;
  // Safe from any task; wakes a pending Accept.
  virtual Result<void> Close() = 0;
  virtual Addr ListenAddr() const = 0;
  // The listeners that serve this one's port together, one per loop: shard k accepts on loop k and its
  // connections live there. Empty for a single socket. A consumer that accepts in one place may
  // ignore them: Accept then takes the connections of every shard.
  virtual std::vector<std::shared_ptr<Listener>> Shards() const { return {}; }
};

using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace common::net
