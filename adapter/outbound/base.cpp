/*
 * Supplies the default behaviour an outbound inherits and the wrappers put around its connections.
 * Base keeps the settings it was built with and turns them into dialer options, a JSON record and
 * a refusal to dial until a subclass overrides that. A subclass passes its raw connection to
 * NewConn or newPacketConn, which add deadline support where needed, wrap it and enter the
 * outbound as the first chain link. The auto-close adapter forwards calls to an inner outbound and
 * ties itself to the wrapped connections it returns through ReferenceHolder, so the inner outbound
 * stays open until they are gone, unless Close is called first.
 */
#include "adapter/outbound/base.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/json_dump.h"
#include "common/net/conn_wrappers.h"
#include "common/net/deadline/deadline.h"
#include "common/net/packet.h"
#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "common/netip.h"
#include "common/structure/decoder.h"
#include "common/utils/uuid.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "inner/proxydialer/proxydialer.h"
#include "log/log.h"

namespace adapter::outbound {

namespace dialer = component::dialer;
namespace net = common::net;

// Callers test for it with Is, which tells an operation the outbound does not offer from a dial
// that was tried and failed.
const common::Error ErrNoSupport = common::Error::Sentinel("no support");

void BasicOption::Describe(common::structure::Fields<BasicOption>& f) {
  f.Field("TFO", &BasicOption::TFO, R"(proxy:"tfo,omitempty")")
      .Field("MPTCP", &BasicOption::MPTCP, R"(proxy:"mptcp,omitempty")")
      .Field("Interface", &BasicOption::Interface, R"(proxy:"interface-name,omitempty")")
      .Field("RoutingMark", &BasicOption::RoutingMark, R"(proxy:"routing-mark,omitempty")")
      .Field("IPVersion", &BasicOption::IPVersion, R"(proxy:"ip-version,omitempty")")
      .Field("DialerProxy", &BasicOption::DialerProxy, R"(proxy:"dialer-proxy,omitempty")")
      .Field("ProviderName", &BasicOption::ProviderName, R"(proxy:"-")");
}

std::shared_ptr<constant::Dialer> BasicOption::NewDialer(dialer::Options options) const {
  if (!DialerProxy.empty()) return inner::proxydialer::NewByName(DialerProxy);
  return dialer::NewDialer(std::move(options));
}

Base::Base(BaseOption opt)
    : name_(std::move(opt.Name)),
      addr_(std::move(opt.Addr)),
      tp_(opt.Type),
      pd_name_(std::move(opt.ProviderName)),
      udp_(opt.UDP),
      xudp_(opt.XUDP),
      tfo_(opt.TFO),
      mptcp_(opt.MPTCP),
      iface_(std::move(opt.Interface)),
      rmark_(opt.RoutingMark),
      prefer_(opt.Prefer) {}

// Fills in what Base knows and leaves the other fields at their defaults, so an override can start
// from this result and add its own.
constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo info;
  info.XUDP = xudp_;
  info.TFO = tfo_;
  info.MPTCP = mptcp_;
  info.Interface = iface_;
  info.RoutingMark = rmark_;
  info.ProviderName = pd_name_;
  return info;
}

namespace {

// Version 6: the 60-bit count of 100 ns since 1582-10-15, most significant bits first, then a random
// clock sequence and node.
common::utils::UUID NewUUIDV6() {
  // 141427 days of 86400 seconds, times 10,000,000 steps per second, gives 122192928000000000.
  constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;  // 100 ns steps from 1582 to 1970
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The clock's nanoseconds are cut to 100 ns steps, so one second adds 10,000,000. Two ids made
  // within the same step share this count and differ by their random tail.
  const uint64_t ts =
      kGregorianOffset +
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100);
  // Bytes 0 to 7 are overwritten below; bytes 8 to 15 keep their random content, apart from the
  // two variant bits.
  common::utils::UUID u = common::utils::NewUUIDV4();  // random clock sequence and node
  const uint64_t high = ts >> 12;                      // 48 bits
  // The shift runs 40, 32, 24, 16, 8, 0, which puts the most significant byte first. That order
  // makes ids sort by creation time when compared as bytes or as text.
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<uint8_t>(high >> (40 - 8 * i));
  // The low 12 bits of the count follow the version digit. If they are 0xABC, byte 6 becomes 0x6A
  // and byte 7 becomes 0xBC.
  u.bytes[6] = static_cast<uint8_t>(0x60 | ((ts >> 8) & 0x0F));
  u.bytes[7] = static_cast<uint8_t>(ts & 0xFF);
  // Forces the top two bits to binary 10, the UUID variant, and keeps the six random bits below:
  // 0xFF would become 0xBF.
  u.bytes[8] = static_cast<uint8_t>(0x80 | (u.bytes[8] & 0x3F));
  return u;
}

}  // namespace

