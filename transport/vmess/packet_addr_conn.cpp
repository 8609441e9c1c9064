/*
 * Lets one packet connection reach many destinations by moving each datagram's address inside the
 * packet. ReadFrom receives into the member `buf_` and decodes there, so reads must not overlap.
 */
#include "transport/vmess/packet_addr_conn.h"

#include <algorithm>

namespace transport::vmess::packetaddr {

using common::Result;
namespace net = common::net;

net::Task<Result<net::PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto r = co_await inner_->ReadFrom(buf_);
  if (!r) co_return common::Fail(r.error());
  auto d = Decode(std::span<const uint8_t>(buf_).first(r->n));
  if (!d) co_return common::Fail(d.error());
  ReadResult out;
  // A payload larger than `buf` is cut to fit and the rest is dropped.
  out.n = std::min(buf.size(), d->payload.size());
  std::copy_n(d->payload.begin(), out.n, buf.begin());
  // The sender reported is the address carried in the packet, not the inner connection's.
  out.from = d->addr;
  co_return out;
}

net::Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> buf, const net::Socksaddr& to) {
  std::vector<uint8_t> packet;
  // 19 is the longest address: 2 port bytes, 1 family byte and 16 for IPv6.
  packet.reserve(buf.size() + 19);
  if (auto e = Encode(packet, to, buf); !e) co_return common::Fail(e.error());
  const net::Socksaddr marker = MarkerDestination();
  auto w = co_await inner_->WriteTo(packet, marker);
  if (!w) co_return common::Fail(w.error());
  // Counts the payload without the added address.
  co_return buf.size();
}

}  // namespace transport::vmess::packetaddr
