// The common inbound handler: protocol servers hand it every accepted stream and UDP flow with a small
// record of their own (protocol, source, destination); it builds the engine's Metadata and passes the
// traffic to the dispatcher. Streams and flows addressed to a marker name (a multiplexed session, a
// UDP-over-TCP flow, packet-addr datagrams) are decoded first and their inner traffic comes back here.
// The handler holds no per-connection state: one serves every connection of its listener at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "constant/metadata.h"
#include "listener/config/mux_option.h"
#include "listener/metadata/addition.h"
#include "transport/mux/codec.h"

namespace listener::inbound_handler {

// The stream multiplexer's marker destination.
inline constexpr std::string_view kMultiplexMarker = transport::mux::kMarkerHost;

extern const common::Error ErrNotSpecialFqdn;   // "not special fqdn"
extern const common::Error ErrAddressInvalid;   // "address is invalid"
extern const common::Error ErrWriteBackClosed;  // "writeBack to closed connection"

// Context keys a protocol server may set for one connection.
// Additions (metadata::Additions) applied after the listener's own.
extern const char kAdditionsKey;
// An Addr replacing the inbound address of every packet of a packet connection.
extern const char kInAddrKey;
// The authenticated user name (std::string).
extern const char kUserKey;

// What a protocol library knows of a connection or flow.
struct ConnMetadata {
  std::string Protocol;
  common::net::Socksaddr Source;
  common::net::Socksaddr Destination;
};

struct ListenerConfig {
  constant::Tunnel* Tunnel = nullptr;
  constant::Type Type = constant::Type::Inner;
  metadata::Additions Additions;
  std::chrono::milliseconds UDPTimeout{0};  // for the servers; not read here
  config::MuxOption MuxOption;
};

// The reply writer of a single-packet flow: WriteTo sends to the client with `to` as the source.
using WriterFactory = std::function<common::net::PacketConnPtr()>;

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  const ListenerConfig& Config() const { return config_; }

  // One accepted stream; served to its end on the calling task. Only a marker stream can fail.
  common::net::Task<common::Result<void>> NewConnection(common::Context ctx, common::net::ConnPtr conn,
                                                        ConnMetadata m);
  // One UDP flow; reads until the connection ends. Ordinary endings return no error.
  common::net::Task<common::Result<void>> NewPacketConnection(common::Context ctx,
                                                              common::net::PacketConnPtr conn,
                                                              ConnMetadata m);
  // One datagram of the TUN facility; `buffer` is owned by the packet from here on, `release` frees it.
  void NewPacket(common::Context ctx, std::span<uint8_t> buffer, std::function<void()> release,
                 ConnMetadata m, const WriterFactory& writer);
  void NewError(common::Context ctx, const common::Error& err) const;
  // A stream addressed to one of the stream markers.
  common::net::Task<common::Result<void>> ParseSpecialFqdn(common::Context ctx, common::net::ConnPtr conn,
                                                           ConnMetadata m);
  // A stream whose server decoded the target itself; a failed marker stream is closed.
  common::net::Task<void> HandleSocket(common::net::Socksaddr target, common::net::ConnPtr conn,
                                       metadata::Additions additions);

 private:
  friend common::Result<std::shared_ptr<ListenerHandler>> NewListenerHandler(ListenerConfig config);
  explicit ListenerHandler(ListenerConfig config) : config_(std::move(config)) {}

  void handlePacket(const common::Context& ctx, constant::UDPPacketPtr packet, const ConnMetadata& m) const;
  common::net::Task<common::Result<void>> ServeMultiplex(common::Context ctx, common::net::ConnPtr conn,
                                                         ConnMetadata m);
  common::net::Task<common::Result<void>> ServeMuxCool(common::Context ctx, common::net::ConnPtr conn,
                                                       ConnMetadata m);

  ListenerConfig config_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

common::Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig config);

// Whether `host` is one of the four stream markers (byte for byte).
bool IsStreamMarker(std::string_view host);

// The library's view of an engine record: destination host, else destination IP, else "<nil>".
ConnMetadata ConvertMetadata(const constant::Metadata& m);

// True for errors that only mean that a flow has ended: time-outs, closed or reset connections,
// cancelled contexts.
bool ShouldIgnorePacketError(const common::Error& err);

// Connections that a protocol library opens through the dispatcher, pinned to `proxy` when set.
class Dialer {
 public:
  Dialer(constant::Tunnel* t, std::string proxy) : t_(t), proxy_(std::move(proxy)) {}
  common::Result<common::net::ConnPtr> DialContext(common::Context ctx, std::string_view network,
                                                   const common::net::Socksaddr& destination) const;
  common::Result<common::net::PacketConnPtr> ListenPacket(common::Context ctx,
                                                          const common::net::Socksaddr& destination) const;

 private:
  constant::Tunnel* t_;
  std::string proxy_;
};

}  // namespace listener::inbound_handler
