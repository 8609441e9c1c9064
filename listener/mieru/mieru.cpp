#include "listener/mieru/mieru.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/net/deadline/deadline.h"
#include "common/quote.h"
#include "listener/metadata/builders.h"
#include "listener/serve/listen_config.h"
#include "listener/serve/packet.h"
#include "log/log.h"
#include "transport/mieru/udp_frame.h"
#include "transport/socks5/addr.h"

namespace listener::mieru {

namespace asio = boost::asio;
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

Result<void> Validate(const MieruOption& o) {
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail("transport must be TCP or UDP");
  if (o.Users.empty()) return Fail("users is empty");
  for (const auto& [name, password] : o.Users) {
    if (name.empty()) return Fail("username is empty");
    if (password.empty()) return Fail("password is empty");
  }
  if (!o.TrafficPattern.empty()) {
    auto p = tm::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) {
      return Fail(common::Wrapf(p.error(), "failed to decode traffic pattern {}: {}",
                                common::Quote(o.TrafficPattern), p.error()));
    }
    if (auto v = tm::ValidateTrafficPattern(*p); !v) {
      return Fail(common::Wrapf(v.error(), "invalid traffic pattern {}: {}", common::Quote(o.TrafficPattern),
                                v.error()));
    }
  }
  return {};
}

common::Error BuildError(const common::Error& e) {
  return common::Wrapf(e, "failed to build mieru server config: {}", e);
}

}  // namespace

void MieruOption::Serialize(nlohmann::ordered_json& out) const {
  BaseOption::Serialize(out);
  out["transport"] = Transport;
  out["users"] = Users;
  out["traffic-pattern"] = TrafficPattern;
}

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

Mieru::Mieru(inbound::Base base, std::shared_ptr<MieruOption> option, std::unique_ptr<tm::Server> server)
    : Base(std::move(base)), option_(std::move(option)), server_(std::move(server)) {}

Mieru::~Mieru() { (void)Close(); }

Task<Result<void>> Mieru::Listen(constant::Tunnel& tunnel) {
  // The lock is not held across the start: Start only opens sockets, and a second Listen finds the
  // server running.
  const bool running = server_->IsRunning();
  if (!running) {
    auto s = co_await server_->Start();
    if (!s) co_return Fail(common::Wrapf(s.error(), "failed to start mieru server: {}", s.error()));
  }
  std::lock_guard l(mu_);
  auto additions = Additions();
  tm::Server* server = server_.get();
  constant::Tunnel* t = &tunnel;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [](tm::Server* server, constant::Tunnel* t, metadata::Additions additions) -> Task<void> {
        for (;;) {
          auto a = co_await server->Accept();
          if (!a) {
            if (!server->IsRunning()) co_return;
            continue;
          }
          asio::co_spawn(a->executor, Handle(std::move(a->stream), t, std::move(a->request), additions),
                         asio::detached);
        }
      }(server, t, std::move(additions)),
      asio::detached);
  logging::Infoln("Mieru[{}] proxy listening at: {}", Name(), RawAddress());
  co_return Result<void>{};
}

Result<void> Mieru::Close() {
  std::lock_guard l(mu_);
  if (server_->IsRunning()) return server_->Stop();
  return {};
}

Task<void> Mieru::Handle(tm::SessionPtr stream, constant::Tunnel* tunnel, tm::Request request,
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
      m->DstIP = common::IP::FromBytes(
                     std::string_view(reinterpret_cast<const char*>(request.ip.data()), request.ip.size()))
                     .Unmap();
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
    (void)stream->Close();
    co_return;
  }
  (void)stream->Close();
}

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option) {
  auto opt = std::make_shared<MieruOption>(std::move(option));
  auto base = inbound::NewBase(opt);
  if (!base) return Fail(base.error());
  if (auto v = Validate(*opt); !v) {
    return Fail(BuildError(common::Wrapf(v.error(), "failed to validate mieru option: {}", v.error())));
  }
  tm::ServerConfig cfg;
  // The base parsed the same text already.
  auto ranges =
      common::utils::NewUnsignedRanges<uint16_t>(opt->Port).value_or(common::utils::IntRanges<uint16_t>());
  if (ranges.empty()) return Fail(BuildError(common::Error("port is not set")));
  const auto protocol = opt->Transport == "UDP" ? tm::TransportProtocol::UDP : tm::TransportProtocol::TCP;
  cfg.bindings = PortBindingsOf(ranges, protocol);
  for (const auto& [name, password] : opt->Users) cfg.users.push_back({name, password});
  if (!opt->TrafficPattern.empty()) {
    if (auto p = tm::DecodeTrafficPattern(opt->TrafficPattern)) cfg.traffic_pattern = std::move(*p);
  }
  cfg.listen = [](common::Context ctx, std::string network, std::string address) {
    return serve::ListenContext(std::move(ctx), std::move(network), std::move(address));
  };
  cfg.listen_packet = [](common::Context ctx, std::string network, std::string address) {
    return serve::ListenPacketContext(std::move(ctx), std::move(network), std::move(address));
  };
  // The configured listen address is bound (NewBase wrote 0.0.0.0 into an empty one).
  cfg.listen_ip = opt->Listen;
  auto server = std::make_unique<tm::Server>();
  if (auto s = server->Store(std::move(cfg)); !s) {
    return Fail(common::Wrapf(s.error(), "failed to store mieru server config: {}", s.error()));
  }
  return std::make_shared<Mieru>(std::move(*base), std::move(opt), std::move(server));
}

}  // namespace listener::mieru
