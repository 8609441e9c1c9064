/*
 * Asks the DHCP server of an interface for its name servers. ResolveDNSFromDHCP opens the socket,
 * starts receiveOffer as a separate task, broadcasts the DISCOVER and then waits for either the
 * task's report or the end of the context. The two share the socket and a channel with room for
 * one report.
 */
#include "component/dhcp/dhcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <variant>

#include "common/context_asio.h"
#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "lib/dns/dhcpv4.h"

namespace component::dhcp {

namespace asio = boost::asio;
using common::Result;
using common::net::PacketConnPtr;
template <typename T>
using Task = asio::awaitable<T>;

const common::Error ErrNotResponding = common::Error::Sentinel("DHCP not responding");
const common::Error ErrNoDNSOption = common::Error::Sentinel("DNS option not found");

namespace {

constexpr size_t kReceiveSize = 576;
const common::AddrPort kServer(common::IP::V4(255, 255, 255, 255), 67);

using ListChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<common::IP>)>;

// The only reader of the socket. Reports exactly once: the servers, or none when it ended without
// them. (A closed channel would not do: a receive that starts after the close loses the value.)
Task<void> receiveOffer(PacketConnPtr conn, uint32_t xid, std::shared_ptr<ListChannel> ch) {
  std::vector<uint8_t> buf(kReceiveSize);
  std::vector<common::IP> dns;
  for (;;) {
    auto got = co_await conn->ReadFrom(buf);
    if (!got) break;
    auto m = lib::dns::DHCPv4::Parse(std::span<const uint8_t>(buf.data(), got->n));
    // The socket can also hear replies meant for other clients, so anything unparsable, not an
    // OFFER or with another xid is skipped. A matching OFFER without name servers still ends the
    // loop, with an empty list.
    if (!m || m->MessageType() != lib::dns::DHCPOffer || m->xid != xid) continue;
    for (const auto& a : m->DNS()) dns.push_back(common::IP::V4(a));
    break;
  }
  // try_send never waits, so the task can finish even when the resolver has already gone.
  ch->try_send(boost::system::error_code(), std::move(dns));
}

}  // namespace

Task<Result<PacketConnPtr>> ListenDHCPClient(common::Context ctx, std::string ifaceName) {
  // Bound to the wildcard address and tied to the interface by index: a socket bound to the
  // interface's own address would never see the broadcast OFFER.
  dialer::Options options = {dialer::WithInterface(ifaceName), dialer::WithAddrReuse(true),
                             dialer::WithBroadcast(true)};
  co_return co_await dialer::ListenPacket(std::move(ctx), "udp4", "0.0.0.0:68", kServer, std::move(options));
}

Task<Result<std::vector<common::IP>>> ResolveDNSFromDHCP(common::Context ctx, std::string ifaceName) {
  using namespace asio::experimental::awaitable_operators;
  auto listened = co_await ListenDHCPClient(ctx, ifaceName);
  if (!listened) co_return common::Fail(listened.error());
  PacketConnPtr conn = *listened;
  // Closes the socket on every way out below. The receiver takes no context and holds its own
  // pointer to the connection; it ends on a matching OFFER or a failed read.
  struct Closer {
    PacketConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};

  auto ex = co_await asio::this_coro::executor;
  // The single slot holds a report that arrives before async_receive has started.
  auto ch = std::make_shared<ListChannel>(ex, 1);
  auto itf = iface::ResolveInterface(ifaceName);
  if (!itf) co_return common::Fail(itf.error());
  const std::string& hw = (*itf)->HardwareAddr;
  const uint32_t xid = static_cast<uint32_t>(std::random_device{}());
  auto discover = lib::dns::NewDiscovery(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hw.data()), hw.size()), xid);
  if (!discover) co_return common::Fail(discover.error());
  common::Spawn(receiveOffer(conn, xid, ch));
  auto wire = discover->Pack();
  const auto server = common::net::Socksaddr::From(kServer);
  if (auto w = co_await conn->WriteTo(wire, server); !w) co_return common::Fail(w.error());

  // as_tuple returns an error as a value instead of throwing, so a failed receive also counts as
  // finishing the race below.
  auto receive = ch->async_receive(asio::as_tuple(asio::use_awaitable));
  auto done = common::Wait(ctx);
  std::variant<std::tuple<boost::system::error_code, std::vector<common::IP>>, common::Error> first =
      co_await (std::move(receive) || std::move(done));
  if (first.index() == 1) co_return common::Fail(ErrNotResponding);
  auto& [ec, list] = std::get<0>(first);
  // A read failure in the receiver also arrives as an empty list and so gives this error.
  if (ec || list.empty()) co_return common::Fail(ErrNoDNSOption);
  // The name list is bound to a part of first, so without the move it would be copied.
  co_return std::move(list);
}

}  // namespace component::dhcp
