#include "component/loopback/detector.h"

#include <cstdlib>
#include <string_view>

#include "common/xsync/map.h"
#include "component/iface/iface.h"
#include "constant/callback.h"
#include "constant/path.h"

namespace component::loopback {

const common::Error ErrReject = common::Error::Sentinel("reject loopback connection");

struct Detector::Sets {
  common::xsync::Map<common::AddrPort, bool> conns;
  common::xsync::Map<uint16_t, bool> packet_ports;
};

namespace {

bool EnvSwitch(const char* name) {
  const char* v = std::getenv(name);
  return v && constant::SwitchIsSet(v);
}

const bool kDisabled = EnvSwitch("DISABLE_LOOPBACK_DETECTOR");

common::Error Rejected(const constant::Metadata& m) {
  return common::Wrapf(ErrReject, "{} to: {}", ErrReject, m.RemoteAddress());
}

// The local endpoint of a connection, IPv4-mapped addresses in their IPv4 form.
std::optional<common::AddrPort> LocalEndpoint(const common::net::Addr& local) {
  constant::Metadata scratch;
  if (!scratch.SetRemoteAddr(local)) return std::nullopt;
  common::AddrPort ap = scratch.AddrPort();
  if (!ap.Addr().IsValid()) return std::nullopt;
  return ap;
}

}  // namespace

bool Disabled() { return kDisabled; }

Detector::Detector() : sets_(std::make_shared<Sets>()) {}
Detector::~Detector() = default;

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) {
  auto ep = LocalEndpoint(conn->LocalAddr());
  if (!ep) return conn;
  sets_->conns.Store(*ep, true);
  std::weak_ptr<Sets> sets = sets_;
  return constant::NewCloseCallbackConn(std::move(conn), [sets, key = *ep] {
    if (auto s = sets.lock()) s->conns.Delete(key);
  });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) {
  auto ep = LocalEndpoint(conn->LocalAddr());
  if (!ep) return conn;
  uint16_t port = ep->Port();
  sets_->packet_ports.Store(port, true);
  std::weak_ptr<Sets> sets = sets_;
  return constant::NewCloseCallbackPacketConn(std::move(conn), [sets, port] {
    if (auto s = sets.lock()) s->packet_ports.Delete(port);
  });
}

common::Result<void> Detector::CheckConn(const constant::Metadata& metadata) {
  common::AddrPort src = metadata.SourceAddrPort();
  if (!src.Addr().IsValid()) return {};
  if (sets_->conns.Load(src).second) return common::Fail(Rejected(metadata));
  return {};
}

common::Result<void> Detector::CheckPacketConn(const constant::Metadata& metadata) {
  common::AddrPort src = metadata.SourceAddrPort();
  if (!src.Addr().IsValid()) return {};
  auto local = iface::IsLocalIp(src.Addr());
  if (!local) return common::Fail(local.error());
  if (!*local && !src.Addr().IsLoopback()) return {};
  if (sets_->packet_ports.Load(src.Port()).second) return common::Fail(Rejected(metadata));
  return {};
}

std::shared_ptr<Detector> NewDetector() {
  if (kDisabled) return nullptr;
  return std::make_shared<Detector>();
}

constant::ConnPtr NewConn(Detector* d, constant::ConnPtr conn) {
  return d ? d->NewConn(std::move(conn)) : conn;
}
constant::PacketConnPtr NewPacketConn(Detector* d, constant::PacketConnPtr conn) {
  return d ? d->NewPacketConn(std::move(conn)) : conn;
}
common::Result<void> CheckConn(Detector* d, const constant::Metadata& metadata) {
  return d ? d->CheckConn(metadata) : common::Result<void>{};
}
common::Result<void> CheckPacketConn(Detector* d, const constant::Metadata& metadata) {
  return d ? d->CheckPacketConn(metadata) : common::Result<void>{};
}

}  // namespace component::loopback
