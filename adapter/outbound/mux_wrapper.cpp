/*
 * Wraps an outbound so that its TCP connections, and its UDP flows unless only-tcp is set, travel
 * as streams of a shared multiplex client. NewMuxWrapper ties the parts in a loop: the client
 * opens carriers through a dialer built on the wrapped outbound, and the wrapper opens streams
 * through the client. Identity and address queries go straight to the wrapped outbound, while
 * capability answers are adjusted for multiplexing. Closing resets the client first, then closes
 * the outbound below it.
 */
#include "adapter/outbound/mux_wrapper.h"

#include "adapter/outbound/util.h"
#include "common/net/packet.h"
#include "inner/proxydialer/proxydialer.h"
#include "transport/mux/client.h"

namespace adapter::outbound {

namespace mux = transport::mux;

// Up and Down are kept as text here and become bit rates only when NewMuxWrapper passes them to
// StringToBps.
void BrutalOption::Describe(common::structure::Fields<BrutalOption>& f) {
  f.Field("Enabled", &BrutalOption::Enabled, R"(proxy:"enabled,omitempty")")
      .Field("Up", &BrutalOption::Up, R"(proxy:"up,omitempty")")
      .Field("Down", &BrutalOption::Down, R"(proxy:"down,omitempty")");
}

// Enabled is decoded but NewMuxWrapper does not consult it, so whoever calls that function decides
// whether to wrap. The nested brutal-opts map has its own Describe.
void MuxWrapperOption::Describe(common::structure::Fields<MuxWrapperOption>& f) {
  f.Field("Enabled", &MuxWrapperOption::Enabled, R"(proxy:"enabled,omitempty")")
      .Field("Protocol", &MuxWrapperOption::Protocol, R"(proxy:"protocol,omitempty")")
      .Field("MaxConnections", &MuxWrapperOption::MaxConnections, R"(proxy:"max-connections,omitempty")")
      .Field("MinStreams", &MuxWrapperOption::MinStreams, R"(proxy:"min-streams,omitempty")")
      .Field("MaxStreams", &MuxWrapperOption::MaxStreams, R"(proxy:"max-streams,omitempty")")
      .Field("Padding", &MuxWrapperOption::Padding, R"(proxy:"padding,omitempty")")
      .Field("Statistic", &MuxWrapperOption::Statistic, R"(proxy:"statistic,omitempty")")
      .Field("OnlyTcp", &MuxWrapperOption::OnlyTcp, R"(proxy:"only-tcp,omitempty")")
      .Field("BrutalOpts", &MuxWrapperOption::BrutalOpts, R"(proxy:"brutal-opts,omitempty")");
}

namespace {

// Must be owned by a shared_ptr, because ListenPacketContext calls shared_from_this; NewMuxWrapper
// creates it that way.
class MuxWrapper final : public ProxyAdapter, public std::enable_shared_from_this<MuxWrapper> {
 public:
  MuxWrapper(ProxyAdapterPtr inner, std::shared_ptr<mux::Client> client, bool only_tcp)
      : inner_(std::move(inner)), client_(std::move(client)), only_tcp_(only_tcp) {}

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override {
    // A host name is passed on unresolved and takes precedence over DstIP, so the far end can
    // resolve it.
    common::net::Socksaddr dest = metadata->Host.empty()
                                      ? common::net::Socksaddr{metadata->DstIP, {}, metadata->DstPort}
                                      : common::net::Socksaddr::FromFqdn(metadata->Host, metadata->DstPort);
    auto s = co_await client_->DialContext(std::move(ctx), std::move(dest));
    if (!s) co_return common::Fail(s.error());
    // The connection is built with the wrapper, not the wrapped outbound, as its adapter.
    co_return NewConn(std::move(*s), *this);
  }

  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override {
    // With only-tcp the request goes down untouched, before any resolving, so the wrapped outbound
    // applies its own rules and errors.
    if (only_tcp_) co_return co_await inner_->ListenPacketContext(std::move(ctx), std::move(metadata));
    // Must come before the destination is built: that uses DstIP alone and ignores Host, and this
    // call can fill DstIP in through the reference.
    auto r = co_await inner_->ResolveUDP(ctx, *metadata);
    if (!r) co_return common::Fail(r.error());
    common::net::Socksaddr dest{metadata->DstIP, {}, metadata->DstPort};
    auto pc = co_await client_->ListenPacket(std::move(ctx), std::move(dest));
    if (!pc) co_return common::Fail(pc.error());
    // A successful result may still hold a null pointer, so it is tested before being wrapped.
    if (*pc == nullptr) co_return common::Fail("packetConn is nil");
    auto safe = common::net::NewThreadSafePacketConn(std::move(*pc));
    co_return newPacketConn(std::move(safe), shared_from_this());
  }

