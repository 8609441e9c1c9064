/*
 * Takes streams and datagrams that an inbound has accepted, gives them metadata and passes them to
 * the tunnel in config_. A stream addressed to a marker host is unpacked instead, and what it
 * carries comes back through NewConnection or NewPacketConnection, so markers can nest. Both UDP
 * entry points wrap datagrams in Packet objects and meet in handlePacket. The packets of one flow
 * share a reply writer that is taken away when the flow ends, after which replies fail. The
 * context carries additions, user and inbound address down to the nested flows.
 */
#include "listener/inbound_handler/handler.h"

#include <boost/asio/this_coro.hpp>
#include <optional>

#include "adapter/outbound/util.h"
#include "common/net/bufio.h"
#include "common/net/conn_wrappers.h"
#include "common/sync/mutex.h"
#include "common/utils/uuid.h"
#include "inner/tcp.h"
#include "listener/inbound_handler/xudp_server.h"
#include "listener/metadata/builders.h"
#include "log/log.h"
#include "transport/mux/codec.h"
#include "transport/mux/server.h"
#include "transport/muxcool/codec.h"
#include "transport/muxcool/server.h"
#include "transport/uot/codec.h"
#include "transport/uot/conn.h"
#include "transport/vmess/packet_addr.h"
#include "transport/vmess/packet_addr_conn.h"

namespace listener::inbound_handler {

namespace {

using common::Context;
using common::Error;
using common::Result;
using common::net::Addr;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using common::net::Socksaddr;
using common::net::Task;

// The reply writer of one flow, shared by all its packets; emptied when the flow ends.
struct WriterHolder {
  // Held for the whole of a WriteBack, so the replies of a flow go out one at a time and the end
  // of the flow waits for a write in progress.
  common::sync::Mutex mu;
  PacketConnPtr writer;
};

// One datagram on its way to the tunnel, together with the means to answer it. The payload is
// borrowed: data_ points into a buffer that release_ gives back, so a span obtained from Data must
// not be used after Drop.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<WriterHolder> holder, Addr r_addr, Addr l_addr, std::span<uint8_t> data,
         std::function<void()> release)
      : holder_(std::move(holder)),
        r_addr_(std::move(r_addr)),
        l_addr_(std::move(l_addr)),
        data_(data),
        release_(std::move(release)) {}
  // Gives the buffer back for packets that are destroyed without an explicit Drop.
  ~Packet() override { Drop(); }

  std::span<uint8_t> Data() override { return data_; }
  void Drop() override {
    data_ = {};
    // Emptying release_ before the call means the buffer is given back once, however often Drop
    // runs.
    if (auto r = std::exchange(release_, nullptr)) r();
  }
  // Answers with the sender's address, not the one the datagram arrived on; that one comes from
  // InAddr.
  Addr LocalAddr() const override { return r_addr_; }
  Addr InAddr() const override { return l_addr_; }

  Task<Result<size_t>> WriteBack(std::span<const uint8_t> data, const Addr& from) override {
    if (from.IsEmpty()) co_return common::Fail(ErrAddressInvalid);
    Socksaddr to = from.Endpoint();
    // An address made with Addr::Custom wraps another one, so when the outer endpoint is not valid
    // the wrapped one is used as the reply's source.
    if (const auto& raw = from.Raw(); raw && !to.IsValid()) to = raw->Endpoint();
    auto guard = co_await holder_->mu.ScopedLock();
    if (!guard) co_return common::Fail(guard.error());
    // No writer is left once NewPacketConnection has ended the flow, and there is none from the
    // start when the factory given to NewPacket returned null.
    if (!holder_->writer) co_return common::Fail(ErrWriteBackClosed);
    PacketConnPtr writer = holder_->writer;
    auto r = co_await writer->WriteTo(data, to);
    co_return r;
  }

 private:
  std::shared_ptr<WriterHolder> holder_;
  Addr r_addr_;
  Addr l_addr_;
  std::span<uint8_t> data_;
  std::function<void()> release_;
};

// The key is its address, not its value. The pointer form of any_cast yields null on a type
// mismatch, so a value stored under another type is treated just like a missing one.
template <typename T>
const T* ContextValue(const Context& ctx, const char& key) {
  const std::any* v = ctx.Value(&key);
  return v ? std::any_cast<T>(v) : nullptr;
}

