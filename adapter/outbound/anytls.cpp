/*
 * Implements the AnyTLS outbound, which carries TCP connections and UDP packets over streams made
 * by AnyTLS clients. NewAnyTLS fills the base options and parses the ECH settings, then the
 * constructor builds one client configuration and creates a client from it for each event loop,
 * plus a spare. DialContext and ListenPacketContext both pick the client of the loop they run on
 * and ask it for a stream, the first to the real destination, the second to a marker address that
 * announces UDP over TCP. Close shuts every client and is also run by the destructor.
 */
#include "adapter/outbound/anytls.h"

#include "common/net/packet.h"
#include "common/runtime.h"
#include "common/structure/decoder.h"
#include "transport/uot/conn.h"

namespace adapter::outbound {

namespace net = common::net;
namespace uot = transport::uot;

// Ties each config key, such as "idle-session-timeout", to its member; Base brings in the fields
// that BasicOption describes.
void AnyTLSOption::Describe(common::structure::Fields<AnyTLSOption>& f) {
  f.Base<BasicOption>("BasicOption")
      .Field("Name", &AnyTLSOption::Name, R"(proxy:"name")")
      .Field("Server", &AnyTLSOption::Server, R"(proxy:"server")")
      .Field("Port", &AnyTLSOption::Port, R"(proxy:"port")")
      .Field("Password", &AnyTLSOption::Password, R"(proxy:"password")")
      .Field("ALPN", &AnyTLSOption::ALPN, R"(proxy:"alpn,omitempty")")
      .Field("SNI", &AnyTLSOption::SNI, R"(proxy:"sni,omitempty")")
      .Field("ECHOpts", &AnyTLSOption::ECHOpts, R"(proxy:"ech-opts,omitempty")")
      .Field("ClientFingerprint", &AnyTLSOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")")
      .Field("SkipCertVerify", &AnyTLSOption::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
      .Field("Fingerprint", &AnyTLSOption::Fingerprint, R"(proxy:"fingerprint,omitempty")")
      .Field("Certificate", &AnyTLSOption::Certificate, R"(proxy:"certificate,omitempty")")
      .Field("PrivateKey", &AnyTLSOption::PrivateKey, R"(proxy:"private-key,omitempty")")
      .Field("UDP", &AnyTLSOption::UDP, R"(proxy:"udp,omitempty")")
      .Field("IdleSessionCheckInterval", &AnyTLSOption::IdleSessionCheckInterval,
             R"(proxy:"idle-session-check-interval,omitempty")")
      .Field("IdleSessionTimeout", &AnyTLSOption::IdleSessionTimeout,
             R"(proxy:"idle-session-timeout,omitempty")")
      .Field("MinIdleSession", &AnyTLSOption::MinIdleSession, R"(proxy:"min-idle-session,omitempty")");
}

AnyTLS::AnyTLS(BaseOption base, AnyTLSOption option, component::ech::ConfigPtr ech)
    : Base(std::move(base)), option_(std::move(option)) {
  // The `option` parameter has been moved from by now, so everything below reads `option_`.
  dialer_ = option_.NewDialer(DialOptions());
  transport::anytls::ClientConfig& c = client_config_;
  c.password = option_.Password;
  // The option holds a plain number of seconds; the same goes for the timeout below.
  c.idle_session_check_interval = std::chrono::seconds(option_.IdleSessionCheckInterval);
  c.idle_session_timeout = std::chrono::seconds(option_.IdleSessionTimeout);
  c.min_idle_session = option_.MinIdleSession;
  c.server = Addr();
  // Captures the dialer pointer by value and not `this`, so the configuration does not depend on
  // the lifetime of this object.
  c.dialer = [dialer = dialer_](Context ctx, std::string network, std::string address) {
    return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  // Without an SNI the server's own host, without its port, is the TLS name.
  c.tls_config.Host = option_.SNI.empty() ? option_.Server : option_.SNI;
  c.tls_config.SkipCertVerify = option_.SkipCertVerify;
  c.tls_config.NextProtos = option_.ALPN;
  c.tls_config.FingerPrint = option_.Fingerprint;
  c.tls_config.Certificate = option_.Certificate;
  c.tls_config.PrivateKey = option_.PrivateKey;
  c.tls_config.ClientFingerprint = option_.ClientFingerprint;
  c.tls_config.ECH = std::move(ech);
  const unsigned loops = common::LoopCount();
  clients_.reserve(loops + 1);
  // The client at index k runs on loop k, which is what LoopClient relies on. With four loops
  // there are five clients: 0 to 3 for the loops and number 4, made after this loop on the
  // constructing thread's current loop, for callers outside them.
  for (unsigned k = 0; k < loops; ++k) {
    clients_.push_back(transport::anytls::Client::NewClient(Context::Background(), client_config_,
                                                            common::Loop(k).get_executor()));
  }
  clients_.push_back(transport::anytls::Client::NewClient(Context::Background(), client_config_,
                                                          common::CurrentLoop().get_executor()));
}

AnyTLS::~AnyTLS() { (void)Close(); }

const std::shared_ptr<transport::anytls::Client>& AnyTLS::LoopClient() const {
  const int k = common::CurrentLoopIndex();
  // With five clients, index 3 passes (3 + 1 < 5) and picks clients_[3]; a negative index or one
  // from 4 up gets the spare at the back.
  return k >= 0 && static_cast<size_t>(k) + 1 < clients_.size() ? clients_[k] : clients_.back();
}

constant::ProxyInfo AnyTLS::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  // NewAnyTLS does not hand this name to the base options, so it is added here.
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<ConnPtr>> AnyTLS::DialContext(Context ctx, MetadataPtr metadata) {
  // A host name is passed on as it is, without resolving it here; the IP is used only when there
  // is no name.
  const std::string host = metadata->Host.empty() ? metadata->DstIP.String() : metadata->Host;
  const auto destination = net::Socksaddr::Parse(host, metadata->DstPort);
  auto s = co_await LoopClient()->CreateProxy(std::move(ctx), destination);
  if (!s) co_return common::Fail(s.error());
  co_return NewConn(std::move(*s), *this);
}

Task<Result<PacketConnPtr>> AnyTLS::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // Keeps the outbound alive while the coroutine waits, and is then passed on to the packet
  // connection. It needs an object already owned by a shared_ptr, as NewAnyTLS makes it.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  // Has to come before AddrPort() is read below, which needs an IP address. `ctx` is copied here
  // because CreateProxy still needs it.
  auto resolved = co_await ResolveUDP(ctx, *metadata);
  if (!resolved) co_return common::Fail(resolved.error());
  // The stream is not opened to the real target: this address tells the server to expect UDP over
  // TCP, version 2.
  const auto marker = uot::MarkerDestination(uot::kVersion2);
  auto s = co_await LoopClient()->CreateProxy(std::move(ctx), marker);
  if (!s) co_return common::Fail(s.error());
  // Lazy: the request goes out with the first packet, and every packet carries its own address.
  auto pc = uot::NewClientConnV2(*s, false, net::Socksaddr::From(metadata->AddrPort()));
  // The stream is already open at this point, so a failure has to close it before returning.
  if (!pc) {
    (void)(*s)->Close();
    co_return common::Fail(pc.error());
  }
  auto safe = net::NewThreadSafePacketConn(std::move(*pc));
  co_return newPacketConn(std::move(safe), std::move(self));
}

Result<void> AnyTLS::Close() {
  Result<void> out;
  for (const auto& c : clients_) {
    // Only the first error is kept, but the loop goes on so that one failing client does not leave
    // the others open. After an explicit Close the destructor runs this a second time.
    if (auto r = c->Close(); !r && out) out = r;
  }
  return out;
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option) {
  BaseOption b;
  b.Name = option.Name;
  b.Addr = ServerAddr(option.Server, option.Port);
  b.Type = AdapterType::AnyTLS;
  b.ProviderName = option.ProviderName;
  b.UDP = option.UDP;
  b.TFO = option.TFO;
  b.MPTCP = option.MPTCP;
  b.Interface = option.Interface;
  b.RoutingMark = option.RoutingMark;
  b.Prefer = option.IPVersion;
  // Parsed before the object is built, so bad ECH settings return an error without creating any
  // client.
  auto ech = option.ECHOpts.Parse();
  if (!ech) return common::Fail(ech.error());
  return std::make_shared<AnyTLS>(std::move(b), option, std::move(*ech));
}

}  // namespace adapter::outbound
