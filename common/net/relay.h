// Joins two streams: both directions copied concurrently, each side half-closed when its source ends,
// both torn down when a copy fails.
#pragma once

#include "common/net/conn.h"

namespace common::net {

inline constexpr size_t kRelayBufferSize = 32 * 1024;

enum class CopyPath {
  kNone,    // nothing copied past the read-ahead bytes
  kSplice,  // kernel splice between two plain TCP sockets
  kPooled,  // pooled 32 KiB buffers
};

// Copies src to dst until src ends (success) or a read or write fails. Bytes that src holds read
// ahead go first; then the copy reads from and writes to the innermost layers the unwrap queries
// allow, with splice when both of those are plain TCP sockets. `path`, when given, tells which way
// the stream went.
Task<Result<void>> Copy(Conn& dst, Conn& src, CopyPath* path = nullptr);

// Relays left and right until both directions have finished; both are closed when it returns.
Task<void> Relay(ConnPtr left, ConnPtr right);

// Turns the splice path off process-wide (benchmarks compare both).
void SetSpliceEnabled(bool enabled);

}  // namespace common::net
