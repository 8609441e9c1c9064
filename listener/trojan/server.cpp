/*
 * Accepts trojan clients, identifies them by the key they send first and passes their TCP, UDP or
 * multiplexed requests to the inbound handler. New fills one shared Core with the handler, keys
 * and optional cipher, then opens the sockets with a callback that runs Serve. Serve reads the key
 * and goes on to RequestStep, which picks a path by command. A mux request leads to ServeMux,
 * which sends its streams back through RequestStep with in_mux set. The coroutines hold Core by
 * shared_ptr, so it stays alive while they run.
 */
#include "listener/trojan/server.h"

#include <openssl/crypto.h>

#include <boost/asio/this_coro.hpp>

#include "common/runtime.h"
#include "listener/inbound_handler/handler.h"
#include "listener/serve/protocol_server.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/smux/session.h"
#include "transport/socks5/stream.h"
#include "transport/trojan/client.h"
#include "transport/trojan/server.h"

namespace listener::trojan {

namespace {

using common::Context;
using common::Result;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using common::net::Socksaddr;
using common::net::Task;
using inbound_handler::ListenerHandlerPtr;
namespace tj = transport::trojan;

// A client that has not sent its request by then is closed like a failed one.
constexpr std::chrono::seconds kHandshakeTimeout{60};

const common::Error ErrDomainTarget = common::Error::Sentinel("trojan: a datagram to a domain name");

// The association's datagrams; one addressed to a domain name ends it.
class AssociationConn final : public common::net::PacketConn {
 public:
  explicit AssociationConn(std::shared_ptr<tj::PacketConn> inner) : inner_(std::move(inner)) {}

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto r = co_await inner_->ReadFrom(buf);
    if (r && r->from.IsFqdn()) co_return common::Fail(ErrDomainTarget);
    co_return r;
  }
  Task<Result<WaitReadResult>> WaitReadFrom() override {
    auto r = co_await inner_->WaitReadFrom();
    if (r && r->from.IsFqdn()) {
      // The caller never sees this datagram, so its buffer has to be given back here; release may
      // be empty.
      if (r->release) r->release();
      co_return common::Fail(ErrDomainTarget);
    }
    co_return r;
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const Socksaddr& to) override {
    return inner_->WriteTo(buf, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(common::net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  PacketConn* Upstream() override { return inner_.get(); }

 private:
  std::shared_ptr<tj::PacketConn> inner_;
};

}  // namespace

const common::Error ErrNoSecurity =
    common::Error::Sentinel("disallow using Trojan without both certificates/reality/ss config");
const common::Error ErrEmptyPassword = common::Error::Sentinel("empty password");

// State shared by the connections of one listener. New fills it before the sockets open;
// afterwards only handshake_timeout changes, through SetHandshakeTimeout.
struct Core {
  config::TrojanServer config;
  ListenerHandlerPtr handler;
  std::vector<std::pair<tj::KeyBytes, std::string>> keys;  // in user order
  transport::shadowsocks::core::CipherPtr cipher;
  metadata::Additions additions;
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;

  // The last user whose key matches; every key is compared in full, in constant time.
  const std::string* Find(const tj::KeyBytes& key) const {
    // Null means no match. The result points into keys, so it is valid only while Core lives and
    // keys is left alone.
    const std::string* found = nullptr;
    for (const auto& [k, name] : keys) {
      // There is no early exit, so the time taken does not show which user matched. If users a and
      // b share a password, both keys match and the connection counts as b.
      if (CRYPTO_memcmp(k.data(), key.data(), k.size()) == 0) found = &name;
    }
    return found;
  }
};

struct Listener::Impl {
  std::shared_ptr<Core> core;
  // Declared last and therefore destroyed first, while core is still held.
  std::unique_ptr<serve::ProtocolListener> sockets;
};

namespace {

// Declared ahead because it and ServeMux call each other.
Task<void> RequestStep(std::shared_ptr<Core> core, ConnPtr conn, metadata::Additions additions, bool in_mux);

Task<void> ServeMux(std::shared_ptr<Core> core, ConnPtr conn, metadata::Additions additions) {
  transport::smux::Config sc;
  sc.Version = 1;
  sc.KeepAliveDisabled = true;
  sc.KeepAliveInterval = std::chrono::seconds(10);
  sc.KeepAliveTimeout = std::chrono::seconds(30);
  sc.MaxFrameSize = 32768;
  sc.MaxReceiveBuffer = 4194304;
  // A session may buffer as much as 64 full streams: 4194304 / 65536 = 64.
  sc.MaxStreamBuffer = 65536;
  auto ex = co_await boost::asio::this_coro::executor;
  auto session = transport::smux::Server(conn, sc, ex);
  // Returning is enough here, because RequestStep closes conn once this coroutine ends.
  if (!session) co_return;
  for (;;) {
    auto stream = co_await (*session)->AcceptStream();
    if (!stream) break;
    // Each stream gets its own coroutine, so a slow one does not hold up the accept loop. The
    // additions are copied, not moved, since the next stream needs them too.
    common::Spawn(RequestStep(core, std::move(*stream), additions, true));
  }
  (void)(*session)->Close();
}

Task<void> Associate(std::shared_ptr<Core> core, ConnPtr conn, metadata::Additions additions) {
  inbound_handler::ConnMetadata m;
  m.Protocol = "trojan";
  m.Source = conn->RemoteAddr().Endpoint();
  // The call below has no parameter for additions, so they travel in the context, keyed by the
  // address of kAdditionsKey.
  Context ctx =
      Context::WithValue(Context::Background(), &inbound_handler::kAdditionsKey, std::move(additions));
  PacketConnPtr pc = std::make_shared<AssociationConn>(std::make_shared<tj::PacketConn>(conn));
  auto r = co_await core->handler->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
  (void)r;
}

Task<void> RequestStep(std::shared_ptr<Core> core, ConnPtr conn, metadata::Additions additions, bool in_mux) {
  // For a direct connection the deadline set in Serve still covers this read. It is cleared once
  // the request is in, or a long transfer would be cut off when the handshake time ran out.
  auto req = co_await tj::ReadRequest(*conn, in_mux);
  if (!req) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline({});
  // An unknown command matches no case and falls through to the close at the end, as does an
  // address that cannot be decoded.
  switch (req->command) {
    case tj::kCommandTCP: {
      auto target = transport::socks5::DecodeAddr(req->addr);
      if (!target) break;
      co_await core->handler->HandleSocket(std::move(*target), conn, std::move(additions));
      break;
    }
    case tj::kCommandUDP:
      co_await Associate(core, conn, std::move(additions));
      break;
    case tj::kCommandMux:
      // A mux request inside a mux stream is not served, so nesting stops at one level.
      if (!in_mux) co_await ServeMux(core, conn, std::move(additions));
      break;
  }
  (void)conn->Close();
}

Task<void> Serve(std::shared_ptr<Core> core, ConnPtr conn, metadata::Additions additions) {
  // Wrapped before the first read, because with a cipher configured the key itself arrives
  // encrypted.
  if (core->cipher) conn = core->cipher->StreamConn(std::move(conn));
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + core->handshake_timeout);
  // The deadline is one absolute point in time for key, line end and request together, so a client
  // that sends byte by byte gains no extra time.
  tj::KeyBytes key;
  auto r = co_await transport::socks5::ReadFull(*conn, key);
  const std::string* user = r ? core->Find(key) : nullptr;
  std::array<uint8_t, 2> crlf;
  if (user) r = co_await transport::socks5::ReadFull(*conn, crlf);
  if (!user || !r) {
    (void)conn->Close();
    co_return;
  }
  // Appended to this connection's own copy of the list; the one in Core stays without a user.
  additions.push_back(metadata::WithInUser(*user));
  co_await RequestStep(core, std::move(conn), std::move(additions), false);
}

}  // namespace

Listener::~Listener() = default;

std::vector<common::net::Addr> Listener::AddrList() const { return impl_->sockets->AddrList(); }

Result<void> Listener::Close() { return impl_->sockets->Close(); }

void Listener::SetHandshakeTimeout(std::chrono::milliseconds timeout) {
  // Serve reads this when a connection starts, so a new value leaves handshakes already under way
  // unchanged.
  impl_->core->handshake_timeout = timeout;
}

std::string Listener::Config() const { return impl_->core->config.String(); }

Task<void> Listener::HandleConn(ConnPtr conn, metadata::Additions additions) {
  // The additions given to New are not merged in; the caller's list is used alone, plus the user
  // name.
  co_await Serve(impl_->core, std::move(conn), std::move(additions));
}

Task<Result<std::unique_ptr<Listener>>> New(config::TrojanServer config, constant::Tunnel& tunnel,
                                            metadata::Additions additions) {
  if (additions.empty()) {
    additions = {metadata::WithInName("DEFAULT-TROJAN"), metadata::WithSpecialRules("")};
  }
  inbound_handler::ListenerConfig lc;
  lc.Tunnel = &tunnel;
  lc.Type = constant::Type::Trojan;
  lc.Additions = additions;
  lc.MuxOption = config.MuxOption;
  auto handler = inbound_handler::NewListenerHandler(std::move(lc));
  if (!handler) co_return common::Fail(handler.error());

  auto core = std::make_shared<Core>();
  core->config = config;
  core->handler = *handler;
  core->additions = additions;
  // Without users keys stays empty, Find returns null and Serve closes the connection.
  for (const auto& u : config.Users) core->keys.emplace_back(tj::Key(u.Password), u.Username);

  const auto& ss = config.TrojanSSOption;
  if (ss.Enabled) {
    // The option checks run before Open, so a bad setting fails before this function opens a port.
    if (ss.Password.empty()) co_return common::Fail(ErrEmptyPassword);
    const std::string method = ss.Method.empty() ? "AES-128-GCM" : ss.Method;
    auto cipher = transport::shadowsocks::core::PickCipher(method, {}, ss.Password);
    if (!cipher) co_return common::Fail(cipher.error());
    core->cipher = *cipher;
  }

  auto security = serve::SecurityOf(config);
  // The shadowsocks layer encrypts by itself, so a port without certificates or reality is allowed
  // only when it is on.
  security.plain_allowed = ss.Enabled;
  security.plain_refused = ErrNoSecurity.Text();

  auto carriers = serve::CarriersOf(config);
  // The lambda holds its own reference, so moving core into impl below does not empty it. Serve
  // takes its arguments by value, which gives each connection a separate additions list.
  serve::ProtocolHandler serve_conn = [core](ConnPtr conn, bool) {
    return Serve(core, std::move(conn), core->additions);
  };
  auto sockets = co_await serve::ProtocolListener::Open(config.Listen, std::move(security),
                                                        std::move(carriers), std::move(serve_conn));
  if (!sockets) co_return common::Fail(sockets.error());
  auto impl = std::make_shared<Listener::Impl>();
  impl->core = std::move(core);
  impl->sockets = std::move(*sockets);
  co_return std::make_unique<Listener>(std::move(impl));
}

}  // namespace listener::trojan
