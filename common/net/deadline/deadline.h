// Read deadlines for any connection, enforced by the wrapper itself: while a read deadline is set, a
// read hands the real read to a pending-read task and waits for whichever comes first, the task's
// result or the deadline. A read that outlives its deadline keeps running; its result is stored and
// handed to the next read, so nothing is lost. At most one pending-read task exists per wrapper.
//
// A read deadline set while a read without deadline runs (which the wrapper cannot reach) switches
// the wrapper to pass-through for good: reads and read deadlines then go to the wrapped connection.
#pragma once

#include <memory>
#include <mutex>

#include "common/net/conn.h"

namespace common::net::deadline {

class DeadlineSignal;

// The deadline signal shared by the wrappers and the pipe: a one-shot signal set when the deadline
// passes. Re-arming replaces a signal that has been set, so only later waiters see the fresh one; an
// unset signal is re-armed in place, so a deadline moved while a read waits applies to that read.
class PipeDeadline {
 public:
  PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

  // Arms, re-arms or (with Deadline{}) clears the deadline; a time not in the future sets the signal.
  void Set(Deadline t);
  // The current signal.
  std::shared_ptr<DeadlineSignal> Wait() const;
  // Whether the current signal is set.
  bool Passed() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<DeadlineSignal> cancel_;
};

// Wraps a stream: Read, ReadBuffer and SetReadDeadline work as above; everything else, SetDeadline
// included (it sets the wrapped connection's own deadlines), goes straight to `conn`.
ConnPtr NewConn(ConnPtr conn);
// True when `conn` is such a wrapper, or is reached from one through wrappers that reads may bypass.
bool IsConn(Conn* conn);

// Wraps a datagram connection the same way (ReadFrom, WaitReadFrom and, for a library-shaped `pc`,
// the packet read and its read-waiter). The result keeps the library shape of `pc`.
PacketConnPtr NewNetPacketConn(PacketConnPtr pc);
inline PacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) { return NewNetPacketConn(std::move(pc)); }

}  // namespace common::net::deadline
