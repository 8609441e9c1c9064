#include "listener/serve/protocol_server.h"

#include <algorithm>

#include "common/net/accept_backoff.h"
#include "common/net/sharded_listener.h"
#include "common/runtime.h"
#include "listener/serve/listen.h"
#include "listener/serve/listen_config.h"
#include "transport/gun/server.h"
#include "transport/vmess/websocket.h"
#include "transport/xhttp/server.h"

namespace listener::serve {

namespace {

using common::Result;
using common::net::ConnPtr;
using common::net::ListenerPtr;
using common::net::Task;
using component::http::Request;
using component::http::Response;

void PutFirst(std::vector<std::string>& list, const std::string& proto) {
  if (std::find(list.begin(), list.end(), proto) == list.end()) list.insert(list.begin(), proto);
}

std::string_view PathOf(std::string_view url) {
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  return url;
}

Response NotFound() {
  Response r;
  r.status = 404;
  r.body = "404 page not found\n";
  return r;
}

Task<void> RunCarried(ProtocolHandler handler, ConnPtr conn) { co_await handler(std::move(conn), true); }

// The one route of `ws-path`: the exact path, query aside.
Task<Response> WsRoute(std::string path, ProtocolHandler handler, Request& req) {
  if (PathOf(req.url) != path) co_return NotFound();
  auto r = transport::vmess::StreamUpgradedWebsocketConn(
      req, [handler](ConnPtr conn) { return RunCarried(handler, std::move(conn)); });
  if (r) co_return std::move(*r);
  Response failed;
  failed.status = 500;
  failed.body = r.error().Text();
  co_return failed;
}

}  // namespace

bool HasTLS(const config::AuthServer& tls) {
  return !tls.RealityConfig.PrivateKey.empty() || (!tls.Certificate.empty() && !tls.PrivateKey.empty());
}

Result<Carriers> BuildCarriers(const CarrierSettings& s, ProtocolHandler handler) {
  Carriers out;
  if (!s.WsPath.empty()) {
    if (s.WsPath.front() != '/') {
      return common::Fail(fmt::format("routing pattern must begin with '/' in '{}'", s.WsPath));
    }
    out.chain = [path = s.WsPath, handler](Request& req) { return WsRoute(path, handler, req); };
    out.alpn.push_back("http/1.1");
  }
  if (!s.GrpcServiceName.empty()) {
    out.chain = transport::gun::NewServerHandler(
        s.GrpcServiceName, [handler](ConnPtr conn) { return RunCarried(handler, std::move(conn)); },
        std::move(out.chain));
    out.options = transport::gun::ServerOptionsFor(s.GrpcServiceName, std::move(out.options));
    out.alpn.erase(std::remove(out.alpn.begin(), out.alpn.end(), "h2"), out.alpn.end());
    out.alpn.insert(out.alpn.begin(), "h2");
  }
  if (s.xhttp) {
    auto h = transport::xhttp::NewServerHandler(
        *s.xhttp, [handler](ConnPtr conn) { return RunCarried(handler, std::move(conn)); },
        std::move(out.chain));
    if (!h) return common::Fail(h.error());
    out.chain = std::move(*h);
    out.options = transport::xhttp::ServerOptionsFor(*s.xhttp, std::move(out.options));
    PutFirst(out.alpn, "http/1.1");
    PutFirst(out.alpn, "h2");
  }
  return out;
}

struct ProtocolListener::State {
  std::atomic<bool> closed{false};
  std::vector<ListenerPtr> listeners;
  std::shared_ptr<component::http::Server> http;
  ProtocolHandler handler;
};

namespace {

Task<void> AcceptLoop(std::shared_ptr<ProtocolListener::State> state, ListenerPtr ln) {
  common::net::AcceptBackoff backoff("Listener " + ln->ListenAddr().String());
  while (true) {
    auto conn = co_await ln->Accept();
    if (!conn) {
      if (state->closed.load()) co_return;
      co_await backoff.Wait(conn.error());
      continue;
    }
    backoff.Reset();
    common::Spawn(state->handler(std::move(*conn), false));
  }
}

Task<void> ServeHttp(std::shared_ptr<ProtocolListener::State> state, ListenerPtr ln) {
  auto server = state->http;
  (void)co_await server->Serve(std::move(ln));
}

}  // namespace

ProtocolListener::~ProtocolListener() = default;

Task<Result<std::unique_ptr<ProtocolListener>>> ProtocolListener::Open(std::string listen,
                                                                       SocketSecurity security,
                                                                       Carriers carriers,
                                                                       ProtocolHandler handler) {
  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  if (carriers.chain) {
    state->http = std::make_shared<component::http::Server>(std::move(carriers.chain), carriers.options);
  }
  std::unique_ptr<ProtocolListener> out(new ProtocolListener(state));
  const bool secured = HasTLS(security.tls);
  size_t start = 0;
  while (start <= listen.size()) {
    size_t comma = listen.find(',', start);
    if (comma == std::string::npos) comma = listen.size();
    std::string address = listen.substr(start, comma - start);
    start = comma + 1;
    if (address.empty()) continue;
    const auto ctx = common::Context::Background();
    std::string network = "tcp";
    auto ln = co_await ListenContext(ctx, std::move(network), address);
    if (!ln) {
      (void)out->Close();
      co_return common::Fail(ln.error());
    }
    if (!secured && !security.plain_allowed) {
      (void)(*ln)->Close();
      (void)out->Close();
      co_return common::Fail(security.plain_refused);
    }
    auto wrapped = WrapTLS(security.tls, *ln, kTLSHandshakeTimeout, carriers.alpn);
    if (!wrapped) {
      (void)(*ln)->Close();
      (void)out->Close();
      co_return common::Fail(wrapped.error());
    }
    state->listeners.push_back(*wrapped);
  }
  // Sockets start serving once all are open, so a failed Open leaves no task behind.
  for (const auto& ln : state->listeners) {
    if (state->http) {
      common::Spawn(ServeHttp(state, ln));
    } else {
      auto each = [state](ListenerPtr shard) { return AcceptLoop(state, std::move(shard)); };
      common::Spawn(common::net::AcceptOnEach(ln, std::move(each)));
    }
  }
  co_return out;
}

Task<Result<std::unique_ptr<ProtocolListener>>> ProtocolListener::Open(std::string listen,
                                                                       SocketSecurity security,
                                                                       CarrierSettings carriers,
                                                                       ProtocolHandler handler) {
  auto chain = BuildCarriers(carriers, handler);
  if (!chain) co_return common::Fail(chain.error());
  co_return co_await Open(std::move(listen), std::move(security), std::move(*chain), std::move(handler));
}

std::vector<common::net::Addr> ProtocolListener::AddrList() const {
  std::vector<common::net::Addr> out;
  for (const auto& ln : state_->listeners) out.push_back(ln->ListenAddr());
  return out;
}

Result<void> ProtocolListener::Close() {
  state_->closed.store(true);
  Result<void> last;
  for (const auto& ln : state_->listeners) {
    if (auto r = ln->Close(); !r) last = r;
  }
  return last;
}

}  // namespace listener::serve