// Callers run this after the configured additions, so what comes with a single connection is
// applied later than what holds for the whole listener. The user name comes last.
void ApplyContextAdditions(constant::Metadata& m, const Context& ctx) {
  if (const auto* list = ContextValue<metadata::Additions>(ctx, kAdditionsKey)) {
    metadata::ApplyAdditions(m, *list);
  }
  if (const auto* user = ContextValue<std::string>(ctx, kUserKey)) metadata::WithInUser (*user)(m);
}

Addr AsAddr(const char* network, const Socksaddr& s) {
  if (s.IsFqdn()) return Addr(network, s);
  return Addr(network, Socksaddr{s.addr.Unmap(), {}, s.port});
}

// An IP address (no host name) that is valid, as an address of `network`; else empty.
Addr RawAddr(const char* network, const Socksaddr& s) {
  if (s.IsFqdn() || !s.addr.IsValid()) return {};
  return AsAddr(network, s);
}

// Plain case-sensitive substring search.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

const Error ErrNotSpecialFqdn = Error::Sentinel("not special fqdn");
const Error ErrAddressInvalid = Error::Sentinel("address is invalid");
const Error ErrWriteBackClosed = Error::Sentinel("writeBack to closed connection");

// Context lookups use the addresses of these three objects, so their equal values do not clash. A
// copy of one has another address and would find nothing.
const char kAdditionsKey = 0;
const char kInAddrKey = 0;
const char kUserKey = 0;

// Must stay in step with the branches of ParseSpecialFqdn: a host added only here would be
// diverted there and fail with ErrNotSpecialFqdn.
bool IsStreamMarker(std::string_view host) {
  return host == kMultiplexMarker || host == transport::muxcool::kMuxCoolHost ||
         host == transport::uot::kMagicAddressV1 || host == transport::uot::kMagicAddressV2;
}

// The handler has to be owned by a shared pointer, because the multiplex paths call
// shared_from_this to keep it alive for their streams.
Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig config) {
  return ListenerHandlerPtr(new ListenerHandler(std::move(config)));
}

// For an ordinary stream this finishes when the tunnel's handling does and then reports success;
// an error can only come from unpacking a marker stream.
Task<Result<void>> ListenerHandler::NewConnection(Context ctx, ConnPtr conn, ConnMetadata m) {
  if (m.Destination.IsFqdn() && IsStreamMarker(m.Destination.fqdn)) {
    auto r = co_await ParseSpecialFqdn(std::move(ctx), std::move(conn), std::move(m));
    co_return r;
  }
  // Wrapped before anything else uses the connection, so that the tunnel receives the version with
  // read deadlines.
  if (conn->NeedAdditionalReadDeadline()) conn = common::net::NewDeadlineConn(std::move(conn));
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::TCP;
  md->Type = config_.Type;
  md->RawSrcAddr = RawAddr("tcp", m.Source);
  md->RawDstAddr = RawAddr("tcp", m.Destination);
  metadata::WithDstAddr(AsAddr("tcp", m.Destination))(*md);
  metadata::WithSrcAddr(AsAddr("tcp", m.Source))(*md);
  // The local address must be read here, while conn is still held; it is moved into the tunnel
  // call below.
  metadata::WithInAddr(conn->LocalAddr())(*md);
  metadata::ApplyAdditions(*md, config_.Additions);
  ApplyContextAdditions(*md, ctx);
  co_await config_.Tunnel->HandleTCPConn(std::move(conn), std::move(md));
  co_return Result<void>{};
}

// Picks the unpacker by host name. Reached from NewConnection and HandleSocket after
// IsStreamMarker has matched, so the final error concerns callers that skip that test.
Task<Result<void>> ListenerHandler::ParseSpecialFqdn(Context ctx, ConnPtr conn, ConnMetadata m) {
  const std::string host = m.Destination.IsFqdn() ? m.Destination.fqdn : std::string();
  if (host == kMultiplexMarker) {
    auto r = co_await ServeMultiplex(std::move(ctx), std::move(conn), std::move(m));
    co_return r;
  }
  if (host == transport::muxcool::kMuxCoolHost) {
    auto r = co_await ServeMuxCool(std::move(ctx), std::move(conn), std::move(m));
    co_return r;
  }
  if (host == transport::uot::kMagicAddressV1 || host == transport::uot::kMagicAddressV2) {
    const int version =
        host == transport::uot::kMagicAddressV1 ? transport::uot::kVersion1 : transport::uot::kVersion2;
    auto pc = co_await transport::uot::NewServerConn(std::move(conn), version);
    if (!pc) co_return common::Fail(pc.error());
    m.Destination = version == transport::uot::kVersion2 ? (*pc)->Destination()
                                                         : Socksaddr{common::IP::V4(0, 0, 0, 0), {}, 0};
    PacketConnPtr packets = *pc;
    auto r = co_await NewPacketConnection(std::move(ctx), std::move(packets), std::move(m));
    co_return r;
  }
  co_return common::Fail(ErrNotSpecialFqdn);
}

