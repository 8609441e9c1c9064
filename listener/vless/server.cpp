/*
 * Builds a VLESS listener and carries each stream to the common inbound handler. New checks the
 * config, fills a shared Core and opens the sockets last; their callback runs Serve, which does
 * the optional encryption handshake and gives the stream to the VLESS service. The service reports
 * through Handler, which adds the user to the context and passes the call on. Tasks hold Core by
 * shared_ptr, so they can outlast the Listener.
 */
#include "listener/vless/server.h"

#include <boost/asio/this_coro.hpp>

#include "listener/inbound_handler/handler.h"
#include "listener/serve/protocol_server.h"
#include "transport/vless/encryption/common_conn.h"
#include "transport/vless/encryption/instance.h"
#include "transport/vless/server.h"
#include "transport/vless/vision/conn.h"

namespace listener::vless {

namespace {

using common::Context;
using common::Result;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using common::net::Task;
using inbound_handler::ConnMetadata;
using inbound_handler::ListenerHandlerPtr;

// A client that has not sent its request by then is closed like a failed one.
constexpr std::chrono::seconds kHandshakeTimeout{60};

// The VLESS reader's handler: the user goes into the context, where the common handler finds it.
class Handler final : public transport::vless::Handler {
 public:
  explicit Handler(ListenerHandlerPtr h) : h_(std::move(h)) {}

  Task<Result<void>> NewConnection(Context ctx, ConnPtr conn, transport::vless::Metadata m) override {
    // The address of kUserKey is the key, so a lookup has to use that same object.
    Context with = Context::WithValue(ctx, &inbound_handler::kUserKey, m.User);
    ConnMetadata cm{std::move(m.Protocol), std::move(m.Source), std::move(m.Destination)};
    auto r = co_await h_->NewConnection(std::move(with), std::move(conn), std::move(cm));
    co_return r;
  }
  void NewError(Context ctx, const common::Error& err) override { h_->NewError(std::move(ctx), err); }
  Task<Result<void>> NewPacketConnection(Context ctx, PacketConnPtr conn,
                                         transport::vless::Metadata m) override {
    Context with = Context::WithValue(ctx, &inbound_handler::kUserKey, m.User);
    ConnMetadata cm{std::move(m.Protocol), std::move(m.Source), std::move(m.Destination)};
    auto r = co_await h_->NewPacketConnection(std::move(with), std::move(conn), std::move(cm));
    co_return r;
  }

 private:
  ListenerHandlerPtr h_;
};

}  // namespace

const common::Error ErrNoSecurity =
    common::Error::Sentinel("disallow using Vless without any certificates/reality/decryption config");
const common::Error ErrUnsupportedXHTTPMode = common::Error::Sentinel("unsupported xhttp mode");

// What the serving tasks share; it does not own the sockets, so no task keeps them alive.
struct Core {
  config::VlessServer config;
  ListenerHandlerPtr handler;
  // Declared before service, which is built over *adapter: members are destroyed in reverse order,
  // so the adapter outlives it.
  std::unique_ptr<Handler> adapter;
  std::unique_ptr<transport::vless::Service> service;
  std::shared_ptr<transport::vless::encryption::ServerInstance> decryption;
  metadata::Additions additions;
  // Covers only the encryption handshake in Serve; the service holds its own timeout for the
  // request.
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
};

struct Listener::Impl {
  std::shared_ptr<Core> core;
  std::unique_ptr<serve::ProtocolListener> sockets;
};

namespace {

// Parameters are taken by value because the coroutine suspends: its frame then owns Core and the
// connection until the stream is done.
Task<void> Serve(std::shared_ptr<Core> core, ConnPtr conn, metadata::Additions additions) {
  Context ctx = Context::Background();
  if (!additions.empty())
    ctx = Context::WithValue(ctx, &inbound_handler::kAdditionsKey, std::move(additions));
  // The encryption handshake runs before the service sees the stream, so it needs its own read
  // deadline, or a silent client would hold this task. A null decryption means the stream goes to
  // the service as it came.
  if (core->decryption) {
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + core->handshake_timeout);
    auto encrypted = co_await core->decryption->Handshake(conn);
    if (!encrypted) {
      (void)conn->Close();
      co_return;
    }
    // From here on the wrapped connection is used, including for the source address and the close
    // on failure.
    conn = *encrypted;
  }
  transport::vless::Metadata m;
  m.Protocol = "vless";
  m.Source = conn->RemoteAddr().Endpoint();
  // The service takes conn by move, so a second reference is needed to close the stream when it
  // fails.
  ConnPtr keep = conn;
  auto r = co_await core->service->NewConnection(std::move(ctx), std::move(conn), std::move(m));
  if (!r) (void)keep->Close();
}

}  // namespace

Listener::~Listener() = default;

std::vector<common::net::Addr> Listener::AddrList() const { return impl_->sockets->AddrList(); }