// The id is made lazily inside a const method, hence the mutable members. call_once lets
// concurrent first callers wait for one value, and the later unguarded read of id_ is ordered
// after that write. The id lives only in memory, so a rebuilt outbound gets a new one.
std::string Base::Id() const {
  std::call_once(id_once_, [this] { id_ = NewUUIDV6().String(); });
  return id_;
}

// Asking for the JSON creates the id if nothing has asked for it before.
Result<std::string> Base::MarshalJSON() const {
  nlohmann::json j;
  j["type"] = std::string(constant::String(tp_));
  j["id"] = Id();
  return common::DumpJSON(j);
}

Task<Result<ConnPtr>> Base::DialContext(Context, MetadataPtr) { co_return common::Fail(ErrNoSupport); }

Task<Result<PacketConnPtr>> Base::ListenPacketContext(Context, MetadataPtr) {
  co_return common::Fail(ErrNoSupport);
}

// Unset values add no option, so the dialer's own defaults stay in force: an empty interface, mark
// 0 and a false flag all count as unset.
dialer::Options Base::DialOptions() const {
  dialer::Options opts;
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(rmark_));
  // The flag of WithOnlySingleStack picks the family: true is IPv4 only, false is IPv6 only. The
  // Prefer cases keep both families, and DualStack adds nothing.
  switch (prefer_) {
    case DNSPrefer::IPv4Only:
      opts.push_back(dialer::WithOnlySingleStack(true));
      break;
    case DNSPrefer::IPv6Only:
      opts.push_back(dialer::WithOnlySingleStack(false));
      break;
    case DNSPrefer::IPv4Prefer:
      opts.push_back(dialer::WithPreferIPv4());
      break;
    case DNSPrefer::IPv6Prefer:
      opts.push_back(dialer::WithPreferIPv6());
      break;
    case DNSPrefer::DualStack:
      break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  if (mptcp_) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

// `metadata` is held by reference across the lookup, so the caller must keep it alive until the
// await ends. It is changed on success only; after a failure DstIP is still unset and a later call
// looks the host up again.
Task<Result<void>> Base::ResolveUDP(Context ctx, Metadata& metadata) {
  if (metadata.DstIP.IsValid()) co_return Result<void>{};
  auto resolver = component::resolver::DefaultResolver.load();
  auto ip = co_await component::resolver::ResolveIPWithResolver(ctx, metadata.Host, std::move(resolver));
  if (!ip) co_return common::Fail(common::Wrapf(ip.error(), "can't resolve ip: {}", ip.error()));
  metadata.DstIP = *ip;
  co_return Result<void>{};
}

namespace {

// The host of "host:port"; the text itself when it has no port.
std::string HostOf(const std::string& addr) {
  auto hp = common::SplitHostPort(addr);
  return hp ? hp->first : addr;
}

// Both lists grow together, so the same index in each means the same adapter. An adapter without a
// provider therefore still pushes an empty string. The outbound that made the connection comes
// first, and groups that selected it follow.
void Append(constant::Chain& chain, constant::Chain& pd_chain, const constant::ProxyAdapter& a) {
  chain.push_back(a.Name());
  pd_chain.push_back(a.ProxyInfo().ProviderName);
}

// The stream wrapper around an outbound's connection. It copies the server address and chain names
// instead of pointing to the outbound, so by itself it does not keep the outbound alive; AddRef is
// the way to add that.
class OutboundConn final : public net::ForwardingStream<constant::Conn, net::ConnPtr>,
                           public ReferenceHolder {
 public:
  OutboundConn(net::ConnPtr conn, std::string adapter_addr)
      : ForwardingStream(std::move(conn)), adapter_addr_(std::move(adapter_addr)) {}

  Task<Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  bool NeedAdditionalReadDeadline() const override { return conn_->NeedAdditionalReadDeadline(); }

  void AppendToChains(const constant::ProxyAdapter& a) override { Append(chain_, pd_chain_, a); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return pd_chain_; }
  // Prefers the peer the connection itself reports, by host name if there is one and otherwise by
  // IP. Without a usable remote address, as with a pipe, it falls back to the host of the server
  // address.
  std::string RemoteDestination() const override {
    const net::Addr remote = conn_->RemoteAddr();
    if (!remote.IsEmpty()) {
      Metadata m;
      if (m.SetRemoteAddr(remote) && m.Valid()) return m.Host.empty() ? m.DstIP.String() : m.Host;
    }
    return HostOf(adapter_addr_);
  }
  // Puts a layer around the current connection that owns `ref` as well. Later calls pass through
  // that layer, and the reference is released along with the connection.
  void AddRef(std::shared_ptr<const void> ref) override { conn_ = net::NewRefConn(conn_, std::move(ref)); }

 private:
  constant::Chain chain_;
  constant::Chain pd_chain_;
  std::string adapter_addr_;
};

// The packet counterpart of OutboundConn. It does hold its outbound, because ResolveUDP is handed
// back to it during the life of the flow.
class OutboundPacketConn final : public constant::PacketConn,
                                 public net::PacketUnwrap,
                                 public ReferenceHolder {
 public:
  // Members are initialised in declaration order, and outbound_ is declared last. Name() and
  // Addr() are thus read before the pointer is moved away; declaring outbound_ earlier would make
  // them dereference null.
  OutboundPacketConn(net::PacketConnPtr conn, std::shared_ptr<ProxyAdapter> outbound)
      : conn_(std::move(conn)),
        adapter_name_(outbound->Name()),
        conn_id_(common::utils::NewUUIDV4().String()),
        adapter_addr_(outbound->Addr()),
        outbound_(std::move(outbound)) {}

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> b) override { return conn_->ReadFrom(b); }
  Task<Result<WaitReadResult>> WaitReadFrom() override { return conn_->WaitReadFrom(); }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::Socksaddr& to) override {
    return conn_->WriteTo(b, to);
  }
  Result<void> Close() override { return conn_->Close(); }
  // Reports the adapter name as the network and a random id per connection as the address text,
  // which keeps two flows apart even if their underlying addresses are equal.
  net::Addr LocalAddr() const override {
    return net::NewCustomAddr(adapter_name_, conn_id_, conn_->LocalAddr());
  }
  Result<void> SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  // The pointer is borrowed; conn_ keeps ownership. Both Replaceable answers are true because
  // ReadFrom and WriteTo pass data through unchanged, so a caller may work on the upstream
  // directly.
  net::PacketConn* Upstream() override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  Task<Result<void>> ResolveUDP(Context ctx, Metadata& metadata) override {
    return outbound_->ResolveUDP(std::move(ctx), metadata);
  }
  void AppendToChains(const constant::ProxyAdapter& a) override { Append(chain_, pd_chain_, a); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return pd_chain_; }
  std::string RemoteDestination() const override { return HostOf(adapter_addr_); }
  void AddRef(std::shared_ptr<const void> ref) override {
    // The cast only drops const to fit the parameter type; the reference serves to extend a
    // lifetime.
    conn_ = net::NewRefPacketConn(conn_, std::const_pointer_cast<void>(std::move(ref)));
  }

 private:
  net::PacketConnPtr conn_;
  constant::Chain chain_;
  constant::Chain pd_chain_;
  std::string adapter_name_;
  std::string conn_id_;
  std::string adapter_addr_;
  std::shared_ptr<ProxyAdapter> outbound_;
};

