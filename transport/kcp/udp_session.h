// KCP sessions over UDP: each datagram is [crypt header] [FEC header] KCP segments. A session is a
// stream `Conn` whose ARQ state sits under one small lock; its update timer and datagram writer (and,
// on the client side, its receive task) run on the executor it was made with. Reads wait for ordered
// bytes; writes wait while the send window is full, so the KCP windows bound what a session holds.
// KCP has no end of stream: a session ends by Close, a dead link or a failing packet connection; the
// layer above (smux keep-alive) notices a silent peer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"

namespace transport::kcp {

extern const common::Error ErrDeadLink;  // "kcp: dead link"

struct Options {
  // ARQ settings.
  int nodelay = 0;
  int interval = 50;
  int resend = 0;
  bool no_congestion = false;
  uint32_t snd_wnd = 128;
  uint32_t rcv_wnd = 512;
  uint32_t mtu = 1350;  // of the whole datagram, crypt and FEC headers included
  bool ack_nodelay = false;
  bool stream_mode = true;
  int rate_limit = 0;       // bytes per second sent, 0 for none
  uint32_t dead_link = 20;  // transmissions of one segment after which the link counts as dead
  // Datagram layers: FEC when both shard counts are above zero; the packet crypt by kcptun name
  // ("null" for no crypt layer) keyed with the 32 derived bytes.
  int data_shard = 0;
  int parity_shard = 0;
  std::string crypt = "null";
  std::vector<uint8_t> key;
};

struct SessionStats {
  uint64_t dropped_input = 0;   // datagrams that failed the checksum, FEC or segment checks
  uint64_t dropped_output = 0;  // datagrams dropped because the send queue was full
  uint64_t retransmits = 0;
};

class UDPSession final : public common::net::Conn {
 public:
  struct Impl;
  explicit UDPSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~UDPSession() override;
  UDPSession(const UDPSession&) = delete;
  UDPSession& operator=(const UDPSession&) = delete;

  // A client session with conversation `conv` towards `remote` over `pc`, which it owns: datagrams
  // from other sources are dropped.
  static common::Result<std::shared_ptr<UDPSession>> Dial(common::net::PacketConnPtr pc,
                                                          common::net::Socksaddr remote, uint32_t conv,
                                                          const Options& options,
                                                          const boost::asio::any_io_executor& ex);

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::Result<void> Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  common::Result<void> SetDeadline(common::net::Deadline t) override;
  common::Result<void> SetReadDeadline(common::net::Deadline t) override;
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override;

  uint32_t Conv() const;
  // Closed, or failed (dead link, packet connection error); checked without waiting.
  bool IsClosed() const;
  SessionStats Stats() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Serves KCP sessions on one packet connection, which it does not own (Close ends its read with a
// read deadline in the past). Datagrams are told apart by their source; a source's first datagram that
// passes the checks starts a session (at most `max_sessions`, and `backlog` not yet accepted). A
// datagram of another conversation from a known source replaces that source's session (its client
// restarted).
class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  static common::Result<std::unique_ptr<Listener>> Listen(common::net::PacketConnPtr pc,
                                                          const Options& options,
                                                          const boost::asio::any_io_executor& ex,
                                                          size_t max_sessions = 1024, size_t backlog = 128);

  // The next new session; the packet connection's failure, or ErrClosed once closed.
  common::net::Task<common::Result<std::shared_ptr<UDPSession>>> Accept();
  // Stops reading (the packet connection stays open) and closes every session.
  common::Result<void> Close();
  common::net::Addr Addr() const;
  size_t NumSessions() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace transport::kcp
