// Pure codecs for the packets the stack speaks: IPv4 and IPv6 (extension headers skipped), TCP, UDP,
// ICMP and ICMPv6 echo, and the Internet checksum. No I/O; every length and offset read from a packet
// is checked, and anything that does not hold together is an error, never trusted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/netip.h"

namespace lib::netstack {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;

// One's-complement sum of `data` folded into `sum` (not yet complemented).
uint32_t SumBytes(std::span<const uint8_t> data, uint32_t sum = 0);
// The complemented 16-bit checksum of a running sum.
uint16_t FoldChecksum(uint32_t sum);
// The sum of the TCP/UDP/ICMPv6 pseudo-header for `len` bytes of protocol `proto`.
uint32_t PseudoHeaderSum(const common::IP& src, const common::IP& dst, uint8_t proto, size_t len);

// One block of a SACK option: the received range [left, right) past the acknowledgement.
struct SackBlock {
  uint32_t left = 0;
  uint32_t right = 0;
};
inline constexpr size_t kMaxSackBlocks = 4;  // all that 40 bytes of options hold

struct TcpOptions {
  std::optional<uint16_t> mss;
  std::optional<uint8_t> window_scale;
  bool sack_permitted = false;
  std::array<SackBlock, kMaxSackBlocks> sack{};
  uint8_t sack_blocks = 0;  // blocks of `sack` in use
};

struct TcpHeader {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  TcpOptions options;  // as read or to be written
};

struct UdpHeader {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
};

// ICMP (v4) or ICMPv6 message head; for echo, `rest` holds identifier and sequence.
struct IcmpHeader {
  uint8_t type = 0;
  uint8_t code = 0;
  uint32_t rest = 0;
};

inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpUnreachable = 3;
inline constexpr uint8_t kIcmpEchoRequest = 8;
inline constexpr uint8_t kIcmp6Unreachable = 1;
inline constexpr uint8_t kIcmp6EchoRequest = 128;
inline constexpr uint8_t kIcmp6EchoReply = 129;

// A decoded packet. `payload` points into the bytes given to Parse.
struct Packet {
  common::IP src;
  common::IP dst;
  uint8_t protocol = 0;  // the upper-layer protocol after extension headers
  uint8_t ttl = 0;
  size_t ip_header_len = 0;  // through the last extension header
  std::optional<TcpHeader> tcp;
  std::optional<UdpHeader> udp;
  std::optional<IcmpHeader> icmp;
  std::span<const uint8_t> payload;  // the transport payload (or the IP payload for other protocols)
};

// Decodes one IP packet and its TCP, UDP or ICMP header, checking lengths and checksums. Fragments,
// truncated or over-long headers and bad checksums are errors. Other protocols decode with only
// the IP fields and their payload. Without `verify_transport_sum` the TCP, UDP and ICMP checksums
// are not summed: for a packet whose device vouches for them or left them to be computed.
common::Result<Packet> Parse(std::span<const uint8_t> data, bool verify_transport_sum = true);

// The virtio-net header in front of every packet of a TUN device opened with IFF_VNET_HDR, in the
// machine's byte order as the kernel reads and writes it.
inline constexpr size_t kVnetHdrLen = 10;
inline constexpr uint8_t kVnetNeedsCsum = 1;  // the checksum from csum_start on is still to be summed
inline constexpr uint8_t kVnetDataValid = 2;  // the checksum was checked already
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoEcn = 0x80;

struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;   // IP and TCP headers of a super-segment
  uint16_t gso_size = 0;  // the payload of each segment the super-segment is cut into
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};

// `p` holds at least kVnetHdrLen bytes.
VnetHeader ReadVnetHeader(const uint8_t* p);
void WriteVnetHeader(uint8_t* p, const VnetHeader& h);

// Encoders: a whole IP packet (IPv4 when `src` is IPv4, else IPv6; both ends of one family).
std::vector<uint8_t> BuildTcp(const common::IP& src, const common::IP& dst, const TcpHeader& h,
                              std::span<const uint8_t> payload, uint8_t ttl = 64);
std::vector<uint8_t> BuildUdp(const common::IP& src, const common::IP& dst, const UdpHeader& h,
                              std::span<const uint8_t> payload, uint8_t ttl = 64);
std::vector<uint8_t> BuildIcmp(const common::IP& src, const common::IP& dst, const IcmpHeader& h,
                               std::span<const uint8_t> payload, uint8_t ttl = 64);

// Writes a TCP packet into `out` (resized); the allocation-free form of BuildTcp for the data path.
void BuildTcpInto(std::vector<uint8_t>& out, const common::IP& src, const common::IP& dst, const TcpHeader& h,
                  std::span<const uint8_t> payload, uint8_t ttl = 64);

// The data path's builder in two steps, so that the payload is copied once, straight into place:
// BuildTcpHead writes the IP and TCP headers of a packet of `payload_len` payload bytes at offset
// `at` of `out` (resized to end with the packet; what lies before `at` is kept for a device header)
// and returns the payload's offset; once the payload is there, SealTcp sets the checksum of the
// packet (IP header first) in full, or with `partial` only the pseudo-header's, for a device that
// completes it (kVnetNeedsCsum).
size_t BuildTcpHead(std::vector<uint8_t>& out, size_t at, const common::IP& src, const common::IP& dst,
                    const TcpHeader& h, size_t payload_len, uint8_t ttl = 64);
void SealTcp(std::span<uint8_t> packet, const common::IP& src, const common::IP& dst, bool partial);

// The largest TCP payload a packet of `mtu` bytes carries for the family of `ip`.
uint16_t MssForMtu(const common::IP& ip, size_t mtu);

}  // namespace lib::netstack
