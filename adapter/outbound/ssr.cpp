/*
 * Carries TCP streams and UDP datagrams to a ShadowsocksR server through stacked layers.
 * NewShadowSocksR builds the cipher, then the obfs and last the protocol, since the later ones
 * need the key, the IV size and the overhead of the earlier ones. For a stream, StreamConnContext
 * wraps the dialed connection with the obfs innermost and the protocol outermost, and sends the
 * target address as the first data. Datagrams pass through the protocol and the cipher without the
 * obfs, and ssrPacketConn adds the peer's address to each one sent and strips it from replies.
 */
#include "adapter/outbound/ssr.h"

#include <cstring>

#include "adapter/outbound/udp_connect.h"
#include "adapter/outbound/util.h"
#include "common/net/conn_wrappers.h"
#include "common/structure/decoder.h"
#include "transport/shadowsocks/shadowstream/stream.h"
#include "transport/socks5/addr.h"

namespace adapter::outbound {

namespace net = common::net;
namespace ss = transport::shadowsocks;
namespace socks5 = transport::socks5;
namespace ssr = transport::ssr;

const common::Error ErrParseAddr = common::Error::Sentinel("parse addr error");

namespace {

// The source address at the front of a reply datagram and its length: IPv4 or IPv6 only.
std::optional<std::pair<net::Socksaddr, size_t>> ReplySource(std::span<const uint8_t> d) {
  if (d.empty()) return std::nullopt;
  // The port is big-endian: bytes 0x01 and 0xBB give 1 << 8 | 187 = 443.
  const auto port = [&](size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); };
  // One type byte, four address bytes and two port bytes make 7, with the port at offset 5. For
  // IPv6 the address takes 16 bytes, which puts the port at 17 and the payload at 19.
  if (d[0] == socks5::AtypIPv4 && d.size() >= 7) {
    const common::IP ip = common::IP::V4(d[1], d[2], d[3], d[4]);
    return std::pair{net::Socksaddr::From(common::AddrPort(ip, port(5))), size_t{7}};
  }
  if (d[0] == socks5::AtypIPv6 && d.size() >= 19) {
    std::array<uint8_t, 16> raw{};
    std::memcpy(raw.data(), d.data() + 1, 16);
    return std::pair{net::Socksaddr::From(common::AddrPort(common::IP::V6(raw), port(17))), size_t{19}};
  }
  // A domain address or a datagram too short for its type ends here; both read methods turn that
  // into ErrParseAddr.
  return std::nullopt;
}

// Datagrams to and from the server: each carries the peer's SOCKS address before its payload.
class ssrPacketConn final : public net::PacketConn {
 public:
  ssrPacketConn(net::PacketConnPtr pc, common::AddrPort r_addr, bool connected)
      : pc_(std::move(pc)), r_addr_(std::move(r_addr)), connected_(connected) {}

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::Socksaddr& to) override {
    std::optional<socks5::Addr> addr;
    if (to.IsIP()) {
      addr = socks5::ParseAddrToSocksAddr(net::Addr::Udp(to.ToAddrPort()));
    } else {
      // The SOCKS domain form stores the length of the name in one byte, so 255 is the longest it
      // can carry.
      if (to.fqdn.size() > 255) co_return common::Fail(ErrHostTooLong);
      addr = socks5::ParseAddr(to.String());
    }
    if (!addr) co_return common::Fail(socks5::ErrAddressInvalid);
    std::vector<uint8_t> packet;
    packet.reserve(addr->size() + b.size());
    packet.insert(packet.end(), addr->Bytes().begin(), addr->Bytes().end());
    packet.insert(packet.end(), b.begin(), b.end());
    // The real destination travels inside the packet; on the network every packet goes to the
    // server.
    const auto server = net::Socksaddr::From(r_addr_);
    co_return co_await pc_->WriteTo(packet, server);
  }

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await pc_->ReadFrom(b);
      if (!r) co_return common::Fail(r.error());
      // A datagram from elsewhere is dropped and the wait goes on, so it does not end the read
      // with an error.
      if (!FromServer(r->from)) continue;
      auto src = ReplySource(b.first(r->n));
      if (!src) co_return common::Fail(ErrParseAddr);
      const size_t n = r->n - src->second;
      // Moves the payload to the front of the caller's buffer, within which source and target may
      // overlap. Of 107 bytes with an IPv4 source, 100 move from offset 7 to 0.
      std::memmove(b.data(), b.data() + src->second, n);
      co_return ReadResult{n, std::move(src->first)};
    }
  }

  Task<Result<WaitReadResult>> WaitReadFrom() override {
    for (;;) {
      auto r = co_await pc_->WaitReadFrom();
      if (!r) co_return common::Fail(r.error());
      if (!FromServer(r->from)) {
        // The datagram does not reach the caller on this path, so its buffer is given back here;
        // the parse failure below does the same.
        if (r->release) r->release();
        continue;
      }
      auto src = ReplySource(r->data);
      if (!src) {
        if (r->release) r->release();
        co_return common::Fail(ErrParseAddr);
      }
      // Narrows the view without copying. `release` goes to the caller together with the data,
      // which points into that buffer.
      r->data = r->data.subspan(src->second);
      r->from = std::move(src->first);
      co_return std::move(*r);
    }
  }

  Result<void> Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  net::PacketConn* Upstream() override { return pc_.get(); }

 private:
  // A connected socket gets the server's datagrams only; without one the source is the filter.
  bool FromServer(const net::Socksaddr& from) const {
    if (connected_) return true;
    const common::AddrPort ap = from.ToAddrPort();
    // r_addr_ may hold an IPv4 address in its IPv6-mapped form while the source arrives as plain
    // IPv4, so the unmapped form is accepted too.
    return ap == r_addr_ || ap == common::AddrPort(r_addr_.Addr().Unmap(), r_addr_.Port());
  }

  net::PacketConnPtr pc_;
  common::AddrPort r_addr_;
  bool connected_;
};

}  // namespace