namespace {

// One stream or packet stream of a multiplexed carrier; takes everything by value, as it may outlive
// the carrier.
Task<void> ServeMultiplexStream(ListenerHandlerPtr self, Context ctx, ConnMetadata m, ConnPtr stream,
                                Socksaddr destination) {
  m.Destination = std::move(destination);
  auto r = co_await self->NewConnection(ctx, std::move(stream), std::move(m));
  if (!r) self->NewError(ctx, r.error());
}

Task<void> ServeMultiplexPackets(ListenerHandlerPtr self, Context ctx, ConnMetadata m, PacketConnPtr packets,
                                 Socksaddr destination) {
  // Each inner flow gets its own destination, while the source and protocol stay those of the
  // carrier.
  m.Destination = std::move(destination);
  auto r = co_await self->NewPacketConnection(ctx, std::move(packets), std::move(m));
  if (!r) self->NewError(ctx, r.error());
}

}  // namespace

Task<Result<void>> ListenerHandler::ServeMultiplex(Context ctx, ConnPtr conn, ConnMetadata m) {
  auto ex = co_await boost::asio::this_coro::executor;
  transport::mux::Handler handler;
  // The lambda returns a coroutine that receives copies of its captures, so the stream does not
  // depend on the lambda staying alive. The shared pointer keeps the handler itself alive.
  handler.stream = [self = shared_from_this(), ctx, m](ConnPtr stream, Socksaddr destination) {
    return ServeMultiplexStream(self, ctx, m, std::move(stream), std::move(destination));
  };
  handler.packet = [self = shared_from_this(), ctx, m](PacketConnPtr packets, Socksaddr destination) {
    return ServeMultiplexPackets(self, ctx, m, std::move(packets), std::move(destination));
  };
  transport::mux::ServerOptions options;
  options.Padding = config_.MuxOption.Padding;
  options.Brutal = config_.MuxOption.Brutal.Enabled;
  // The limits are configured as text and needed as numbers: Up becomes the send rate and Down the
  // receive rate.
  options.brutal_send_bps = adapter::outbound::StringToBps(config_.MuxOption.Brutal.Up);
  options.brutal_receive_bps = adapter::outbound::StringToBps(config_.MuxOption.Brutal.Down);
  auto r = co_await transport::mux::Serve(std::move(conn), std::move(handler), ex, options);
  co_return r;
}

namespace {

// One sub-connection of a Mux.Cool session; takes everything by value, as it may outlive the session.
Task<void> ServeMuxCoolStream(ListenerHandlerPtr self, Context ctx, ConnMetadata m, ConnPtr stream,
                              transport::muxcool::Destination dest) {
  // The new destination goes through the marker test in NewConnection again, so a packet stream
  // can be carried inside a sub-connection.
  m.Destination = std::move(dest.target);
  auto r = co_await self->NewConnection(ctx, std::move(stream), std::move(m));
  if (!r) self->NewError(ctx, r.error());
}

Task<void> ServeMuxCoolPackets(ListenerHandlerPtr self, Context ctx, ConnMetadata m, PacketConnPtr packets,
                               transport::muxcool::Destination dest) {
  // Replaces the destination of the carrier, which is only the marker host.
  m.Destination = std::move(dest.target);
  auto r = co_await self->NewPacketConnection(ctx, std::move(packets), std::move(m));
  if (!r) self->NewError(ctx, r.error());
}

}  // namespace

