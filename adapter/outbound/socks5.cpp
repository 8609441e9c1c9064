/*
 * Opens a connection to the proxy server through the option's dialer, wraps it in TLS when a
 * configuration is present, and runs the SOCKS5 negotiation on it. For a stream, that same
 * connection then carries the payload. For packets it only keeps the association alive, while
 * datagrams travel on a separate socket to the relay address the server named. The packet wrapper
 * and a watching task share both connections, so closing the wrapper or losing the control stream
 * closes the two together. StreamConnContext leaves a failed connection to its caller, and
 * DialContext closes it.
 */
#include "adapter/outbound/socks5.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "adapter/outbound/udp_connect.h"
#include "adapter/outbound/util.h"
#include "common/net/conn_wrappers.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/structure/decoder.h"
#include "component/tls/tls_conn.h"

namespace adapter::outbound {

namespace net = common::net;
namespace socks5 = transport::socks5;

const common::Error ErrInvalidUDPBindAddress = common::Error::Sentinel("invalid UDP bind address");
const common::Error ErrParseUDPAddr = common::Error::Sentinel("parse udp addr error");

namespace {

constexpr std::chrono::seconds kUDPTLSHandshakeTimeout{5};

// Puts the SOCKS5 UDP header on outgoing datagrams and takes it off incoming ones. `connected`
// says whether the socket is bound to the relay as its peer, in which case the system already
// drops datagrams from elsewhere.
class SocksPacketConn final : public net::PacketConn {
 public:
  SocksPacketConn(net::PacketConnPtr pc, common::AddrPort relay, net::ConnPtr tcp, bool connected)
      : pc_(std::move(pc)), r_addr_(std::move(relay)), tcp_conn_(std::move(tcp)), connected_(connected) {}

  // The header names the final target, while the datagram itself goes to the relay. A target that
  // is not an IP travels as a name, leaving its resolution to the server.
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::Socksaddr& to) override {
    std::optional<socks5::Addr> addr;
    if (to.IsIP()) {
      addr = socks5::ParseAddrToSocksAddr(net::Addr::Udp(to.ToAddrPort()));
    } else {
      addr = socks5::ParseAddr(to.String());
    }
    if (!addr) co_return common::Fail(socks5::ErrAddressInvalid);
    auto packet = socks5::EncodeUDPPacket(*addr, b);
    if (!packet) co_return common::Fail(packet.error());
    const auto relay = net::Socksaddr::From(r_addr_);
    auto n = co_await pc_->WriteTo(*packet, relay);
    if (!n) co_return common::Fail(n.error());
    // The count is the caller's payload, without the header: 100 bytes to an IPv4 target send 110
    // and return 100.
    co_return b.size();
  }

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      // Header and payload both land in the caller's buffer, so it needs room for the two: 10
      // bytes beyond the payload for an IPv4 source.
      auto r = co_await pc_->ReadFrom(b);
      if (!r) co_return common::Fail(r.error());
      // Without a connected socket the relay's address is the filter.
      if (!connected_ && r->from.ToAddrPort() != r_addr_ &&
          r->from.ToAddrPort() != common::AddrPort(r_addr_.Addr().Unmap(), r_addr_.Port())) {
        continue;
      }
      auto packet = socks5::DecodeUDPPacket(b.first(r->n));
      if (!packet) co_return common::Fail(packet.error());
      auto src = socks5::UDPAddr(packet->addr);
      if (!src) co_return common::Fail(ErrParseUDPAddr);
      const size_t n = packet->payload.size();
      // The payload sits behind the header in this same buffer, so the ranges can overlap and
      // memcpy would not do. With an IPv4 header, 3 payload bytes move from offset 10 to 0. The
      // source is read before this, since the move overwrites the header.
      std::memmove(b.data(), packet->payload.data(), n);
      co_return ReadResult{n, net::Socksaddr::From(*src)};
    }
  }

  // The control stream goes too, because its end is what tells the server that the association is
  // over. Only the packet socket's result is reported.
  Result<void> Close() override {
    (void)tcp_conn_->Close();
    return pc_->Close();
  }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }

 private:
  net::PacketConnPtr pc_;
  common::AddrPort r_addr_;
  net::ConnPtr tcp_conn_;
  bool connected_;
};