void ShadowSocksROption::Describe(common::structure::Fields<ShadowSocksROption>& f) {
  f.Base<BasicOption>("BasicOption")
      .Field("Name", &ShadowSocksROption::Name, R"(proxy:"name")")
      .Field("Server", &ShadowSocksROption::Server, R"(proxy:"server")")
      .Field("Port", &ShadowSocksROption::Port, R"(proxy:"port")")
      .Field("Password", &ShadowSocksROption::Password, R"(proxy:"password")")
      .Field("Cipher", &ShadowSocksROption::Cipher, R"(proxy:"cipher")")
      .Field("Obfs", &ShadowSocksROption::Obfs, R"(proxy:"obfs")")
      .Field("ObfsParam", &ShadowSocksROption::ObfsParam, R"(proxy:"obfs-param,omitempty")")
      .Field("Protocol", &ShadowSocksROption::Protocol, R"(proxy:"protocol")")
      .Field("ProtocolParam", &ShadowSocksROption::ProtocolParam, R"(proxy:"protocol-param,omitempty")")
      .Field("UDP", &ShadowSocksROption::UDP, R"(proxy:"udp,omitempty")");
}

ShadowSocksR::ShadowSocksR(BaseOption base, ShadowSocksROption option, ss::core::CipherPtr cipher,
                           ssr::obfs::ObfsPtr obfs, ssr::protocol::ProtocolPtr protocol)
    : Base(std::move(base)),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {
  dialer_ = option_.NewDialer(DialOptions());
}

constant::ProxyInfo ShadowSocksR::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<net::ConnPtr>> ShadowSocksR::StreamConnContext(Context ctx, net::ConnPtr conn,
                                                           const Metadata& metadata) {
  // Checked before anything is written: the address form cannot carry every host.
  auto target = serializesSocksAddr(metadata);
  if (!target) co_return common::Fail(target.error());
  // Ties the connection to the context for the time of the handshake. The paths below call stop
  // before they return.
  auto stop = net::SetupContextForConn(ctx, conn);
  net::ConnPtr c = cipher_->StreamConn(obfs_->StreamConn(conn));
  std::vector<uint8_t> iv;
  // The protocol layer takes the write IV, so it is fetched before that layer is built. When the
  // cipher layer is not a shadowstream connection, iv stays empty.
  if (auto* stream = dynamic_cast<ss::shadowstream::Conn*>(c.get())) {
    auto got = stream->ObtainWriteIV();
    if (!got) {
      common::Error err = got.error();
      stop(&err);
      co_return common::Fail(err);
    }
    iv = std::move(*got);
  }
  c = protocol_->StreamConn(c, iv);
  auto w = co_await c->Write(*target);
  // An empty text stands for success. stop gets a pointer to err, so err is tested only after that
  // call.
  common::Error err = w ? common::Error("") : w.error();
  stop(&err);
  if (!err.Text().empty()) co_return common::Fail(err);
  co_return c;
}