Task<Result<void>> ListenerHandler::ServeMuxCool(Context ctx, ConnPtr conn, ConnMetadata m) {
  namespace mc = transport::muxcool;
  // The first frame decides: sub-connection 0 opened for UDP is an XUDP session, else plain Mux.Cool.
  auto buffered = common::net::NewBufferedConn(std::move(conn));
  // Peeking consumes nothing, so whichever path is chosen still reads the session from its first
  // byte. From here on the buffered connection must be used, as conn has been moved into it.
  auto head = co_await buffered->Peek(6);
  // A short or failed peek is not returned as an error here; the stream simply goes on to the
  // plain Mux.Cool path.
  if (!head.err.has_value() && head.data.size() == 6) {
    std::array<uint8_t, 6> raw;
    std::copy_n(head.data.begin(), 6, raw.begin());
    auto parsed = mc::ParseHead(raw);
    if (parsed && parsed->status == mc::kStatusNew && parsed->id == 0) {
      // The metadata follows a two-byte length field, so a length of 12 calls for 14 bytes in all.
      auto meta = co_await buffered->Peek(2 + parsed->meta_len);
      if (!meta.err.has_value()) {
        // The flag is cleared in a copy, which leaves the buffered bytes unchanged for
        // XudpServerConn to read.
        std::vector<uint8_t> frame(meta.data.begin(), meta.data.end());
        frame[5] &= static_cast<uint8_t>(~mc::kOptData);  // the metadata alone
        auto f = mc::DecodeFrame(frame);
        // All of these must hold: the frame decoded without error, a frame came out, it is for UDP
        // and it names a target. Otherwise the session is served as plain Mux.Cool.
        if (f && *f && (*f)->network == mc::kNetworkUDP && (*f)->target) {
          m.Destination = *(*f)->target;
          // Shares the buffered connection, so the peeked frame is read again as the first packet
          // of the session.
          PacketConnPtr pc = std::make_shared<XudpServerConn>(buffered, m.Destination);
          auto r = co_await NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
          co_return r;
        }
      }
    }
  }
  auto ex = co_await boost::asio::this_coro::executor;
  mc::Handler handler;
  handler.stream = [self = shared_from_this(), ctx, m](ConnPtr stream, mc::Destination dest) {
    return ServeMuxCoolStream(self, ctx, m, std::move(stream), std::move(dest));
  };
  handler.packet = [self = shared_from_this(), ctx, m](PacketConnPtr packets, mc::Destination dest) {
    return ServeMuxCoolPackets(self, ctx, m, std::move(packets), std::move(dest));
  };
  // Serves the sub-connections on the executor this coroutine runs on.
  auto r = co_await mc::Serve(std::move(buffered), std::move(handler), ex);
  co_return r;
}

// Reads one packet flow until it fails, handing each datagram to the tunnel as it arrives. Every
// exit from the loop sets the error, which is why it can be dereferenced afterwards.
Task<Result<void>> ListenerHandler::NewPacketConnection(Context ctx, PacketConnPtr conn, ConnMetadata m) {
  if (m.Destination.IsFqdn() && m.Destination.fqdn == transport::vmess::packetaddr::kMarkerHost) {
    // With this marker the target is encoded in each packet, so the wrapper has to be in place
    // before the writer is stored; replies then pass through the same encoding.
    conn = std::make_shared<transport::vmess::packetaddr::PacketConn>(std::move(conn));
  }
  // A fresh identifier for each flow keeps two flows from the same source address apart in the
  // tunnel.
  const std::string id = common::utils::NewUUIDV4().String();
  auto holder = std::make_shared<WriterHolder>();
  holder->writer = conn;
  Addr l_addr = conn->LocalAddr();
  // An inbound address given in the context takes precedence over the connection's own.
  if (const auto* in = ContextValue<Addr>(ctx, kInAddrKey)) l_addr = *in;
  const Addr r_addr = Addr::Custom(std::string(constant::String(config_.Type)), id,
                                   std::make_shared<const Addr>(AsAddr("udp", m.Source)));
  std::optional<Error> failed;
  for (;;) {
    auto rd = co_await conn->WaitReadFrom();
    if (!rd) {
      failed = rd.error();
      break;
    }
    // The address read along with the datagram becomes its destination, so a single flow can reach
    // several targets.
    ConnMetadata pm{m.Protocol, m.Source, rd->from};
    // The release function moves into the packet, which from then on decides when the read buffer
    // is given back.
    auto p = std::make_shared<Packet>(holder, r_addr, l_addr, rd->data, std::move(rd->release));
    handlePacket(ctx, std::move(p), pm);
  }
  {
    // The writer is taken away under the lock and before the close, so later replies get
    // ErrWriteBackClosed instead of reaching a closed connection.
    auto guard = co_await holder->mu.ScopedLock();
    holder->writer.reset();
  }
  (void)conn->Close();
  // A timeout or an ordinary disconnect is how a flow normally ends, so it is reported as success.
  if (ShouldIgnorePacketError(*failed)) co_return Result<void>{};
  co_return common::Fail(*failed);
}

