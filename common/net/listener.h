// The engine's face of a listening stream socket.
#pragma once

#include <memory>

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
};

using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace common::net
