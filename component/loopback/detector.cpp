#include "component/loopback/detector.h"

#include <cstdlib>
#include <string_view>

#include "common/xsync/map.h"
#include "component/iface/iface.h"
#include "constant/callback.h"
#include "constant/path.h"

namespace component::loopback {

const common::Error ErrReject = common::Error::Sentinel("reject loopback connection");

namespace {

// An outgoing connection's (local end, remote end).
using Ends = std::pair<common::AddrPort, common::AddrPort>;

struct EndsHash {
  uint64_t operator()(uint64_t seed, const Ends& e) const {
    return common::xsync::Comparable(common::xsync::Comparable(seed, e.first), e.second);
  }
};

}  // namespace

struct Detector::Sets {
  common::xsync::Map<Ends, bool, EndsHash> conns;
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

// An endpoint of a connection, IPv4-mapped addresses in their IPv4 form.
std::optional<common::AddrPort> Endpoint(const common::net::Addr& addr) {
  constant::Metadata scratch;
  if (!scratch.SetRemoteAddr(addr)) return std::nullopt;
  common::AddrPort ap = scratch.AddrPort();
  if (!ap.Addr().IsValid()) return std::nullopt;
  return ap;
}

}  // namespace

bool Disabled() { return kDisabled; }

Detector::Detector() : sets_(std::make_shared<Sets>()) {}
Detector::~Detector() = default;

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) {
  auto local = Endpoint(conn->LocalAddr());
  auto remote = Endpoint(conn->RemoteAddr());
  if (!local || !remote) return conn;
  Ends key{*local, *remote};
  sets_->conns.Store(key, true);
  std::weak_ptr<Sets> sets = sets_;
  return constant::NewCloseCallbackConn(std::move(conn), [sets, key] {
    if (auto s = sets.lock()) s->conns.Delete(key);
  });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) {
  auto ep = Endpoint(conn->LocalAddr());
  if (!ep) return conn;
  uint16_t port = ep->Port();
  sets_->packet_ports.Store(port, true);
  std::weak_ptr<Sets> sets = sets_;
  return constant::NewCloseCallbackPacketConn(std::move(conn), [sets, port] {
    if (auto s = sets.lock()) s->packet_ports.Delete(port);
  });
}

// A loop is one of our own connections seen from its far end: a connection from its local end to its
// remote end. That remote end is the address the connection reached one of our listeners at, or, for
// a connection the system diverted to us (TUN, redirect, transparent proxy), its destination. A proxy
// client that asks for our connection's destination is no loop, even from the same local port: the
// kernel gives one port to connections towards different addresses.
common::Result<void> Detector::CheckConn(const constant::Metadata& metadata) {
  common::AddrPort src = metadata.SourceAddrPort();
  if (!src.Addr().IsValid()) return {};
  const bool diverted = metadata.Type == constant::Type::Tun || metadata.Type == constant::Type::Redir ||
                        metadata.Type == constant::Type::TProxy;
  std::pair<common::IP, uint16_t> ends[] = {{metadata.InIP, metadata.InPort}, {}};
  if (diverted) ends[1] = {metadata.DstIP, metadata.DstPort};
  for (const auto& [ip, port] : ends) {
    if (ip.IsValid() && sets_->conns.Load(Ends{src, common::AddrPort(ip.Unmap(), port)}).second) {
      return common::Fail(Rejected(metadata));
    }
  }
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