Task<Result<ConnPtr>> ShadowSocksR::DialContext(Context ctx, MetadataPtr metadata) {
  std::string server = Addr();
  auto c = co_await dialer_->DialContext(ctx, "tcp", std::move(server));
  if (!c) co_return common::Fail(common::Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  auto s = co_await StreamConnContext(ctx, *c, *metadata);
  // StreamConnContext does not close the connection when it fails, so the dialed one is closed
  // here.
  if (!s) {
    (void)(*c)->Close();
    co_return common::Fail(s.error());
  }
  co_return NewConn(std::move(*s), *this);
}

Task<Result<PacketConnPtr>> ShadowSocksR::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // The target is resolved first, so a name that fails to resolve opens no socket.
  auto resolved = co_await Base::ResolveUDP(ctx, *metadata);
  if (!resolved) co_return common::Fail(resolved.error());
  std::string address = Addr();
  auto server = co_await resolveUDPAddr(ctx, "udp", std::move(address), option_.IPVersion);
  if (!server) co_return common::Fail(server.error());
  auto opened = co_await dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!opened) co_return common::Fail(opened.error());
  // The result tells ssrPacketConn whether the socket itself limits the sources or FromServer has
  // to compare them.
  const bool connected = ConnectPacketConn(opened->get(), *server);
  net::PacketConnPtr pc = protocol_->PacketConn(cipher_->PacketConn(*opened));
  auto spc = std::make_shared<ssrPacketConn>(std::move(pc), *server, connected);
  co_return newPacketConn(std::move(spc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option) {
  // A copy, because the cipher name may be changed below and the options are moved into the
  // outbound at the end.
  ShadowSocksROption o = option;
  // Both spellings lead to one name, so the test for the key below needs a single case.
  if (o.Cipher == "none") o.Cipher = "dummy";
  const std::string addr = ServerAddr(o.Server, o.Port);

  auto cipher = ss::core::PickCipher(o.Cipher, {}, o.Password);
  if (!cipher) {
    return common::Fail(common::Wrapf(cipher.error(), "ssr {} cipher: {} initialize error: {}", addr,
                                      o.Cipher, cipher.error()));
  }
  std::vector<uint8_t> key;
  size_t iv_size = 0;
  if (o.Cipher == "dummy") {
    // This cipher yields no key here, but the obfs and the protocol still take one, so 16 bytes
    // are derived from the password. iv_size stays 0.
    key = ss::core::Kdf(o.Password, 16);
  } else if (const auto* stream = dynamic_cast<const ss::core::StreamCipher*>(cipher->get())) {
    key = stream->Key();
    iv_size = stream->IVSize();
  } else {
    // PickCipher may accept a cipher that is not a stream cipher; the key and IV size cannot be
    // taken from it, so it is refused.
    return common::Fail(common::Errorf("{} is not none or a supported stream cipher in ssr", o.Cipher));
  }

  ssr::obfs::Base ob;
  ob.Host = o.Server;
  ob.Port = o.Port;
  ob.Key = key;
  ob.IVSize = iv_size;
  ob.Param = o.ObfsParam;
  auto obfs = ssr::obfs::PickObfs(o.Obfs, ob);
  if (!obfs) {
    return common::Fail(common::Wrapf(obfs.error(), "ssr {} initialize obfs error: {}", addr, obfs.error()));
  }
  ssr::protocol::Base pb;
  pb.Key = key;
  // Known only once the obfs has been picked, which is why the protocol comes after it.
  pb.Overhead = obfs->overhead;
  pb.Param = o.ProtocolParam;
  auto protocol = ssr::protocol::PickProtocol(o.Protocol, pb);
  if (!protocol) {
    return common::Fail(
        common::Wrapf(protocol.error(), "ssr {} initialize protocol error: {}", addr, protocol.error()));
  }

  BaseOption b;
  b.Name = o.Name;
  b.Addr = addr;
  b.Type = AdapterType::ShadowsocksR;
  b.ProviderName = o.ProviderName;
  b.UDP = o.UDP;
  b.TFO = o.TFO;
  b.MPTCP = o.MPTCP;
  b.Interface = o.Interface;
  b.RoutingMark = o.RoutingMark;
  b.Prefer = o.IPVersion;
  // `o` is moved from here, so its fields are copied into `b` beforehand.
  return std::make_shared<ShadowSocksR>(std::move(b), std::move(o), std::move(*cipher), std::move(obfs->obfs),
                                        std::move(*protocol));
}

}  // namespace adapter::outbound
