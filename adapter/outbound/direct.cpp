/*
 * Connects straight to the destination, with no proxy server between. Both entry points first ask
 * the loopback detector whether the flow is allowed, then open the socket, and finally wrap the
 * result with the same detector. TCP leaves name lookup to the dialer, while UDP runs ResolveUDP
 * first because its socket is opened for a concrete address. The factory functions differ in the
 * base options and the detector they supply.
 */
#include "adapter/outbound/direct.h"

#include "common/structure/decoder.h"
#include "component/dialer/dialer.h"
#include "component/loopback/detector.h"
#include "component/resolver/resolver.h"

namespace adapter::outbound {

namespace dialer = component::dialer;
namespace loopback = component::loopback;
namespace resolver = component::resolver;

void DirectOption::Describe(common::structure::Fields<DirectOption>& f) {
  // The name tag has no omitempty, unlike the carrier options.
  f.Base<BasicOption>("BasicOption").Field("Name", &DirectOption::Name, R"(proxy:"name")");
}

Direct::Direct(BaseOption opt, std::shared_ptr<loopback::Detector> detector)
    : Base(std::move(opt)), loop_back_(std::move(detector)) {
  dialer_ = dialer::NewDialer(DialOptions());
}

Task<Result<ConnPtr>> Direct::DialContext(Context ctx, MetadataPtr metadata) {
  // err is a Result, so a false value means that the check refused the flow. This comes first so
  // that no socket is opened for it.
  if (auto err = loopback::CheckConn(loop_back_.get(), *metadata); !err) co_return common::Fail(err.error());
  dialer::Options opts = DialOptions();
  // Loaded on each dial, so a resolver replaced at run time applies to the next connection.
  opts.push_back(dialer::WithResolver(resolver::DirectHostResolver.load()));
  std::string address = metadata->RemoteAddress();
  auto c = co_await dialer::DialContext(ctx, "tcp", std::move(address), std::move(opts));
  if (!c) co_return common::Fail(c.error());
  co_return loopback::NewConn(loop_back_.get(), NewConn(std::move(*c), *this));
}

Task<Result<PacketConnPtr>> Direct::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (auto err = loopback::CheckPacketConn(loop_back_.get(), *metadata); !err) {
    co_return common::Fail(err.error());
  }
  // Must precede the use of DstIP below, since it may fill in or replace that address.
  auto resolved = co_await ResolveUDP(ctx, *metadata);
  if (!resolved) co_return common::Fail(resolved.error());
  const common::AddrPort remote(metadata->DstIP.Unmap(), metadata->DstPort);
  dialer::Options opts = DialOptions();
  auto pc = co_await dialer::ListenPacket(ctx, "udp", "", remote, std::move(opts));
  if (!pc) co_return common::Fail(pc.error());
  // Needs this object to be owned by a shared_ptr, as the factories below ensure; otherwise
  // shared_from_this throws.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return loopback::NewPacketConn(loop_back_.get(), newPacketConn(std::move(*pc), std::move(self)));
}

Task<Result<void>> Direct::ResolveUDP(Context ctx, Metadata& metadata) {
  // Loaded once, so the comparison and the lookup use the same resolver.
  auto direct = resolver::DirectHostResolver.load();
  // A flow without a host name keeps its address. With a name, the lookup runs if the address is
  // missing or the direct resolver differs from the default one, and then a valid address is
  // overwritten too.
  if (!metadata.Host.empty() && (!metadata.DstIP.IsValid() || direct != resolver::DefaultResolver.load())) {
    auto ip = co_await resolver::ResolveIPWithResolver(ctx, metadata.Host, direct);
    if (!ip) co_return common::Fail(common::Wrapf(ip.error(), "can't resolve ip: {}", ip.error()));
    metadata.DstIP = *ip;
  }
  co_return Result<void>{};
}

namespace {

// Common starting point of the factories; UDP is enabled for all of them.
BaseOption Plain(std::string name, AdapterType type) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = type;
  o.UDP = true;
  return o;
}

}  // namespace

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(Plain("DIRECT", AdapterType::Direct), loopback::NewDetector());
}

std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(Plain("COMPATIBLE", AdapterType::Compatible), loopback::NewDetector());
}

// Options are copied one by one over the plain defaults, so a new field in BasicOption has no
// effect on this outbound until it is added here.
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  BaseOption o = Plain(option.Name, AdapterType::Direct);
  o.ProviderName = option.ProviderName;
  o.TFO = option.TFO;
  o.MPTCP = option.MPTCP;
  o.Interface = option.Interface;
  o.RoutingMark = option.RoutingMark;
  o.Prefer = option.IPVersion;
  return std::make_shared<Direct>(std::move(o), loopback::NewDetector());
}

// Takes the caller's detector, so several outbounds can share one; the other factories each
// request their own.
std::shared_ptr<Direct> NewDirectWithDetector(std::string name,
                                              std::shared_ptr<loopback::Detector> detector) {
  return std::make_shared<Direct>(Plain(std::move(name), AdapterType::Direct), std::move(detector));
}

}  // namespace adapter::outbound
