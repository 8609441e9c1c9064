// The engine's stream and packet connection faces. Every transport, wrapper and socket implements
// them; wrappers own their inner connection.
//
// Contract shared by all implementations:
// - Read returns at least one byte, or an error (ErrEOF at a clean end). A read of an empty span
//   returns 0 at once.
// - Write writes all bytes or fails.
// - Close is synchronous, idempotent and safe from any task or thread; it wakes pending operations,
//   which then fail with ErrClosed.
// - A deadline set or moved while an operation is pending applies to it; an operation whose deadline
//   passes fails with ErrTimeout ("i/o timeout"). A zero time point clears the deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/error.h"
#include "common/net/addr.h"

namespace common::buf {
class Buffer;
}

namespace common::net {

using Deadline = std::chrono::steady_clock::time_point;  // Deadline{} means none
template <typename T>
using Task = boost::asio::awaitable<T>;

class Conn {
 public:
  virtual ~Conn() = default;

  virtual Task<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  virtual Task<Result<size_t>> Write(std::span<const uint8_t> buf) = 0;
  virtual Result<void> Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Result<void> SetDeadline(Deadline t) = 0;
  virtual Result<void> SetReadDeadline(Deadline t) = 0;
  virtual Result<void> SetWriteDeadline(Deadline t) = 0;

  // Buffer-based face. ReadBuffer reads into the buffer's free space and advances its write cursor;
  // WriteBuffer writes the buffer's unread bytes. The defaults go through Read and Write.
  virtual Task<Result<void>> ReadBuffer(buf::Buffer& buffer);
  virtual Task<Result<void>> WriteBuffer(buf::Buffer& buffer);

  // Ends the write direction (TCP FIN, close_notify, ...). ErrUnsupported where the connection has
  // no half-close.
  virtual Task<Result<void>> CloseWrite();

  // Unwrap queries: the connection this one wraps (none for a socket), and whether reads or writes may
  // go straight to the upstream, bypassing this wrapper.
  virtual Conn* Upstream() { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // True while a wrapper can still make reads bypassable later (a pending early response).
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  // True until the protocol's request header has gone out with the first write.
  virtual bool NeedHandshake() const { return false; }
  // True while this layer cannot honour read deadlines itself (it drops them), so a read deadline
  // takes effect only when a deadline wrapper above it enforces it.
  virtual bool NeedAdditionalReadDeadline() const { return false; }

  // Room this layer itself puts in front of and behind the bytes of a buffer written to it (a header,
  // padding); FrontHeadroomOf and RearHeadroomOf sum it over the layers below.
  virtual size_t FrontHeadroom() const { return 0; }
  virtual size_t RearHeadroom() const { return 0; }
};

// Shared: a connection may be closed from another task (the statistics, a relay) while its owner
// still has an operation pending.
using ConnPtr = std::shared_ptr<Conn>;

// The room buffers written to `c` keep in front of and behind their bytes, summed over `c` and the
// layers it wraps (Upstream), so each layer adds its header or padding without a copy.
size_t FrontHeadroomOf(Conn& c);
size_t RearHeadroomOf(Conn& c);
// A pooled buffer for writing `size` bytes to `dst`: empty, with dst's front room before its start and
// its rear room reserved behind.
buf::Buffer NewBufferFor(Conn& dst, size_t size);
// Writes `buffer` through dst's WriteBuffer; a buffer short of dst's room is first copied into one
// that has it (and released).
Task<Result<void>> WriteBufferTo(Conn& dst, buf::Buffer& buffer);

// A datagram connection.
class PacketConn {
 public:
  virtual ~PacketConn() = default;

  struct ReadResult {
    size_t n = 0;
    Socksaddr from;
  };
  virtual Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const Socksaddr& to) = 0;
  virtual Result<void> Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Result<void> SetDeadline(Deadline t) = 0;
  virtual Result<void> SetReadDeadline(Deadline t) = 0;
  virtual Result<void> SetWriteDeadline(Deadline t) = 0;

  // Zero-copy read: the datagram in a pooled buffer owned by the caller until it calls `release`
  // exactly once. No data means no release function. The default reads through ReadFrom into a
  // pooled 16 KiB buffer. A failed read that knew the datagram's source keeps it in its error
  // (PacketSource), through every wrapper.
  struct WaitReadResult {
    std::span<uint8_t> data;
    std::function<void()> release;
    Socksaddr from;
  };
  virtual Task<Result<WaitReadResult>> WaitReadFrom();

  virtual PacketConn* Upstream() { return nullptr; }
};

using PacketConnPtr = std::shared_ptr<PacketConn>;

// `err` carrying the source of the datagram whose read failed; text and identity stay those of `err`.
Error WithPacketSource(Error err, Socksaddr from);
// The source a failed read carried, if any.
const Socksaddr* PacketSource(const Error& err);

}  // namespace common::net
