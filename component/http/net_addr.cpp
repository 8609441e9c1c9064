/*
 * Moves the two addresses of a connection into a NetAddr on either side of HTTP, and shuts down a
 * client transport. On the client a trace hook fills it when the transport reports its connection;
 * on the server the request's text and context are read at once. Shutdown probes the transport for
 * closing interfaces and uses those it finds.
 */
#include "component/http/net_addr.h"

#include "common/netip.h"
#include "common/quote.h"
#include "component/http/http2_client.h"
#include "component/http/message.h"
#include "component/http/trace.h"
#include "component/http/transport.h"

namespace component::http {

using common::AddrPort;
using common::IP;
using common::ParseUint;
using common::SplitHostPort;
namespace net = common::net;

common::Context NewAddrContext(NetAddr& addr, const common::Context& ctx) {
  component::http::ClientTrace trace;
  NetAddr* target = &addr;
  trace.got_conn = [target](const component::http::GotConnInfo& info) {
    target->local_addr = info.conn->LocalAddr();
    target->remote_addr = info.conn->RemoteAddr();
  };
  return component::http::WithClientTrace(ctx, std::move(trace));
}

void SetAddrFromRequest(NetAddr& addr, const component::http::Request& req) {
  if (!req.remote_addr.empty()) {
    if (auto split = SplitHostPort(req.remote_addr)) {
      auto port = ParseUint(split->second, 16);
      // A port that ParseUint rejects becomes 0, and the host is still used.
      uint16_t p = port ? static_cast<uint16_t>(*port) : 0;
      if (auto ip = IP::Parse(split->first)) {
        addr.remote_addr = common::net::Addr::Tcp(AddrPort(ip->Unmap(), p));
      } else {
        addr.remote_addr = common::net::Addr("tcp", net::Socksaddr{IP(), {}, p});
      }
    }
  }
  if (const std::any* v = req.context.Value(&component::http::LocalAddrContextKey)) {
    // The pointer form of any_cast gives null for another type instead of throwing.
    if (const auto* local = std::any_cast<common::net::Addr>(v); local && !local->IsEmpty())
      addr.local_addr = *local;
  }
}

void CloseTransport(component::http::Transport& transport) {
  if (auto* idle = dynamic_cast<component::http::IdleCloser*>(&transport)) idle->CloseIdleConnections();
  if (auto* h2 = dynamic_cast<component::http::Http2Transport*>(&transport)) h2->CloseAllConnections();
  if (auto* whole = dynamic_cast<component::http::TransportCloser*>(&transport)) whole->CloseTransport();
}

}  // namespace component::http
