// A user-space TCP/IP stack instance: IP packets in and out through a packet source, streams and
// datagram connections to the engine. One instance per tunnel or TUN device, each with its own
// addresses, flows and limits. An instance runs on the one executor it is given; its streams and
// packet connections may be used from any task or thread.
//
// Dial side: DialTCP and ListenUDP from the instance's local prefixes. Accept side (accept_tcp,
// accept_udp): TCP to any address is accepted and handed over with its original source and
// destination; UDP to an address nobody listens on comes as a datagram with both addresses.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/clock.h"
#include "common/net/conn.h"
#include "common/netip.h"

namespace lib::netstack {

using common::Result;
using common::net::Task;

// The device the stack sits on. `read` waits for one packet and returns its length (an error ends
// the stack's read loop); `write` hands one packet over, best effort, as a device would.
struct PacketSource {
  std::function<Task<Result<size_t>>(std::span<uint8_t>)> read;
  std::function<void(std::span<const uint8_t>)> write;
};

struct Options {
  std::vector<common::Prefix> local_prefixes;  // addresses DialTCP and ListenUDP use
  size_t mtu = 1500;
  size_t send_buffer = 4 << 20;
  size_t receive_buffer = 4 << 20;
  size_t max_flows = 65536;     // TCP connections and UDP endpoints
  size_t max_half_open = 1024;  // handshakes not yet complete on the accept side
  bool accept_tcp = false;
  bool accept_udp = false;
  bool icmp_echo = true;  // answer echo requests
  // Every packet read and written carries a virtio-net header first (a TUN device with
  // IFF_VNET_HDR). Packets in may leave their checksum to be computed and come as TCP super-segments
  // of many segments, each taken as one run; TCP goes out with the checksum left to the device.
  bool vnet_hdr = false;
  // With vnet_hdr and above the MTU: the largest TCP packet sent, whose payload the device cuts into
  // segments of the MSS (generic segmentation offload).
  size_t gso_max_size = 0;
  common::SteadyClock clock;  // timers; empty means the real clock
};

struct Counters {
  uint64_t packets_in = 0;
  uint64_t packets_out = 0;
  uint64_t malformed = 0;  // dropped as undecodable
  uint64_t refused = 0;    // flows refused by RST or ICMP
  uint64_t retransmits = 0;
};

struct AcceptedTCP {
  common::net::ConnPtr conn;
  common::AddrPort source;
  common::AddrPort destination;
};

struct Datagram {
  common::AddrPort source;
  common::AddrPort destination;
  std::vector<uint8_t> payload;
};

class Stack {
 public:
  struct Core;

  Stack(boost::asio::any_io_executor ex, PacketSource source, Options options);
  ~Stack();  // closes
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Starts reading packets from the source and running the timers.
  void Start();
  // Ends every flow (with RST) and stops; pending operations fail with ErrClosed.
  void Close();

  // Feeds one packet in (after its virtio-net header with vnet_hdr), as the read loop does. On the
  // stack's executor.
  void Input(std::span<const uint8_t> packet);
  // Runs the timers due at the clock's time. On the stack's executor; the started stack runs them
  // itself every few milliseconds.
  void RunTimers();

  Task<Result<common::net::ConnPtr>> DialTCP(common::AddrPort destination);
  // A datagram endpoint on a local address (the first local prefix of the family for an unspecified
  // one) and port (an ephemeral one for 0).
  Task<Result<common::net::PacketConnPtr>> ListenUDP(common::AddrPort local);

  Task<Result<AcceptedTCP>> AcceptTCP();
  Task<Result<Datagram>> ReceiveUDP();
  // Sends a datagram from any address (the accept side's replies).
  Task<Result<void>> SendUDP(common::AddrPort source, common::AddrPort destination,
                             std::span<const uint8_t> payload);

  Counters Stats() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace lib::netstack
