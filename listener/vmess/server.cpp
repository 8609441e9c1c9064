/*
 * Serves VMess clients and, separately, parses VMess URLs. New loads the users into the VMess
 * server and opens the sockets, whose callback runs Serve for each stream. Serve has the server
 * accept the request, puts the user into the context and picks the handler call by command: UDP
 * goes through the PacketConn wrapper, the others stay streams. Core is shared by the running
 * tasks, while ParseVmessURL uses none of this state.
 */
#include "listener/vmess/server.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <optional>

#include "listener/inbound_handler/handler.h"
#include "listener/serve/protocol_server.h"
#include "transport/muxcool/codec.h"
#include "transport/vmess/vmess_server.h"

namespace listener::vmess {

namespace {

using common::Context;
using common::Result;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using common::net::Socksaddr;
using common::net::Task;
namespace vm = transport::vmess;

// A UDP flow over a VMess stream: one datagram per chunk, all to and from the request's destination.
class PacketConn final : public common::net::PacketConn {
 public:
  PacketConn(std::shared_ptr<vm::ServerConn> conn, Socksaddr destination)
      : conn_(std::move(conn)), destination_(std::move(destination)) {}

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto chunk = co_await conn_->ReadChunk();
    if (!chunk) co_return common::Fail(chunk.error());
    // A datagram is never cut short: a 1500-byte chunk read into a 1400-byte buffer gives
    // ErrShortBuffer, and that chunk is already consumed.
    if (chunk->size() > buf.size()) co_return common::Fail(common::errors::ErrShortBuffer);
    std::memcpy(buf.data(), chunk->data(), chunk->size());
    co_return ReadResult{chunk->size(), destination_};
  }
  // The address is ignored because the flow has one fixed destination. The task of the stream is
  // returned directly, so buf must stay valid until it has been awaited.
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const Socksaddr&) override {
    return conn_->Write(buf);
  }
  Result<void> Close() override { return conn_->Close(); }
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(common::net::Deadline t) override { return conn_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<vm::ServerConn> conn_;
  Socksaddr destination_;
};

}  // namespace

// The sockets stay out of Core because their callback holds Core; owning them here would make a
// cycle.
struct Core {
  config::VmessServer config;
  inbound_handler::ListenerHandlerPtr handler;
  std::unique_ptr<vm::Server> service;
  metadata::Additions additions;
};

struct Listener::Impl {
  std::shared_ptr<Core> core;
  std::unique_ptr<serve::ProtocolListener> sockets;
};

namespace {

Task<void> Serve(std::shared_ptr<Core> core, ConnPtr conn, metadata::Additions additions) {
  // Accept takes conn by move; this reference serves to close it on failure and to read the
  // client's address afterwards.
  ConnPtr keep = conn;
  auto accepted = co_await core->service->Accept(std::move(conn));
  if (!accepted) {
    (void)keep->Close();
    co_return;
  }
  Context ctx = Context::Background();
  if (!additions.empty())
    ctx = Context::WithValue(ctx, &inbound_handler::kAdditionsKey, std::move(additions));
  ctx = Context::WithValue(ctx, &inbound_handler::kUserKey, accepted->user);
  inbound_handler::ConnMetadata m;
  m.Protocol = "vmess";
  m.Source = keep->RemoteAddr().Endpoint();
  m.Destination = accepted->request.dst;
  Result<void> r;
  switch (accepted->request.command) {
    case vm::kCommandUDP: {
      // PacketConn needs ReadChunk to keep datagram boundaries, which the plain connection
      // interface does not offer.
      auto sc = std::dynamic_pointer_cast<vm::ServerConn>(accepted->conn);
      if (!sc) break;
      // The destination is copied into the wrapper here, before m is moved into the handler call.
      PacketConnPtr pc = std::make_shared<PacketConn>(std::move(sc), m.Destination);
      r = co_await core->handler->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
      break;
    }
    case vm::kCommandMux:
      // The destination in the request is replaced by the mux host name with port 0, so the
      // handler sees that marker as the target.
      m.Destination = Socksaddr::FromFqdn(std::string(transport::muxcool::kMuxCoolHost), 0);
      r = co_await core->handler->NewConnection(std::move(ctx), accepted->conn, std::move(m));
      break;
    // Every command other than UDP and mux is handled as a plain stream to the requested
    // destination.
    default:
      r = co_await core->handler->NewConnection(std::move(ctx), accepted->conn, std::move(m));
      break;
  }
  // Only a failed handler call closes the stream here.
  if (!r) (void)accepted->conn->Close();
}

}  // namespace

Listener::~Listener() = default;

std::vector<common::net::Addr> Listener::AddrList() const { return impl_->sockets->AddrList(); }

