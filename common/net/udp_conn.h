// A UDP socket as an engine packet connection. Reads are readiness waits followed by one non-blocking
// receive per datagram; WaitReadFrom receives straight into a pooled 16 KiB buffer. All socket access
// is serialised by one small lock, so Close and the deadline setters are safe from any thread while
// an operation is pending, and a deadline set or moved meanwhile applies to it.
#pragma once

#include <memory>

#include "common/net/conn.h"

namespace boost::asio {
class any_io_executor;
template <typename Protocol, typename Executor>
class basic_datagram_socket;
namespace ip {
class udp;
}
}  // namespace boost::asio

namespace common::net {

using UdpSocket = boost::asio::basic_datagram_socket<boost::asio::ip::udp, boost::asio::any_io_executor>;

class UDPConn final : public PacketConn {
 public:
  // Takes ownership of an open (usually bound) socket; its executor runs the readiness waits.
  explicit UDPConn(UdpSocket&& socket);
  ~UDPConn() override;
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // A socket bound to `local` (port 0 picks a free port); with `reuse_port`, one of a group of
  // sockets sharing the port (SO_REUSEPORT), among which the kernel spreads the datagrams by flow.
  static Result<std::shared_ptr<UDPConn>> Listen(const boost::asio::any_io_executor& ex,
                                                 const AddrPort& local, bool reuse_port = false);

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const Socksaddr& to) override;
  Result<void> Close() override;
  Addr LocalAddr() const override;
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  // One receive into a pooled 16 KiB buffer; an empty datagram gives no data and no release function.
  Task<Result<WaitReadResult>> WaitReadFrom() override;

  // The socket itself, for socket options. Not to be read from or written to directly.
  UdpSocket& Socket();
  // Runs `f` on the raw descriptor under the socket's lock, so a concurrent Close cannot hand the
  // descriptor number to another socket meanwhile; `f` must not call back into the connection.
  // ErrClosed once closed.
  Result<void> Control(const std::function<Result<void>(int fd)>& f);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace common::net
