// Answers DNS messages that arrive as raw bytes (a hijacked stream, a datagram, an HTTP body) through
// the current DNS service; converts IP4P addresses; keeps the system-DNS blacklist.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "lib/dns/msg.h"

namespace boost::asio {
class any_io_executor;
template <typename Protocol, typename Executor>
class basic_datagram_socket;
namespace ip {
class udp;
}
}  // namespace boost::asio

namespace component::resolver {

using DnsPacketSocket =
    boost::asio::basic_datagram_socket<boost::asio::ip::udp, boost::asio::any_io_executor>;

inline constexpr size_t DnsRelayBufferSize = 16384;
inline constexpr std::chrono::seconds DnsStreamAnswerTimeout{5};
inline constexpr size_t DnsPacketSizeLimit = 2048;
// Queries a datagram server answers at once; past it it stops taking datagrams (the kernel queues or
// drops them) until answers have left, so slow answers cannot grow it without bound.
inline constexpr size_t DnsMaxDatagramsInFlight = 1024;

// Serves length-prefixed DNS queries on `conn` until it ends, then closes it. A read timeout of zero
// means no read deadline. Ordinary ends (end of stream, read failure, oversized length) are no error.
boost::asio::awaitable<common::Result<void>> RelayDnsConn(common::Context ctx, common::net::ConnPtr conn,
                                                          std::chrono::nanoseconds read_timeout);

// Answers one datagram query, truncated to 2048 bytes. The answer lies in `target` when it fits there.
boost::asio::awaitable<common::Result<lib::dns::Msg::Packed>> RelayDnsPacket(common::Context ctx,
                                                                             std::span<const uint8_t> query,
                                                                             std::span<uint8_t> target);

// Answers the queries arriving on a bound UDP socket as RelayDnsPacket does, under `ctx`, until the
// socket is closed or `ctx` ends. Datagrams are taken in batches (one recvmmsg); each query is answered
// on a task of its own, and the answers ready when the batch has been served leave together (one
// sendmmsg); a slower answer is sent on its own when it is ready. Datagrams that do not decode get no
// answer. Must run on the socket's executor, which must be a single thread or a strand.
boost::asio::awaitable<common::Result<void>> ServeDnsPacketSocket(common::Context ctx,
                                                                  DnsPacketSocket& socket);

// The common core; a size limit of 0 means none. A query that does not decode gives the decoder's
// error; a failing service gives a SERVFAIL reply.
boost::asio::awaitable<common::Result<lib::dns::Msg::Packed>> relayDnsPacket(common::Context ctx,
                                                                             std::span<const uint8_t> query,
                                                                             std::span<uint8_t> target,
                                                                             size_t size_limit);

// With IP4P on, an address in 2001:0000::/32 stands for the IPv4 address in its last 4 bytes and the
// port in bytes 10 and 11.
std::pair<common::IP, std::string> LookupIP4P(const common::IP& ip, std::string port);
void SetIP4PEnable(bool enable);

// DNS server addresses the system DNS client must skip, compared as exact texts.
void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

}  // namespace component::resolver