Result<void> Listener::Close() {
  auto r = impl_->sockets->Close();
  // Closed after the sockets so that newly arriving clients do not meet a closed instance. Its
  // result is dropped; the caller gets that of the sockets.
  if (impl_->core->decryption) (void)impl_->core->decryption->Close();
  return r;
}

// Both stages have to be set: Serve reads the field in Core, the service its own value. The field
// is written without a lock.
void Listener::SetHandshakeTimeout(std::chrono::milliseconds timeout) {
  impl_->core->handshake_timeout = timeout;
  impl_->core->service->SetHandshakeTimeout(timeout);
}

std::string Listener::Config() const { return impl_->core->config.String(); }

Task<void> Listener::HandleConn(ConnPtr conn, metadata::Additions additions) {
  co_await Serve(impl_->core, std::move(conn), std::move(additions));
}

Task<Result<std::unique_ptr<Listener>>> New(config::VlessServer config, constant::Tunnel& tunnel,
                                            metadata::Additions additions) {
  if (additions.empty()) {
    // The defaults apply only as a pair: a caller that passes any addition must include the name
    // and special rules itself.
    additions = {metadata::WithInName("DEFAULT-VLESS"), metadata::WithSpecialRules("")};
  }
  inbound_handler::ListenerConfig lc;
  // Only the address is passed on; the caller keeps ownership of the tunnel.
  lc.Tunnel = &tunnel;
  lc.Type = constant::Type::Vless;
  lc.Additions = additions;
  lc.MuxOption = config.MuxOption;
  auto handler = inbound_handler::NewListenerHandler(std::move(lc));
  if (!handler) co_return common::Fail(handler.error());

  auto core = std::make_shared<Core>();
  core->config = config;
  core->handler = *handler;
  core->additions = additions;
  core->adapter = std::make_unique<Handler>(*handler);
  core->service =
      std::make_unique<transport::vless::Service>(*core->adapter, transport::vless::vision::Factory);
  core->service->SetHandshakeTimeout(kHandshakeTimeout);
  // Parallel lists: index i must be the same user in all three.
  std::vector<std::string> names, uuids, flows;
  for (const auto& u : config.Users) {
    names.push_back(u.Username);
    uuids.push_back(u.UUID);
    flows.push_back(u.Flow);
  }
  core->service->UpdateUsers(names, uuids, flows);

  auto ex = co_await boost::asio::this_coro::executor;
  // There are two outcomes besides an instance: an error ends New, while a null instance is a
  // success that means no encryption layer.
  auto decryption = transport::vless::encryption::NewServer(config.Decryption, ex);
  if (!decryption) co_return common::Fail(decryption.error());
  core->decryption = *decryption;
  // Once the instance exists, failing exits go through here so that it is closed. The lambda
  // refers to the local core, so it must not be called after core is moved into impl.
  auto fail = [&](common::Error err) {
    if (core->decryption) (void)core->decryption->Close();
    return common::Unexpected(std::move(err));
  };

  auto security = serve::SecurityOf(config);
  // A socket without TLS or REALITY is acceptable only when the encryption layer protects the
  // stream.
  security.plain_allowed = core->decryption != nullptr;
  security.plain_refused = ErrNoSecurity.Text();

  const auto& x = config.XHTTPConfig;
  // Checked before any socket is opened. An empty mode passes, as it may just mean that XHTTP is
  // not configured.
  if (!x.Mode.empty() && x.Mode != "auto" && x.Mode != "packet-up" && x.Mode != "stream-up" &&
      x.Mode != "stream-one") {
    co_return fail(ErrUnsupportedXHTTPMode);
  }
  auto carriers = serve::CarriersOf(config);
  // Any one of path, host or mode turns XHTTP on: a path of "/x" alone is enough, while
  // ScMaxEachPostBytes alone leaves it off.
  if (!x.Path.empty() || !x.Host.empty() || !x.Mode.empty()) {
    transport::xhttp::Config xc;
    xc.Host = x.Host;
    xc.Path = x.Path;
    xc.Mode = x.Mode;
    xc.NoSSEHeader = x.NoSSEHeader;
    xc.ScStreamUpServerSecs = x.ScStreamUpServerSecs;
    xc.ScMaxEachPostBytes = x.ScMaxEachPostBytes;
    carriers.xhttp = std::move(xc);
  }
  // The callback captures Core and not Impl. Impl owns the sockets, so capturing it would make a
  // cycle that keeps them open. Streams from a carrier get the additions in their context; direct
  // ones pass an empty set.
  serve::ProtocolHandler serve_conn = [core](ConnPtr conn, bool carried) {
    return Serve(core, std::move(conn), carried ? core->additions : metadata::Additions{});
  };
  auto sockets = co_await serve::ProtocolListener::Open(config.Listen, std::move(security),
                                                        std::move(carriers), std::move(serve_conn));
  if (!sockets) co_return fail(sockets.error());
  auto impl = std::make_shared<Listener::Impl>();
  impl->core = std::move(core);
  impl->sockets = std::move(*sockets);
  co_return std::make_unique<Listener>(std::move(impl));
}

}  // namespace listener::vless
