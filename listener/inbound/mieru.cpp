/*
 * Turns a decoded mieru entry into a proxy inbound and runs it. NewMieru checks the options,
 * translates ports and users into a server config and stores that in a server it does not start.
 * Listen starts the server and detaches an accept loop, which gives each accepted session a
 * coroutine of its own. The inbound and the loop share ownership of the server, so the loop ends
 * by seeing the server stopped, not by the inbound's destruction.
 */
#include "listener/inbound/mieru.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/quote.h"
#include "listener/mieru/handle.h"
#include "listener/serve/listen_config.h"
#include "log/log.h"
#include "transport/mieru/server.h"

namespace listener::inbound {

namespace asio = boost::asio;
namespace tm = transport::mieru;
using common::Fail;
using common::Result;
using common::net::Task;

namespace {

// The first failing check decides the error. The comparison is case-sensitive, so "tcp" is
// refused, and an empty traffic pattern skips both its decoding and its validation.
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

// Keeps the cause and puts the build prefix before its text. NewMieru applies it to option and
// port failures; errors from NewBase and Store go out without it.
common::Error BuildError(const common::Error& e) {
  return common::Wrapf(e, "failed to build mieru server config: {}", e);
}

// The server is held by value, so the coroutine frame keeps it alive after the inbound is
// destroyed. The tunnel is a bare pointer and must outlive the loop and its sessions.
Task<void> AcceptLoop(std::shared_ptr<tm::Server> server, constant::Tunnel* t,
                      metadata::Additions additions) {
  for (;;) {
    auto a = co_await server->Accept();
    if (!a) {
      // A failed Accept ends the loop only once the server has stopped; while it runs, the loop
      // goes on to the next session.
      if (!server->IsRunning()) co_return;
      continue;
    }
    // The session stays on the loop of its connection.
    asio::co_spawn(a->executor, mieru::Handle(std::move(a->stream), t, std::move(a->request), additions),
                   asio::detached);
  }
}

}  // namespace

// An ordered_json keeps insertion order, so the base's keys come first. The traffic pattern is
// written even when empty.
void MieruOption::Serialize(nlohmann::ordered_json& out) const {
  BaseOption::Serialize(out);
  out["transport"] = Transport;
  out["users"] = Users;
  out["traffic-pattern"] = TrafficPattern;
}

Mieru::Mieru(Base base, std::shared_ptr<MieruOption> option, std::unique_ptr<tm::Server> server)
    : Base(std::move(base)), option_(std::move(option)), server_(std::move(server)) {}

Mieru::~Mieru() { (void)Close(); }

std::vector<common::net::Addr> Mieru::ListenAddrs() const { return server_->ListenAddrs(); }

Task<Result<void>> Mieru::Listen(constant::Tunnel& tunnel) {
  // Start only opens sockets; it is not run under mu_, which is no lock to hold across a suspension.
  if (!server_->IsRunning()) {
    auto s = co_await server_->Start();
    if (!s) co_return Fail(common::Wrapf(s.error(), "failed to start mieru server: {}", s.error()));
  }
  auto additions = Additions();
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard l(mu_);
    asio::co_spawn(ex, AcceptLoop(server_, &tunnel, std::move(additions)), asio::detached);
  }
  logging::Infoln("Mieru[{}] proxy listening at: {}", Name(), RawAddress());
  co_return Result<void>{};
}

// Stop is called only on a running server, so closing an inbound that was never started succeeds.
Result<void> Mieru::Close() {
  std::lock_guard l(mu_);
  if (server_->IsRunning()) return server_->Stop();
  return {};
}

// NewBase works on the shared record, so the default it writes for an empty listen address is what
// the config reads below.
Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option) {
  auto opt = std::make_shared<MieruOption>(std::move(option));
  auto base = NewBase(opt);
  if (!base) return Fail(base.error());
  if (auto v = Validate(*opt); !v) {
    return Fail(BuildError(common::Wrapf(v.error(), "failed to validate mieru option: {}", v.error())));
  }
  // NewBase parsed the same text already.
  const auto ranges =
      common::utils::NewUnsignedRanges<uint16_t>(opt->Port).value_or(common::utils::IntRanges<uint16_t>());
  if (ranges.empty()) return Fail(BuildError(common::Error("port is not set")));
  tm::ServerConfig cfg;
  // Validate let only two texts through, so whatever is not UDP here is TCP.
  const auto protocol = opt->Transport == "UDP" ? tm::TransportProtocol::UDP : tm::TransportProtocol::TCP;
  cfg.bindings = mieru::PortBindingsOf(ranges, protocol);
  for (const auto& [name, password] : opt->Users) cfg.users.push_back({name, password});
  // Validate has already decoded this text, so a failure is not reported a second time.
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

}  // namespace listener::inbound