// Handles a single datagram that arrives without a packet connection of its own. The holder
// belongs to this packet alone, and the sender is identified by its address, with no flow
// identifier.
void ListenerHandler::NewPacket(Context ctx, std::span<uint8_t> buffer, std::function<void()> release,
                                ConnMetadata m, const WriterFactory& writer) {
  auto holder = std::make_shared<WriterHolder>();
  holder->writer = writer();
  // The factory may return null; the inbound address is then empty.
  Addr l_addr = holder->writer ? holder->writer->LocalAddr() : Addr();
  auto p = std::make_shared<Packet>(holder, AsAddr("udp", m.Source), std::move(l_addr), buffer,
                                    std::move(release));
  handlePacket(ctx, std::move(p), m);
}

// Builds the metadata for one datagram and hands both over without waiting for a result. Like
// NewConnection, it applies the configured additions before those of the context.
void ListenerHandler::handlePacket(const Context& ctx, constant::UDPPacketPtr packet,
                                   const ConnMetadata& m) const {
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::UDP;
  md->Type = config_.Type;
  md->RawSrcAddr = RawAddr("udp", m.Source);
  md->RawDstAddr = RawAddr("udp", m.Destination);
  metadata::WithDstAddr(AsAddr("udp", m.Destination))(*md);
  metadata::WithSrcAddr(AsAddr("udp", m.Source))(*md);
  // Asked before the packet is moved away; packet types without this interface leave the inbound
  // address unset.
  if (auto* in = dynamic_cast<constant::UDPPacketInAddr*>(packet.get())) {
    metadata::WithInAddr(in->InAddr())(*md);
  }
  metadata::ApplyAdditions(*md, config_.Additions);
  ApplyContextAdditions(*md, ctx);
  config_.Tunnel->HandleUDPPacket(std::move(packet), std::move(md));
}

// The last stop for errors of nested streams, which have no caller to return them to; one failing
// stream does not end the others through this call.
void ListenerHandler::NewError(Context, const Error& err) const {
  logging::Warnln("{} listener get error: {}", constant::String(config_.Type), err.Text());
}

Task<void> ListenerHandler::HandleSocket(Socksaddr target, ConnPtr conn, metadata::Additions additions) {
  // The configured additions are passed in here, so only the extra ones given by the caller remain
  // to be applied below.
  auto [c, md] = metadata::NewSocket(target, std::move(conn), config_.Type, config_.Additions);
  if (IsStreamMarker(md->Host)) {
    // The streams inside build their own metadata, so the caller's additions travel in the context
    // and are applied to each of them.
    Context ctx = Context::WithValue(Context::Background(), &kAdditionsKey, std::move(additions));
    // A second reference, because c is moved into the unpacker and the connection must still be
    // closed if that fails.
    ConnPtr keep = c;
    ConnMetadata converted = ConvertMetadata(*md);
    auto r = co_await ParseSpecialFqdn(std::move(ctx), std::move(c), std::move(converted));
    if (!r) (void)keep->Close();
    co_return;
  }
  metadata::ApplyAdditions(*md, additions);
  co_await config_.Tunnel->HandleTCPConn(std::move(c), std::move(md));
}

// The destination is rebuilt from the metadata's text and port, which lets a marker host survive
// the conversion as a host name. The source is taken from the IP address alone.
ConnMetadata ConvertMetadata(const constant::Metadata& m) {
  ConnMetadata out;
  out.Protocol = std::string(constant::String(m.Type));
  out.Source = Socksaddr{m.SrcIP, {}, m.SrcPort};
  out.Destination = Socksaddr::Parse(m.String(), m.DstPort);
  return out;
}

// Tests from the most precise to the least: the timeout flag, then known error values, then the
// message text for errors that only carry words.
bool ShouldIgnorePacketError(const Error& err) {
  namespace e = common::errors;
  if (err.Timeout()) return true;
  for (const Error* s : {&e::ErrEOF, &e::ErrUnexpectedEOF, &e::ErrClosed, &e::ErrClosedPipe, &e::ErrCanceled,
                         &e::ErrDeadlineExceeded}) {
    if (err.Is(*s)) return true;
  }
  return ContainsAny(err.Text(), {"use of closed network connection", "broken pipe", "connection reset",
                                  "not connected", "file already closed", "closed pipe"});
}

Result<ConnPtr> Dialer::DialContext(Context, std::string_view network, const Socksaddr& destination) const {
  // Only TCP names pass. The name and the context are not handed on; the target text and the
  // chosen proxy are.
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return common::Fail(fmt::format("unsupported network {}", network));
  }
  return inner::HandleTcp(t_, destination.String(), proxy_);
}

// Fails for any destination, so this dialer serves streams only.
Result<PacketConnPtr> Dialer::ListenPacket(Context, const Socksaddr&) const {
  return common::Fail("unsupported ListenPacket");
}

}  // namespace listener::inbound_handler
