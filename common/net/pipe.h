// An in-memory pair of connected stream ends with deadlines. Hand-overs are rendezvous: a write
// completes only as readers take its bytes, so a 10-byte write read 4 bytes at a time returns after
// the third read. After the peer closes, reads end the stream and writes fail with ErrClosedPipe;
// after the own end closes, both (and the deadline setters) fail with ErrClosedPipe. A passed
// deadline fails with "read pipe: i/o timeout" / "write pipe: i/o timeout", which are time-outs.
#pragma once

#include <utility>

#include "common/buf/buffer.h"
#include "common/net/conn.h"
#include "common/net/packet.h"

namespace common::net {

// The buffer-handing read face of a stream.
class StreamReadWaiter {
 public:
  virtual ~StreamReadWaiter() = default;
  // Stores the options for later waits; true when the caller must copy what it keeps.
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  // One read into a fresh buffer laid out by the options; the caller owns and releases it.
  virtual Task<Result<buf::Buffer>> WaitReadBuffer() = 0;
};

// Both ends offer the Conn face and StreamReadWaiter; both report the address "pipe".
std::pair<ConnPtr, ConnPtr> Pipe();

// True when `conn` is a pipe end, or is reached from one through wrappers that reads may bypass.
bool IsPipe(Conn* conn);

}  // namespace common::net
