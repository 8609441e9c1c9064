// Packet connection shapes and wrappers. Every PacketConn has the zero-copy WaitReadFrom face
// (EnhancePacketConn): a plain connection reads through ReadFrom into a pooled buffer, a UDP socket
// receives straight into one, and a connection in the library shape (packets in Buffers, SOCKS-style
// addresses) reads through its read-waiter or its packet read.
#pragma once

#include <memory>

#include "common/buf/buffer.h"
#include "common/net/conn.h"

namespace common::net {

using EnhancePacketConn = PacketConn;

// Headroom and size of the buffers a read-waiter hands out; all zero means none.
struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  size_t mtu = 0;
};

// Yields one buffer per received packet; the caller owns and releases it.
class PacketReadWaiter {
 public:
  virtual ~PacketReadWaiter() = default;
  // Stores the options for later waits; true when the caller must copy what it keeps.
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  struct Packet {
    buf::Buffer buffer;
    Socksaddr destination;  // the packet's source
  };
  virtual Task<Result<Packet>> WaitReadPacket() = 0;
};

// The library shape: packets read into and written from Buffers, sources and destinations as
// SOCKS-style addresses. Its WaitReadFrom reads through the read-waiter when there is one, else into
// a fresh 16 KiB packet buffer.
class LibraryPacketConn : public PacketConn {
 public:
  // Appends one packet to `buffer`'s free space and returns its source.
  virtual Task<Result<Socksaddr>> ReadPacket(buf::Buffer& buffer) = 0;
  virtual Task<Result<void>> WritePacket(buf::Buffer& buffer, const Socksaddr& destination) = 0;
  // The connection's read-waiter; none by default.
  virtual std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter() { return nullptr; }

  Task<Result<WaitReadResult>> WaitReadFrom() override;

 private:
  // Fetched on the first wait-read; wait-reads of one connection come from one reader task.
  bool waiter_fetched_ = false;
  std::shared_ptr<PacketReadWaiter> read_waiter_;
};

// Whether reads or writes of a packet wrapper may go straight to its Upstream(). Connections that
// do not answer are not bypassed.
class PacketUnwrap {
 public:
  virtual ~PacketUnwrap() = default;
  virtual bool ReaderReplaceable() const = 0;
  virtual bool WriterReplaceable() const = 0;
};
bool PacketReaderReplaceable(const PacketConn& pc);
bool PacketWriterReplaceable(const PacketConn& pc);

// Every connection already has the face, so this returns `pc` itself; kept as the one entry point
// through which callers adopt packet connections.
PacketConnPtr NewEnhancePacketConn(PacketConnPtr pc);

// Keeps `ref` alive while the returned connection exists and during each call on it. A library-
// shaped `pc` gives a connection that keeps the library shape.
PacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<void> ref);

// Serialises writes (WriteTo and the library-shape write share one lock); reads are not locked.
PacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc);

// The source of a library-shape packet as the engine reports it: a domain stays a domain, anything
// else becomes a plain IP address and port.
Socksaddr LibrarySource(const Socksaddr& destination);

}  // namespace common::net