// Streams being served go on, as each task holds its own reference to Core.
Result<void> Listener::Close() { return impl_->sockets->Close(); }

void Listener::SetHandshakeTimeout(std::chrono::milliseconds timeout) {
  impl_->core->service->SetHandshakeTimeout(timeout);
}

std::string Listener::Config() const { return impl_->core->config.String(); }

Task<void> Listener::HandleConn(ConnPtr conn, metadata::Additions additions) {
  co_await Serve(impl_->core, std::move(conn), std::move(additions));
}

Task<Result<std::unique_ptr<Listener>>> New(config::VmessServer config, constant::Tunnel& tunnel,
                                            metadata::Additions additions) {
  if (additions.empty()) {
    // Used only when the caller passes no additions; they are not merged with the caller's.
    additions = {metadata::WithInName("DEFAULT-VMESS"), metadata::WithSpecialRules("")};
  }
  inbound_handler::ListenerConfig lc;
  lc.Tunnel = &tunnel;
  lc.Type = constant::Type::Vmess;
  lc.Additions = additions;
  lc.MuxOption = config.MuxOption;
  auto handler = inbound_handler::NewListenerHandler(std::move(lc));
  if (!handler) co_return common::Fail(handler.error());

  auto core = std::make_shared<Core>();
  core->config = config;
  core->handler = *handler;
  core->additions = additions;
  core->service = std::make_unique<vm::Server>(vm::ServerOptions{});
  // Parallel lists: index i must be the same user in all three.
  std::vector<std::string> names, uuids;
  std::vector<int> alter_ids;
  for (const auto& u : config.Users) {
    names.push_back(u.Username);
    uuids.push_back(u.UUID);
    alter_ids.push_back(u.AlterID);
  }
  // Done before the sockets are opened, so a rejected user list ends New without having listened.
  if (auto r = core->service->SetUsers(names, uuids, alter_ids); !r) co_return common::Fail(r.error());

  auto security = serve::SecurityOf(config);

  auto carriers = serve::CarriersOf(config);
  // Carrier streams bring the listener's additions in their context, direct ones an empty set,
  // which Serve then leaves out.
  serve::ProtocolHandler serve_conn = [core](ConnPtr conn, bool carried) {
    return Serve(core, std::move(conn), carried ? core->additions : metadata::Additions{});
  };
  auto sockets = co_await serve::ProtocolListener::Open(config.Listen, std::move(security),
                                                        std::move(carriers), std::move(serve_conn));
  if (!sockets) co_return common::Fail(sockets.error());
  auto impl = std::make_shared<Listener::Impl>();
  impl->core = std::move(core);
  impl->sockets = std::move(*sockets);
  co_return std::make_unique<Listener>(std::move(impl));
}

namespace {

// %XX escapes decoded; nothing for a broken escape.
std::optional<std::string> Unescape(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // The length test comes first so that in[i + 1] and in[i + 2] exist: "%4" fails it, with 2 >=
    // 2. Checking both digits also means that stoi cannot throw.
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace

// Splits the text by hand into user, password and host; "//u%3Ax:p@h:1/q" gives "u:x", "p" and
// "h:1". Path, query and fragment are dropped.
Result<VmessURL> ParseVmessURL(std::string_view text) {
  auto bad = [&](std::string_view why) { return common::Fail(fmt::format("parse \"{}\": {}", text, why)); };
  for (char c : text) {
    // The cast keeps bytes from 0x80 up from turning negative, where they would count as control
    // characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad("invalid character in URL");
  }
  VmessURL out;
  std::string_view rest = text;
  const size_t colon = rest.find(':');
  // The scheme is skipped without being compared. Requiring a letter first keeps the port colon in
  // "//h:1" from being taken for its end, and colon > 0 rules out an empty scheme.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    rest = rest.substr(colon + 1);
  }
  if (!rest.starts_with("//")) return out;  // no authority: no host, no user
  rest = rest.substr(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info, so an unescaped '@' in a password stays in the password.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    // Split before unescaping, so an escaped colon stays part of the user name. Only the first
    // colon counts; without one the whole text is the user and the password is empty.
    const size_t sep = info.find(':');
    auto user = Unescape(info.substr(0, sep));
    auto pass =
        sep == std::string_view::npos ? std::optional<std::string>("") : Unescape(info.substr(sep + 1));
    if (!user || !pass) return bad("invalid URL escape");
    out.user = std::move(*user);
    out.password = std::move(*pass);
    rest = rest.substr(at + 1);
  }
  // Kept as written, with the port if there is one and without unescaping.
  out.host = std::string(rest);
  return out;
}

}  // namespace listener::vmess
