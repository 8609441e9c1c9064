/*
 * Accepts TLS connections on the configured addresses, admits a client by the preamble in its
 * first record and passes each stream it opens to the inbound handler. New fills one shared State
 * and opens every address before it starts an accept loop, so a failing address leaves none being
 * served. AcceptLoop spawns HandleConn for each connection, and that runs a session whose callback
 * is ServeStream. These coroutines hold the State by shared_ptr, so it outlives the Listener while
 * they run. Its closed flag tells the accept loops a shutdown from a passing error.
 */
#include "listener/anytls/server.h"

#include <atomic>

#include "common/buf/buffer.h"
#include "common/net/accept_backoff.h"
#include "common/net/conn_wrappers.h"
#include "common/net/sharded_listener.h"
#include "common/runtime.h"
#include "component/tls/tls_conn.h"
#include "listener/config/auth_server.h"
#include "listener/serve/listen.h"
#include "listener/serve/listen_config.h"
#include "listener/socks/socks.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/server.h"
#include "transport/anytls/session/session.h"
#include "transport/socks5/stream.h"

namespace listener::anytls {

namespace at = transport::anytls;
using common::Context;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

const common::Error ErrNoCertificate =
    common::Error::Sentinel("disallow using AnyTLS without certificates config");
const common::Error ErrPaddingScheme = common::Error::Sentinel("incorrect padding scheme format");

namespace {

constexpr const char* kDefaultName = "DEFAULT-ANYTLS";
// The first read must hold the whole preamble.
constexpr size_t kFirstReadSize = 16384;

}  // namespace

// New fills this before any accept loop starts, and afterwards only `closed` is assigned here.
// That flag is atomic because Close and the accept loops may run on different threads.
struct Listener::State {
  std::atomic<bool> closed{false};
  config::AnyTLSServer config;
  std::vector<common::net::ListenerPtr> listeners;
  at::UserTable users;
  std::shared_ptr<at::padding::Holder> padding = std::make_shared<at::padding::Holder>();
  inbound_handler::ListenerHandlerPtr handler;
};

namespace {

using StatePtr = std::shared_ptr<Listener::State>;

// One stream the client opened: its first bytes name the destination.
Task<void> ServeStream(StatePtr state, Context ctx, common::net::Socksaddr source,
                       at::session::StreamPtr st) {
  auto addr = co_await transport::socks5::ReadAddr0(*st);
  if (!addr) {
    (void)st->Close();
    co_return;
  }
  auto destination = transport::socks5::DecodeAddr(*addr);
  if (!destination) {
    (void)st->Close();
    co_return;
  }
  // Sent before the handler is called, so it tells the client that the stream was accepted, not
  // that the destination was reached.
  if (auto ok = co_await st->HandshakeSuccess(); !ok) {
    (void)st->Close();
    co_return;
  }
  inbound_handler::ConnMetadata m;
  m.Protocol = "anytls";
  m.Source = std::move(source);
  m.Destination = std::move(*destination);
  // `st` is passed as a copy because it is still needed for the Close below, which runs whether
  // the handler succeeded or not.
  auto r = co_await state->handler->NewConnection(ctx, st, std::move(m));
  if (!r) state->handler->NewError(ctx, r.error());
  (void)st->Close();
}

// Owns one connection from its first read to its end. Each early return closes it; otherwise it
// stays open until the session's Run returns.
Task<void> HandleConn(StatePtr state, ConnPtr conn) {
  // This read runs the TLS handshake. The preamble must come whole in the client's first record, so
  // the read takes that record alone even when more are already held.
  auto* tls = dynamic_cast<component::tls::TlsConn*>(conn.get());
  if (tls) tls->SetOneRecordPerRead(true);
  auto first = common::buf::Buffer::New(kFirstReadSize);
  auto n = co_await conn->Read(first.FreeBytes());
  // Switched back before the result is checked, so the session's later reads are not held to one
  // record each.
  if (tls) tls->SetOneRecordPerRead(false);
  if (!n) {
    (void)conn->Close();
    co_return;
  }
  first.Extend(*n);
  // An unknown digest or a preamble split over several reads: closed without an answer.
  auto admitted = at::CheckPreamble(state->users, first.Bytes());
  if (!admitted) {
    (void)conn->Close();
    co_return;
  }
  // A view into `first`, so it has to be copied before that buffer is released. If the read gave
  // 300 bytes and the preamble took 100, the other 200 already belong to the session and travel
  // with the wrapped connection.
  const auto rest = first.Bytes().subspan(admitted->preamble_size);
  ConnPtr session_conn = conn;
  if (!rest.empty())
    session_conn = common::net::NewCachedConn(conn, std::vector<uint8_t>(rest.begin(), rest.end()));
  // Frees the 16 KiB buffer now; otherwise this coroutine would keep it for as long as the session
  // runs.
  first = common::buf::Buffer();

  // The admitted user travels in the context, which all streams of this session share.
  const Context ctx =
      Context::WithValue(Context::Background(), &inbound_handler::kUserKey, std::move(admitted->user));
  const common::net::Socksaddr source = conn->RemoteAddr().Endpoint();
  // The callback captures copies, and ServeStream takes its parameters by value, so each stream's
  // coroutine owns what it uses.
  auto session = at::session::Session::NewServerSession(
      session_conn,
      [state, ctx, source](at::session::StreamPtr st) {
        return ServeStream(state, ctx, source, std::move(st));
      },
      state->padding);
  (void)co_await session->Run();
  (void)session->Close();
  (void)conn->Close();
}

// Runs until the listener is closed. Other accept errors are waited out and retried, so a passing
// failure does not stop the service.
Task<void> AcceptLoop(StatePtr state, common::net::ListenerPtr ln) {
  common::net::AcceptBackoff backoff("AnyTLS listener " + ln->ListenAddr().String());
  while (true) {
    auto conn = co_await ln->Accept();
    if (!conn) {
      // Close sets the flag before it closes the listeners, so an Accept that fails because of it
      // finds the flag set.
      if (state->closed.load()) co_return;
      co_await backoff.Wait(conn.error());
      continue;
    }
    backoff.Reset();
    // On this loop, the shard's: the connection lives here from now on.
    common::Spawn(HandleConn(state, std::move(*conn)));
  }
}

// Splits at commas and drops empty pieces, but does not trim spaces: "a,,b" gives "a" and "b", and
// an empty text gives nothing.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma, find returns npos and min brings it down to the size, so the last
    // piece ends there. `start` then becomes size + 1, which ends the loop.
    const size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

void CloseAll(const std::vector<common::net::ListenerPtr>& ls) {
  for (const auto& l : ls) (void)l->Close();
}

}  // namespace

Listener::~Listener() { (void)Close(); }

// Stops accepting only; connections already in HandleConn are not closed here. Every listener is
// tried even after a failure, and the last error is returned. The destructor calls this again
// after an explicit Close.
Result<void> Listener::Close() {
  state_->closed.store(true);
  Result<void> out;
  for (const auto& l : state_->listeners) {
    if (auto r = l->Close(); !r) out = r;
  }
  return out;
}

std::string Listener::Config() const { return state_->config.String(); }

std::vector<common::net::Addr> Listener::AddrList() const {
  std::vector<common::net::Addr> out;
  out.reserve(state_->listeners.size());
  for (const auto& l : state_->listeners) out.push_back(l->ListenAddr());
  return out;
}

// `tunnel` is handed to the handler's configuration by address, so it must stay alive while the
// handler uses it. Padding and handler errors return before any socket is opened.
Task<Result<std::unique_ptr<Listener>>> New(constant::Tunnel& tunnel, config::AnyTLSServer config,
                                            metadata::Additions additions) {
  if (additions.empty()) additions = socks::DefaultAdditions(kDefaultName);
  auto state = std::make_shared<Listener::State>();
  state->config = config;
  for (const auto& [name, password] : config.Users) state->users.Add(name, password);
  const std::string_view scheme = config.PaddingScheme.empty() ? at::padding::kDefaultPaddingScheme
                                                               : std::string_view(config.PaddingScheme);
  if (!at::padding::UpdatePaddingScheme(scheme, *state->padding)) co_return common::Fail(ErrPaddingScheme);

  inbound_handler::ListenerConfig hc;
  hc.Tunnel = &tunnel;
  hc.Type = constant::Type::AnyTLS;
  hc.Additions = std::move(additions);
  auto handler = inbound_handler::NewListenerHandler(std::move(hc));
  if (!handler) co_return common::Fail(handler.error());
  state->handler = std::move(*handler);

  // The server TLS settings of the proxy ports, without REALITY; ECH only with a certificate.
  config::AuthServer tls;
  tls.Certificate = config.Certificate;
  tls.PrivateKey = config.PrivateKey;
  tls.ClientAuthType = config.ClientAuthType;
  tls.ClientAuthCert = config.ClientAuthCert;
  tls.EchKey = config.EchKey;
  const bool has_certificate = !config.Certificate.empty() && !config.PrivateKey.empty();

  std::vector<common::net::ListenerPtr> opened;
  for (const auto& address : SplitList(config.Listen)) {
    auto background = Context::Background();
    auto ln = co_await serve::ListenContext(std::move(background), "tcp", address);
    if (!ln) {
      CloseAll(opened);
      co_return common::Fail(ln.error());
    }
    // Tested for each address after it is opened, so a listen error is reported first and an empty
    // address list never gets here.
    if (!has_certificate) {
      (void)(*ln)->Close();
      CloseAll(opened);
      co_return common::Fail(ErrNoCertificate);
    }
    tls.Listen = address;
    auto wrapped = serve::WrapTLS(tls, *ln);
    // The current listener is not in `opened` yet, so it is closed separately from the earlier
    // ones.
    if (!wrapped) {
      (void)(*ln)->Close();
      CloseAll(opened);
      co_return common::Fail(wrapped.error());
    }
    opened.push_back(std::move(*wrapped));
  }
  // A copy, since the loop below still walks `opened`.
  state->listeners = opened;
  for (const auto& ln : opened) {
    // Each shard gets its own AcceptLoop, all with the same State.
    auto each = [state](common::net::ListenerPtr shard) { return AcceptLoop(state, std::move(shard)); };
    common::Spawn(common::net::AcceptOnEach(ln, std::move(each)));
  }
  std::unique_ptr<Listener> l(new Listener);
  // Set right after construction, because the destructor calls Close, which uses `state_`.
  l->state_ = std::move(state);
  co_return l;
}

}  // namespace listener::anytls
