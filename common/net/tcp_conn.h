// A connected TCP socket as an engine stream. Reads and writes are readiness waits plus non-blocking
// system calls, all socket access serialised by one small lock, so that Close and the deadline setters
// are safe from any thread while an operation is pending.
#pragma once

#include <sys/types.h>

#include <memory>

#include "common/net/conn.h"

namespace boost::asio {
class any_io_executor;
template <typename Protocol, typename Executor>
class basic_stream_socket;
namespace ip {
class tcp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace ip
}  // namespace boost::asio

namespace common::net {

using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

// The engine's address of a TCP endpoint: an IPv4-mapped address unmapped, a scope kept as its number.
Addr TcpAddr(const boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>& ep);

class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected socket; its executor runs the readiness waits and timers. `remote`
  // is the peer's address when the caller has it (from the accept or the dial), else empty;
  // `no_delay_set` says the socket has TCP_NODELAY already (inherited from its listener).
  explicit TcpConn(TcpSocket&& socket, Addr remote = {}, bool no_delay_set = false);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  static std::shared_ptr<TcpConn> New(TcpSocket&& socket, Addr remote = {}, bool no_delay_set = false);

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  Task<Result<void>> CloseWrite() override;

  // Runs `op` on the socket's descriptor (under the socket lock) until it stops reporting EAGAIN,
  // waiting for readiness in between, under the read (or write) deadline and close. `op` returns a
  // byte count or -1 with errno set; 0 from a read op is the end of the stream (ErrEOF). The splice
  // path of the relay moves data with it.
  using FdOp = ssize_t (*)(int fd, void* arg);
  Task<Result<size_t>> ReadWith(FdOp op, void* arg);
  Task<Result<size_t>> WriteWith(FdOp op, void* arg);

  // Completes once a read would not block (data or the end of the stream is there), without reading.
  Task<Result<void>> WaitReadable();

  // One attempt of `op` without waiting: 0 when it would block. A read op's 0 is ErrEOF; a closed
  // socket or a passed deadline fails as ReadWith and WriteWith do. The relay uses these to hold a
  // buffer or pipe only while data flows.
  Result<size_t> TryReadWith(FdOp op, void* arg);
  Result<size_t> TryWriteWith(FdOp op, void* arg);
  // One readiness wait for reading, ended early by close and the read deadline. It may complete
  // without data: the next attempt tells.
  Task<void> AwaitReadReady();

  // The socket itself, for socket options. Not to be read from or written to directly.
  TcpSocket& Socket();
  bool Closed() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace common::net