// The association lives as long as the server keeps its control stream open.
Task<void> WatchControl(net::ConnPtr tcp, net::PacketConnPtr pc) {
  // Whatever the server sends on the control stream is dropped; only a failed read, end of stream
  // included, ends the loop. Closing the packet socket then fails a reader that would otherwise
  // wait for a relay that is gone.
  std::array<uint8_t, 512> discard;
  for (;;) {
    auto n = co_await tcp->Read(discard);
    if (!n) break;
  }
  (void)tcp->Close();
  (void)pc->Close();
}

}  // namespace

void Socks5Option::Describe(common::structure::Fields<Socks5Option>& f) {
  f.Base<BasicOption>("BasicOption")
      .Field("Name", &Socks5Option::Name, R"(proxy:"name")")
      .Field("Server", &Socks5Option::Server, R"(proxy:"server")")
      .Field("Port", &Socks5Option::Port, R"(proxy:"port")")
      .Field("UserName", &Socks5Option::UserName, R"(proxy:"username,omitempty")")
      .Field("Password", &Socks5Option::Password, R"(proxy:"password,omitempty")")
      .Field("TLS", &Socks5Option::TLS, R"(proxy:"tls,omitempty")")
      .Field("UDP", &Socks5Option::UDP, R"(proxy:"udp,omitempty")")
      .Field("SkipCertVerify", &Socks5Option::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
      .Field("Fingerprint", &Socks5Option::Fingerprint, R"(proxy:"fingerprint,omitempty")")
      .Field("Certificate", &Socks5Option::Certificate, R"(proxy:"certificate,omitempty")")
      .Field("PrivateKey", &Socks5Option::PrivateKey, R"(proxy:"private-key,omitempty")");
}

Task<Result<socks5::Addr>> clientHandshakeContext(Context ctx, net::ConnPtr conn, socks5::AddrView address,
                                                  uint8_t command, const socks5::SocksUser* user) {
  auto stop = net::SetupContextForConn(ctx, conn);
  auto r = co_await socks5::ClientHandshake(*conn, address, command, user);
  // The watch puts the context's error in place of the outcome when it closed the stream.
  common::Error err = r ? common::Error("") : r.error();
  stop(&err);
  // An empty text stands for no error. Both tests are needed: the handshake can succeed just as
  // `ctx` ends, and then the stream is already closed although `r` holds a reply.
  if (!r || !err.Text().empty()) co_return common::Fail(err);
  co_return r;
}

Socks5::Socks5(BaseOption base, Socks5Option option, component::tls::ConfigPtr tls)
    : Base(std::move(base)), option_(std::move(option)), tls_config_(std::move(tls)) {
  // Filled in even without a user name; user() then returns null, so a password alone is not used.
  user_ = socks5::SocksUser{option_.UserName, option_.Password};
  // Built from option_, since the parameter `option` has been moved from by now.
  dialer_ = option_.NewDialer(DialOptions());
}

constant::ProxyInfo Socks5::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Needs a non-null tls_config_, which both callers check. On failure `conn` is left open for the
// caller to close.
Task<Result<net::ConnPtr>> Socks5::clientTLS(Context ctx, net::ConnPtr conn) {
  auto tc = component::tls::TlsConn::Client(conn, *tls_config_);
  if (!tc) co_return common::Fail(common::Wrapf(tc.error(), "{} connect error: {}", Addr(), tc.error()));
  auto hs = co_await (*tc)->Handshake(ctx);
  if (!hs) co_return common::Fail(common::Wrapf(hs.error(), "{} connect error: {}", Addr(), hs.error()));
  co_return net::ConnPtr(*tc);
}

Task<Result<ConnPtr>> Socks5::DialContext(Context ctx, MetadataPtr metadata) {
  std::string server = Addr();
  auto c = co_await dialer_->DialContext(ctx, "tcp", std::move(server));
  if (!c) co_return common::Fail(common::Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  auto s = co_await StreamConnContext(ctx, *c, *metadata);
  // StreamConnContext swaps only its own copy of the pointer, so *c is still the dialed connection
  // beneath any TLS layer.
  if (!s) {
    (void)(*c)->Close();
    co_return common::Fail(s.error());
  }
  co_return NewConn(std::move(*s), *this);
}

Task<Result<net::ConnPtr>> Socks5::StreamConnContext(Context ctx, net::ConnPtr conn,
                                                     const Metadata& metadata) {
  // Checked before anything is written: the address form cannot carry every host.
  auto target = serializesSocksAddr(metadata);
  if (!target) co_return common::Fail(target.error());
  if (tls_config_) {
    auto tc = co_await clientTLS(ctx, conn);
    if (!tc) co_return common::Fail(tc.error());
    // From here the negotiation, and later the payload, run inside TLS.
    conn = *tc;
  }
  auto bound = co_await clientHandshakeContext(ctx, conn, *target, socks5::CmdConnect, user());
  // The address in a CONNECT reply is not needed for a stream, so only success or failure counts.
  if (!bound) co_return common::Fail(bound.error());
  co_return conn;
}

Task<Result<PacketConnPtr>> Socks5::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // Done before dialing, so a target that cannot be resolved costs no connection.
  auto resolved = co_await Base::ResolveUDP(ctx, *metadata);
  if (!resolved) co_return common::Fail(resolved.error());

  std::string server = Addr();
  auto dialed = co_await dialer_->DialContext(ctx, "tcp", std::move(server));
  if (!dialed)
    co_return common::Fail(common::Wrapf(dialed.error(), "{} connect error: {}", Addr(), dialed.error()));
  net::ConnPtr control = *dialed;
  // Later failures are collected here, and each step is skipped once one is set, so that a single
  // exit closes the control stream.
  std::optional<common::Error> err;
  common::AddrPort relay;
  net::PacketConnPtr pc;
  bool connected = false;

  if (tls_config_) {
    // The limit hangs on a background context: the TLS handshake gets five seconds of its own,
    // whatever deadline `ctx` has.
    auto [tctx, cancel] = Context::WithTimeout(Context::Background(), kUDPTLSHandshakeTimeout);
    auto tc = co_await clientTLS(tctx, control);
    cancel();
    if (tc) {
      control = *tc;
    } else {
      err = tc.error();
    }
  }
  if (!err) {
    // An IPv4 type byte, four address bytes and two port bytes, all zero after the type: the local
    // socket is opened only later, so the client has no source address to announce yet.
    const std::array<uint8_t, 7> any = {socks5::AtypIPv4, 0, 0, 0, 0, 0, 0};
    auto bound = co_await clientHandshakeContext(ctx, control, any, socks5::CmdUDPAssociate, user());
    if (!bound) {
      err = common::Wrapf(bound.error(), "client hanshake error: {}", bound.error());
    } else if (auto ap = bound->UDPAddr(); !ap) {
      err = ErrInvalidUDPBindAddress;
    } else {
      relay = *ap;
    }
  }
  if (!err && relay.Addr().IsUnspecified()) {
    std::string address = Addr();
    auto server = co_await resolveUDPAddr(ctx, "udp", std::move(address), DNSPrefer::IPv4Prefer);
    if (server) {
      relay = common::AddrPort(server->Addr(), relay.Port());
    } else {
      err = server.error();
    }
  }
  if (!err) {
    auto opened = co_await dialer_->ListenPacket(ctx, "udp", "", relay);
    if (opened) {
      pc = *opened;
      // When connecting does not work, the flag makes ReadFrom compare source addresses itself.
      connected = ConnectPacketConn(pc.get(), relay);
    } else {
      err = opened.error();
    }
  }
  if (err) {
    (void)control->Close();
    // There is no packet socket to close here, as opening it is the last step that can fail.
    co_return common::Fail(*err);
  }
  // Started once both connections exist; `control` is the TLS stream if there is one, so the watch
  // reads through that layer.
  common::Spawn(WatchControl(control, pc));
  auto spc = std::make_shared<SocksPacketConn>(pc, relay, control, connected);
  // shared_from_this needs the adapter to be owned by a shared_ptr, as NewSocks5 creates it.
  co_return newPacketConn(std::move(spc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option) {
  // Stays null when TLS is off, which is what the dialing methods test for. Bad certificate
  // options fail here, at construction, not at the first dial.
  component::tls::ConfigPtr tls;
  if (option.TLS) {
    auto done = NewClientTLSConfig(option.Server, option.SkipCertVerify, option.Fingerprint,
                                   option.Certificate, option.PrivateKey);
    if (!done) return common::Fail(done.error());
    tls = *done;
  }
  BaseOption b;
  b.Name = option.Name;
  b.Addr = ServerAddr(option.Server, option.Port);
  b.Type = AdapterType::Socks5;
  b.ProviderName = option.ProviderName;
  b.UDP = option.UDP;
  b.TFO = option.TFO;
  b.MPTCP = option.MPTCP;
  b.Interface = option.Interface;
  b.RoutingMark = option.RoutingMark;
  b.Prefer = option.IPVersion;
  return std::make_shared<Socks5>(std::move(b), option, std::move(tls));
}

}  // namespace adapter::outbound
