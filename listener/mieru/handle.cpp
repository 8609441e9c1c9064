#include "listener/mieru/handle.h"

#include <fmt/format.h>

#include "common/net/deadline/deadline.h"
#include "listener/metadata/builders.h"
#include "listener/serve/packet.h"
#include "transport/mieru/udp_frame.h"
#include "transport/socks5/addr.h"

namespace listener::mieru {

namespace net = common::net;
namespace errors = common::errors;
namespace tm = transport::mieru;
using common::Fail;
using common::Result;
using net::Task;

namespace {

// Read errors a UDP association reads past before it gives up.
constexpr int kMaxReadRetries = 8;

// Replies carry the SOCKS5 UDP header naming their source.
class Packet final : public serve::SocketPacket {
 public:
  using SocketPacket::SocketPacket;
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> data, const net::Addr& from) override {
    auto addr = transport::socks5::ParseAddrToSocksAddr(from);
    if (!addr) co_return Fail(transport::socks5::ErrAddressInvalid);
    auto framed = transport::socks5::EncodeUDPPacket(*addr, data);
    if (!framed) co_return Fail(framed.error());
    co_return co_await Reply(*framed);
  }
};

bool EndsAssociation(const common::Error& e) {
  return e.Is(errors::ErrEOF) || e.Is(errors::ErrUnexpectedEOF) || e.Is(errors::ErrClosedPipe);
}

}  // namespace

std::vector<tm::PortBinding> PortBindingsOf(const common::utils::IntRanges<uint16_t>& ports,
                                            tm::TransportProtocol protocol) {
  std::vector<tm::PortBinding> out;
  for (const auto& r : ports) {
    tm::PortBinding b;
    if (r.Start() == r.End()) {
      b.port = r.Start();
    } else {
      b.port_range = fmt::format("{}-{}", r.Start(), r.End());
    }
    b.protocol = protocol;
    out.push_back(std::move(b));
  }
  return out;
}

Task<void> Handle(tm::SessionConnPtr stream, constant::Tunnel* tunnel, tm::Request request,
                  metadata::Additions additions) {
  const net::Socksaddr bound{common::IP::V4(0, 0, 0, 0), {}, 0};
  auto w = co_await tm::WriteSocks5Reply(*stream, 0, bound);
  if (!w) {
    (void)stream->Close();
    co_return;
  }
  if (request.command == transport::socks5::CmdConnect) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::Mieru;
    m->DstPort = request.port;
    if (!request.domain.empty()) {
      m->Host = request.domain;
    } else if (request.ip.size() == 4 || request.ip.size() == 16) {
      const std::string_view raw(reinterpret_cast<const char*>(request.ip.data()), request.ip.size());
      m->DstIP = common::IP::FromBytes(raw).Unmap();
    }
    metadata::WithInUser(stream->User())(*m);
    metadata::WithSrcAddr(stream->RemoteAddr())(*m);
    metadata::WithInAddr(stream->LocalAddr())(*m);
    metadata::ApplyAdditions(*m, additions);
    co_await tunnel->HandleTCPConn(stream, std::move(m));
    co_return;
  }
  if (request.command == transport::socks5::CmdUDPAssociate) {
    auto pc = net::deadline::NewEnhancePacketConn(tm::NewFramePacketConn(stream));
    int retries = 0;
    for (;;) {
      auto r = co_await pc->WaitReadFrom();
      if (!r) {
        if (EndsAssociation(r.error()) || ++retries > kMaxReadRetries) break;
        continue;
      }
      retries = 0;
      auto decoded = transport::socks5::DecodeUDPPacket(r->data);
      if (!decoded) {
        if (r->release) r->release();
        break;
      }
      std::span<uint8_t> payload(const_cast<uint8_t*>(decoded->payload.data()), decoded->payload.size());
      auto packet = std::make_shared<Packet>(pc, r->from, payload, std::move(r->release));
      auto [p, md] = metadata::NewPacket(decoded->addr, packet, constant::Type::Mieru, additions);
      tunnel->HandleUDPPacket(std::move(p), std::move(md));
    }
  }
  // The association or an unknown command ends the stream here.
  (void)stream->Close();
}

}  // namespace listener::mieru