// Looks at the outermost object alone: a socket inside another wrapper does not count as one. Null
// gives false.
bool IsSocket(net::Conn* c) { return dynamic_cast<net::TcpConn*>(c) != nullptr; }
bool IsSocket(net::PacketConn* c) { return dynamic_cast<net::UDPConn*>(c) != nullptr; }

}  // namespace

ConnPtr NewConn(net::ConnPtr conn, const constant::ProxyAdapter& outbound) {
  // The check has to see the raw connection, before OutboundConn hides its type.
  if (!IsSocket(conn.get())) conn = net::NewDeadlineConn(std::move(conn));
  auto c = std::make_shared<OutboundConn>(std::move(conn), outbound.Addr());
  c->AppendToChains(outbound);
  return c;
}

PacketConnPtr newPacketConn(net::PacketConnPtr conn, std::shared_ptr<ProxyAdapter> outbound) {
  // Must be noted before the next line, since the enhancing wrapper replaces the pointer whose
  // type is examined.
  const bool socket = IsSocket(conn.get());
  conn = net::NewEnhancePacketConn(std::move(conn));
  if (!socket) conn = net::deadline::NewEnhancePacketConn(std::move(conn));
  // `outbound` is copied, not moved, because the following line still dereferences it.
  auto c = std::make_shared<OutboundPacketConn>(std::move(conn), outbound);
  c->AppendToChains(*outbound);
  return c;
}