  // Packets ride inside multiplex streams, so UDP works even over an outbound that has none,
  // unless only-tcp hands UDP back to it.
  bool SupportUDP() const override { return only_tcp_ ? inner_->SupportUDP() : true; }
  bool SupportUOT() const override { return only_tcp_ ? inner_->SupportUOT() : true; }
  constant::ProxyInfo ProxyInfo() const override {
    auto info = inner_->ProxyInfo();
    info.SMUX = true;
    return info;
  }
  Result<void> Close() override {
    // The carriers run over the wrapped outbound, so they are dropped before it is closed.
    client_->Reset();
    return inner_->Close();
  }

  std::string Addr() const override { return inner_->Addr(); }
  bool IsL3Protocol(const Metadata& m) const override { return inner_->IsL3Protocol(m); }
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  AdapterType Type() const override { return inner_->Type(); }
  ProxyPtr Unwrap(const Metadata& m, bool touch) override { return inner_->Unwrap(m, touch); }
  component::dialer::Options DialOptions() const override { return inner_->DialOptions(); }
  Task<Result<void>> ResolveUDP(Context ctx, Metadata& metadata) override {
    return inner_->ResolveUDP(std::move(ctx), metadata);
  }

 private:
  ProxyAdapterPtr inner_;
  std::shared_ptr<mux::Client> client_;
  bool only_tcp_;
};

}  // namespace

// Outbound is needed twice: the carrier dialer is built from it first, and it is moved into the
// wrapper only at the end. Moving it earlier would leave the later use with a null pointer.
Result<ProxyAdapterPtr> NewMuxWrapper(ProxyAdapterPtr outbound, const MuxWrapperOption& option) {
  auto protocol = mux::ParseProtocol(option.Protocol);
  if (!protocol) return common::Fail("unknown protocol: " + option.Protocol);
  auto library = inner::proxydialer::NewLibraryDialer(inner::proxydialer::New(outbound, option.Statistic));
  // Run when the client needs a carrier. The destination is a fixed marker, not a real target; the
  // real ones are given per stream. Capturing library by value keeps the dialer usable after this
  // function returns.
  mux::CarrierDialer dial = [library](Context ctx) -> Task<Result<common::net::ConnPtr>> {
    auto marker = common::net::Socksaddr::FromFqdn(std::string(mux::kMarkerHost), mux::kMarkerPort);
    std::string network = "tcp";
    co_return co_await library->DialContext(std::move(ctx), std::move(network), std::move(marker));
  };
  mux::ClientOptions o;
  o.protocol = *protocol;
  o.MaxConnections = option.MaxConnections;
  o.MinStreams = option.MinStreams;
  o.MaxStreams = option.MaxStreams;
  o.Padding = option.Padding;
  o.Brutal = {option.BrutalOpts.Enabled, StringToBps(option.BrutalOpts.Up),
              StringToBps(option.BrutalOpts.Down)};
  auto client = mux::Client::New(std::move(dial), o);
  if (!client) return common::Fail(client.error());
  return ProxyAdapterPtr(
      std::make_shared<MuxWrapper>(std::move(outbound), std::move(*client), option.OnlyTcp));
}

}  // namespace adapter::outbound
