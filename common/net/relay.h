// Joins two streams: both directions copied concurrently, each side half-closed when its source ends,
// both torn down when a copy fails.
#pragma once

#include "common/net/conn.h"

namespace common::net {

// The pooled copy starts each burst with a buffer of kRelayBufferSize and doubles it, up to
// kRelayMaxBufferSize, while reads keep filling it. Between bursts it holds no buffer.
inline constexpr size_t kRelayBufferSize = 32 * 1024;
inline constexpr size_t kRelayMaxBufferSize = 512 * 1024;

enum class CopyPath {
  kNone,    // nothing copied past the read-ahead bytes
  kSplice,  // kernel splice between two plain TCP sockets
  kPooled,  // pooled buffers
};

// Told the size of every chunk a copy has written to its destination, whichever path it took. Empty,
// it costs one test per chunk.
struct CopyObserver {
  void (*written)(void* context, size_t n) = nullptr;
  void* context = nullptr;
  void operator()(size_t n) const {
    if (written && n > 0) written(context, n);
  }
};

// Copies src to dst until src ends (success) or a read or write fails. Bytes that src holds read
// ahead go first; then the copy reads from and writes to the innermost layers the unwrap queries
// allow, with splice when both of those are plain TCP sockets. `path`, when given, tells which way
// the stream went. The splice path takes a pipe only while data flows; when no pipe can be had
// (descriptor limit), that burst goes through a pooled buffer instead.
Task<Result<void>> Copy(Conn& dst, Conn& src, CopyPath* path = nullptr, CopyObserver written = {});

// Observers of the bytes each direction of a relay writes.
struct RelayObservers {
  CopyObserver to_right;  // written to right (read from left)
  CopyObserver to_left;   // written to left (read from right)
};

// Relays left and right until both directions have finished; both are closed when it returns.
Task<void> Relay(ConnPtr left, ConnPtr right, RelayObservers observers = {});

// Turns the splice path off process-wide (benchmarks compare both).
void SetSpliceEnabled(bool enabled);

// Where the splice path gets new pipes: a pipe2-like function returning 0 or -1 with errno set;
// nullptr restores pipe2. Setting it also closes the calling thread's idle pipes, so that the next
// pipe this thread takes comes from the new source.
using PipeOpener = int (*)(int fds[2]);
void SetPipeOpener(PipeOpener open);

// Empty pipes the calling thread keeps for reuse (a few at most).
size_t IdlePipes();

}  // namespace common::net