// Does nothing without an error or with a null connection. The result of the close is dropped, so
// the caller's original error remains the one to report.
void safeConnClose(const net::ConnPtr& conn, const std::optional<common::Error>& err) {
  if (err && conn) (void)conn->Close();
}

namespace {

// Must be owned by a shared_ptr, because shared_from_this throws otherwise. Ownership runs from
// connection to this adapter to the inner outbound, with no pointer added in the other direction.
class AutoCloseProxyAdapter final : public ProxyAdapter,
                                    public std::enable_shared_from_this<AutoCloseProxyAdapter> {
 public:
  explicit AutoCloseProxyAdapter(ProxyAdapterPtr inner) : inner_(std::move(inner)) {}
  ~AutoCloseProxyAdapter() override {
    // The last holder let go: close unless an explicit Close ran.
    (void)Close();
  }

  std::string Addr() const override { return inner_->Addr(); }
  Result<void> Close() override {
    // An explicit Close, a repeated one and the destructor all meet here, and the first closes the
    // inner outbound. Later callers get the stored result. Connections still holding a reference
    // do not delay an explicit Close.
    std::call_once(close_once_, [this] {
      logging::Debugln("Closing outdated proxy [{}]", inner_->Name());
      close_result_ = inner_->Close();
    });
    return close_result_;
  }
  // The caller must keep this adapter alive until the await ends, since the reference is taken
  // only after the dial succeeds. A connection that is no ReferenceHolder is returned without one
  // and does not postpone the close.
  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override {
    auto c = co_await inner_->DialContext(std::move(ctx), std::move(metadata));
    if (c) {
      if (auto* holder = dynamic_cast<ReferenceHolder*>(c->get())) holder->AddRef(shared_from_this());
    }
    co_return c;
  }
  bool IsL3Protocol(const Metadata& m) const override { return inner_->IsL3Protocol(m); }
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override {
    auto c = co_await inner_->ListenPacketContext(std::move(ctx), std::move(metadata));
    if (c) {
      if (auto* holder = dynamic_cast<ReferenceHolder*>(c->get())) holder->AddRef(shared_from_this());
    }
    co_return c;
  }
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  AdapterType Type() const override { return inner_->Type(); }
  ProxyPtr Unwrap(const Metadata& m, bool touch) override { return inner_->Unwrap(m, touch); }
  dialer::Options DialOptions() const override { return inner_->DialOptions(); }
  Task<Result<void>> ResolveUDP(Context ctx, Metadata& metadata) override {
    return inner_->ResolveUDP(std::move(ctx), metadata);
  }

 private:
  ProxyAdapterPtr inner_;
  std::once_flag close_once_;
  Result<void> close_result_;
};

}  // namespace

ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr outbound) {
  return std::make_shared<AutoCloseProxyAdapter>(std::move(outbound));
}

std::string ServerAddr(const std::string& server, int port) {
  return common::JoinHostPort(server, std::to_string(port));
}

}  // namespace adapter::outbound
