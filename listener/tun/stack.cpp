/*
 * Carries the traffic of a TUN device to a handler as connections and datagrams. Start duplicates
 * the device's descriptor, opens kernel listeners for the system and mixed kinds, and starts a
 * user-space network stack that pulls packets through Impl::Read. Read first diverts echo requests
 * to ForwardPing and, where a NAT exists, TCP packets back to the kernel; the user-space stack
 * gets the rest. Accept and receive loops on the executor then pass new flows to the handler. UDP
 * sessions are shared with reply writers behind a mutex, and Close shuts everything down on the
 * loop.
 */
#include "listener/tun/stack.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>

#include "common/net/tcp_conn.h"
#include "component/dialer/control.h"
#include "lib/netstack/packet.h"
#include "lib/netstack/stack.h"
#include "listener/tun/loop.h"
#include "listener/tun/nat.h"
#include "log/log.h"

namespace listener::tun {

namespace asio = boost::asio;
using common::AddrPort;
using common::net::Task;

namespace {

using lib::netstack::kVnetHdrLen;
constexpr std::chrono::seconds kPingTimeout{5};
constexpr int kReadsBeforeYield = 64;

// Writes in network byte order, high byte first.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The least sizes are an IP header plus the 8-byte ICMP header: 20 + 8 and 40 + 8. For IPv6, ICMP
// must follow the fixed header directly; an echo behind extension headers is not recognized and
// stays with the user-space stack.
bool IsEchoRequest(std::span<const uint8_t> pkt) {
  if (pkt.size() >= 28 && (pkt[0] >> 4) == 4) {
    // The low nibble counts 32-bit words: 0x45 gives 5 words, 20 bytes. With options the header
    // can be longer than the packet, hence the size check below.
    size_t ihl = (pkt[0] & 0xf) * 4u;
    return pkt[9] == lib::netstack::kProtoICMP && pkt.size() > ihl &&
           pkt[ihl] == lib::netstack::kIcmpEchoRequest;
  }
  if (pkt.size() >= 48 && (pkt[0] >> 4) == 6) {
    return pkt[6] == lib::netstack::kProtoICMPv6 && pkt[40] == lib::netstack::kIcmp6EchoRequest;
  }
  return false;
}

// Looks at the protocol byte alone and leaves the TCP header unchecked; IPv6 extension headers are
// not followed here either.
bool IsTcp(std::span<const uint8_t> pkt) {
  if (pkt.size() >= 20 && (pkt[0] >> 4) == 4) return pkt[9] == lib::netstack::kProtoTCP;
  if (pkt.size() >= 40 && (pkt[0] >> 4) == 6) return pkt[6] == lib::netstack::kProtoTCP;
  return false;
}

// The UDP sessions of one stack. Replies are written from the dispatcher's tasks, on any loop.
struct UdpSessions {
  UdpSessions(const StackOptions& o) : nat(o.EndpointIndependentNat, o.UDPTimeout), clock(o.clock) {}
  // A clock given in the options replaces the steady clock, for session times as well as timeouts.
  UdpNat::Clock::time_point Now() const { return clock ? clock() : UdpNat::Clock::now(); }
  bool Outbound(const AddrPort& client, const AddrPort& remote) {
    auto now = Now();
    // The loop's ReceiveUDP and the reply writers use the same table, perhaps at the same moment.
    std::lock_guard lock(mu);
    return nat.Outbound(client, remote, now);
  }
  UdpNat::Reply Inbound(const AddrPort& client, const AddrPort& remote) {
    auto now = Now();
    std::lock_guard lock(mu);
    return nat.Inbound(client, remote, now);
  }

  std::mutex mu;
  UdpNat nat;
  common::SteadyClock clock;
};

// The reply side of one datagram from the device: replies leave the stack from `to` to the client,
// while the client's session takes them. A session that has ended fails the write, which ends the
// dispatcher's flow too; a reply from a remote the session filters out is dropped alone.
class ReplyConn final : public common::net::PacketConn {
 public:
  ReplyConn(std::weak_ptr<lib::netstack::Stack> stack, std::shared_ptr<UdpSessions> sessions, AddrPort client,
            AddrPort local)
      : stack_(std::move(stack)),
        sessions_(std::move(sessions)),
        client_(std::move(client)),
        local_(std::move(local)) {}
  // There is nothing to read: the client's datagrams reach the handler through NewPacket.
  Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t>) override {
    co_return common::Fail(common::errors::ErrClosed);
  }
  Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                       const common::net::Socksaddr& to) override {
    // The weak pointer lets a reply side that the dispatcher still holds outlive the stack; its
    // writes then fail. The target must be an IP, because it becomes the source address of the
    // packet sent to the client.
    auto s = stack_.lock();
    if (!s || !to.IsIP()) co_return common::Fail(common::errors::ErrClosed);
    const common::AddrPort from = to.ToAddrPort();
    const UdpNat::Reply reply = sessions_->Inbound(client_, from);
    if (reply == UdpNat::Reply::Ended) co_return common::Fail(common::errors::ErrClosed);
    // Reported as fully written, so that the sender does not take the filtered reply for a broken
    // flow.
    if (reply == UdpNat::Reply::Filtered) co_return buf.size();
    auto r = co_await s->SendUDP(from, client_, buf);
    if (!r) co_return common::Fail(r.error());
    co_return buf.size();
  }
  // Closing does not end the session, which belongs to the shared table and may serve other reply
  // sides of the same client.
  common::Result<void> Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return common::net::Addr::Udp(local_); }
  common::Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

 private:
  std::weak_ptr<lib::netstack::Stack> stack_;
  std::shared_ptr<UdpSessions> sessions_;
  AddrPort client_, local_;
};

}  // namespace

// The state behind a Stack. The coroutines hold a shared pointer to it, so it can outlive the
// Stack object until they have finished; they learn from `closed` that they should stop.
struct Stack::Impl : std::enable_shared_from_this<Impl> {
  asio::any_io_executor ex;
  Device& device;  // read only by Start
  Options options;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<UdpSessions> sessions;
  bool system_tcp = false;
  // Set once by Close and tested before the descriptors are used, since a coroutine may resume
  // after they are gone.
  bool closed = false;
  bool vnet = false;
  size_t gso_max_size = 0;
  int wfd = -1;  // the device's descriptor for writes, ours
  int reads_in_a_row = 0;
  // Our own duplicate of the device's descriptor, for reading and for waiting until it is
  // readable.
  std::unique_ptr<asio::posix::stream_descriptor> sd;
  std::shared_ptr<lib::netstack::Stack> ns;
  // System TCP, per family: the kernel listener and its NAT table.
  struct System {
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<TcpNat> nat;
  };
  // A family without an address on the device has no NAT here, and its TCP is handled by the
  // user-space stack.
  System sys4, sys6;

  Impl(asio::any_io_executor e, Device& d) : ex(std::move(e)), device(d) {}

  // A packet as the device takes it (after its virtio-net header on a vnet device).
  void WriteRaw(std::span<const uint8_t> pkt) {
    // The result is dropped on purpose: a packet the device does not take is lost, as on a
    // network.
    if (!closed) (void)!::write(wfd, pkt.data(), pkt.size());
  }

  // A whole IP packet of our own; a vnet device gets a header that asks nothing of it in front.
  void Write(std::span<const uint8_t> pkt) {
    if (closed) return;
    uint8_t hdr[kVnetHdrLen] = {};
    // The cast is needed because iovec has no const form; writev reads the bytes without changing
    // them. Without a vnet header the call starts at the second element.
    iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
    (void)!::writev(wfd, vnet ? iov : iov + 1, vnet ? 2 : 1);
  }

  // Needs a non-empty packet; the callers have passed it through IsTcp, which checks the size.
  System* SystemFor(std::span<const uint8_t> pkt) {
    System& s = (pkt[0] >> 4) == 4 ? sys4 : sys6;
    return s.nat ? &s : nullptr;
  }

  // Takes the packets that do not go to the user-space stack; true when `pkt` was taken. `checked`:
  // the transport checksum was checked or left to compute by the kernel.
  bool Divert(std::span<uint8_t> pkt, bool checked) {
    if (IsEchoRequest(pkt)) {
      // The checksum is verified here unless the device already vouched for it, because the echo
      // is rebuilt with a new checksum and damage would no longer show.
      auto p = lib::netstack::Parse(pkt, !checked);
      if (p && p->icmp && handler->PrepareConnection("icmp", p->src, p->dst)) {
        // A copy, since the read buffer is used for the next packet while the ping is still
        // waiting.
        std::vector<uint8_t> payload(p->payload.begin(), p->payload.end());
        asio::co_spawn(ex, ForwardPing(shared_from_this(), p->src, p->dst, p->icmp->rest, std::move(payload)),
                       asio::detached);
        return true;
      }
      // An echo that does not parse or that the handler declines goes to the user-space stack,
      // which Start sets up to answer echoes.
      return false;
    }
    if (system_tcp && IsTcp(pkt)) {
      if (System* s = SystemFor(pkt)) {
        // The packet is rewritten in place and written back to the device, so that the kernel
        // delivers it to our listener or, for replies, to the client. If the NAT refuses it, the
        // packet is dropped but still counts as taken.
        if (s->nat->Rewrite(pkt, TcpNat::Clock::now())) Write(pkt);
        return true;
      }
    }
    return false;
  }

  // The next packet for the user-space stack, read straight into its buffer (a vnet device's with
  // its header, which the stack reads).
  Task<common::Result<size_t>> Read(std::span<uint8_t> buf) {
    for (;;) {
      // A ready packet is read at once; the loop is asked only when the device has none, and
      // every so often anyway, so that a busy device does not starve the loop's other tasks.
      if (++reads_in_a_row >= kReadsBeforeYield) {
        reads_in_a_row = 0;
        // Puts the coroutine at the back of the executor's queue, so other ready tasks run before
        // the next read.
        co_await asio::post(ex, asio::use_awaitable);
      }
      // After Close the descriptor is not touched; the -1 leads to the branch below, which tests
      // `closed` before errno.
      ssize_t got = closed ? -1 : ::read(sd->native_handle(), buf.data(), buf.size());
      if (got < 0) {
        // No data and an interrupted call both lead to a wait; other read errors end the stack's
        // input.
        if (closed || (errno != EAGAIN && errno != EINTR)) co_return common::Fail(common::errors::ErrClosed);
        boost::system::error_code ec;
        reads_in_a_row = 0;
        co_await sd->async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
        // Closing the descriptor cancels the wait, which arrives here as an error and ends the
        // read.
        if (ec) co_return common::Fail(common::Error(ec.message()));
        continue;
      }
      const size_t n = static_cast<size_t>(got);
      std::span<uint8_t> pkt(buf.data(), n);
      bool checked = false;
      if (vnet) {
        // Too short even for the virtio-net header, so there is no packet in it.
        if (n < kVnetHdrLen) continue;
        const auto h = lib::netstack::ReadVnetHeader(buf.data());
        pkt = pkt.subspan(kVnetHdrLen);
        checked = h.flags & (lib::netstack::kVnetNeedsCsum | lib::netstack::kVnetDataValid);
        // An offloaded TCP packet of the system stack goes back to the kernel as it came, header
        // and all: its checksum stays partial and the kernel still segments it.
        if (system_tcp && (h.flags & lib::netstack::kVnetNeedsCsum) && IsTcp(pkt)) {
          if (System* s = SystemFor(pkt)) {
            // The last argument tells the NAT that the checksum is partial. The write takes the
            // whole buffer, header included, not just `pkt`.
            if (!closed && s->nat->Rewrite(pkt, TcpNat::Clock::now(), true)) WriteRaw({buf.data(), n});
            // Skips the packet whether or not the NAT accepted it; it must not reach the
            // user-space stack as well.
            continue;
          }
        }
      }
      if (pkt.empty() || Divert(pkt, checked)) continue;
      // The count includes the vnet header, because the stack was told through `vnet_hdr` to
      // expect one.
      co_return n;
    }
  }

  static Task<void> AcceptUserspace(std::shared_ptr<Impl> self) {
    for (;;) {
      auto a = co_await self->ns->AcceptTCP();
      if (!a) co_return;
      inbound_handler::ConnMetadata m{"tun", common::net::Socksaddr::From(a->source),
                                      common::net::Socksaddr::From(a->destination)};
      // Served in a coroutine of its own, so that a long connection does not hold up the next
      // accept.
      asio::co_spawn(self->ex, Serve(self->handler, std::move(a->conn), std::move(m)), asio::detached);
    }
  }

  // The arguments are taken by value because they live in the coroutine's frame, long after the
  // caller has moved on. The connection is closed once the handler returns, on success and on
  // failure.
  static Task<void> Serve(std::shared_ptr<Handler> h, common::net::ConnPtr conn,
                          inbound_handler::ConnMetadata m) {
    common::Context ctx = common::Context::Background();
    auto r = co_await h->NewConnection(std::move(ctx), conn, std::move(m));
    if (!r) h->NewError(common::Context::Background(), r.error());
    (void)conn->Close();
  }

  // `s` points into the Impl that `self` keeps alive, so it stays valid for the whole loop.
  static Task<void> AcceptSystem(std::shared_ptr<Impl> self, System* s) {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket sock(self->ex);
      co_await s->acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || self->closed) co_return;
      auto ep = sock.remote_endpoint(ec);
      // The peer may have gone between the accept and this call; that one connection is dropped
      // and the loop goes on.
      if (ec) continue;
      AddrPort peer(*common::IP::Parse(ep.address().to_string()), ep.port());
      // The kernel shows the rewritten source address. The NAT table maps it back to the client
      // and the target it really asked for, and the handler sees those.
      auto flow = s->nat->Lookup(peer);
      if (!flow) continue;  // not one of ours: closed with the socket
      // An error is ignored: without the option the connection still works, with more delay.
      sock.set_option(asio::ip::tcp::no_delay(true), ec);
      auto conn = common::net::TcpConn::New(common::net::TcpSocket(std::move(sock)));
      inbound_handler::ConnMetadata m{"tun", common::net::Socksaddr::From(flow->client),
                                      common::net::Socksaddr::From(flow->target)};
      asio::co_spawn(self->ex, ServeSystem(self, s, peer, std::move(conn), std::move(m)), asio::detached);
    }
  }

  static Task<void> ServeSystem(std::shared_ptr<Impl> self, System* s, AddrPort peer,
                                common::net::ConnPtr conn, inbound_handler::ConnMetadata m) {
    co_await Serve(self->handler, std::move(conn), std::move(m));
    // Runs after Serve has closed the connection, telling the NAT that the entry for this peer is
    // finished.
    if (!self->closed) s->nat->Done(peer, TcpNat::Clock::now());
  }

  static Task<void> ReceiveUDP(std::shared_ptr<Impl> self) {
    for (;;) {
      auto d = co_await self->ns->ReceiveUDP();
      if (!d) co_return;
      if (!self->sessions->Outbound(d->source, d->destination)) continue;  // no room for a session
      // On the heap because the handler may use the bytes after this iteration ends. The callback
      // passed with them frees the vector, so it has to run exactly once, and after the last use.
      auto* payload = new std::vector<uint8_t>(std::move(d->payload));
      inbound_handler::ConnMetadata m{"tun", common::net::Socksaddr::From(d->source),
                                      common::net::Socksaddr::From(d->destination)};
      // Weak, so that a writer kept by the handler does not keep the whole stack alive.
      std::weak_ptr<lib::netstack::Stack> weak = self->ns;
      AddrPort client = d->source, local = d->destination;
      std::shared_ptr<UdpSessions> sessions = self->sessions;
      // Called when a reply side is needed; several from the same datagram share one session
      // through the table.
      inbound_handler::WriterFactory writer = [weak, sessions, client,
                                               local]() -> common::net::PacketConnPtr {
        return std::make_shared<ReplyConn>(weak, sessions, client, local);
      };
      self->handler->NewPacket(
          common::Context::Background(), *payload, [payload] { delete payload; }, std::move(m), writer);
    }
  }

  // One echo request forwarded through a ping socket (a raw socket where ping sockets are refused);
  // its reply goes back into the device.
  static Task<void> ForwardPing(std::shared_ptr<Impl> self, common::IP src, common::IP dst, uint32_t rest,
                                std::vector<uint8_t> payload) {
    using namespace asio::experimental::awaitable_operators;
    const bool v4 = dst.Is4();
    const int family = v4 ? AF_INET : AF_INET6;
    const int proto = v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
    bool raw = false;
    int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    // Ping sockets are limited to certain groups on Linux, and a refusal shows as a permission
    // error. Other failures would hit a raw socket too, so no second attempt is made for them.
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      raw = true;
      fd = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    }
    if (fd < 0) {
      logging::Warnln("[ICMP] failed to connect to {}", dst.String());
      co_return;
    }
    // Takes ownership of the descriptor, so every return from here on closes it.
    asio::posix::stream_descriptor sd(self->ex, fd);
    auto control = component::dialer::ICMPControl(dst);
    // Run before the request is sent, so that what it does to the socket applies to that packet;
    // if it fails, nothing is sent.
    if (control) {
      if (auto r = control(common::Context::Background(), v4 ? "ip4" : "ip6", dst.String(), fd); !r) {
        logging::Warnln("[ICMP] failed to connect to {}", dst.String());
        co_return;
      }
    }
    logging::Debugln("[ICMP] success connect to {}", dst.String());
    // An 8-byte ICMP header and the payload. Code and checksum start as zero, which the checksum
    // below relies on.
    std::vector<uint8_t> msg(8 + payload.size());
    msg[0] = v4 ? lib::netstack::kIcmpEchoRequest : lib::netstack::kIcmp6EchoRequest;
    // `rest` holds the identifier in its high half and the sequence number in its low half:
    // 0x12340005 is identifier 0x1234, sequence 5.
    Put16(&msg[4], static_cast<uint16_t>(rest >> 16));
    Put16(&msg[6], static_cast<uint16_t>(rest));
    std::memcpy(msg.data() + 8, payload.data(), payload.size());
    if (v4) Put16(&msg[2], lib::netstack::FoldChecksum(lib::netstack::SumBytes(msg)));  // the kernel sums v6
    sockaddr_storage ss{};
    socklen_t len;
    if (v4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      std::memcpy(&a->sin_addr, dst.Bytes().data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      std::memcpy(&a->sin6_addr, dst.Bytes().data(), 16);
      len = sizeof(sockaddr_in6);
    }
    if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) co_return;
    asio::steady_timer timer(self->ex);
    // Set once, outside the loop, so unrelated packets do not extend the wait.
    timer.expires_after(kPingTimeout);
    std::vector<uint8_t> in(65536);
    for (;;) {
      boost::system::error_code ec;
      auto readable = sd.async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
      auto expired = timer.async_wait(asio::use_awaitable);
      // The first of the two to finish cancels the other; index 1 means that the time ran out.
      auto waited = co_await (std::move(readable) || std::move(expired));
      if (waited.index() == 1 || ec) co_return;
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // A wake-up without a packet, or a pending socket error, just leads to another wait until
      // the timer ends it.
      if (n <= 0) continue;
      std::span<const uint8_t> got(in.data(), static_cast<size_t>(n));
      if (raw && v4) {  // a raw IPv4 socket hands over the IP header too
        size_t ihl = (got[0] & 0xf) * 4u;
        // Both the IP header and an 8-byte ICMP header must be present before the offsets below
        // are read.
        if (got.size() < ihl + 8) continue;
        // A raw socket also sees ICMP meant for other programs, so the source address at offset 12
        // has to be the host we asked.
        if (std::memcmp(&got[12], dst.Bytes().data(), 4) != 0) continue;
        got = got.subspan(ihl);
      }
      if (got.size() < 8) continue;
      const uint8_t reply = v4 ? lib::netstack::kIcmpEchoReply : lib::netstack::kIcmp6EchoReply;
      // A ping socket's identifier is its own; the sequence number ties the reply to the request.
      if (got[0] != reply || std::memcmp(&got[6], &msg[6], 2) != 0) continue;
      // A raw socket sends our identifier unchanged, so here it can be compared as well.
      if (raw && std::memcmp(&got[4], &msg[4], 2) != 0) continue;
      // Built from the original `rest`, so the client sees its own identifier even where the ping
      // socket used another.
      lib::netstack::IcmpHeader h{reply, 0, rest};
      // Source and destination change places, so that the reply appears to come from the pinged
      // host.
      self->Write(lib::netstack::BuildIcmp(dst, src, h, got.subspan(8)));
      co_return;
    }
  }
};

// Chooses the mode and stores the settings; descriptors and listeners are opened by Start. The
// device is held by reference and has to exist until then. The system and mixed kinds behave alike
// here.
common::Result<std::unique_ptr<Stack>> Stack::New(std::string_view kind, asio::any_io_executor ex,
                                                  Device& device, const Options& options,
                                                  StackOptions stack_options,
                                                  std::shared_ptr<Handler> handler) {
  bool system_tcp;
  if (kind == "userspace") {
    system_tcp = false;
  } else if (kind == "system" || kind == "mixed") {
    system_tcp = true;
  } else {
    return common::Fail(fmt::format("unknown stack: {}", kind));
  }
  auto impl = std::make_shared<Impl>(std::move(ex), device);
  impl->options = options;
  impl->handler = std::move(handler);
  impl->sessions = std::make_shared<UdpSessions>(stack_options);
  impl->system_tcp = system_tcp;
  impl->gso_max_size = stack_options.gso_max_size;
  return std::unique_ptr<Stack>(new Stack(std::move(impl)));
}

Stack::~Stack() { (void)Close(); }

// To be called once. If it fails midway, what was opened stays in the Impl and is released by
// Close.
common::Result<void> Stack::Start() {
  auto& im = *impl_;
  // Working on duplicates lets the stack close its descriptors without closing the device's own.
  int fd = ::dup(im.device.Fd());
  if (fd < 0) return common::Fail(fmt::format("dup tun: {}", std::strerror(errno)));
  im.sd = std::make_unique<asio::posix::stream_descriptor>(im.ex, fd);
  im.wfd = ::dup(im.device.Fd());
  if (im.wfd < 0) return common::Fail(fmt::format("dup tun: {}", std::strerror(errno)));
  im.vnet = im.device.VnetHdr();
  if (im.system_tcp) {
    for (auto [prefixes, s] :
         {std::pair{&im.options.Inet4Address, &im.sys4}, {&im.options.Inet6Address, &im.sys6}}) {
      if (prefixes->empty()) continue;
      const common::IP& own = prefixes->front().Addr();
      auto peer = own.Next();
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(own.String(), ec);
      if (ec || !peer.IsValid()) return common::Fail("system stack: no address for the NAT");
      s->acceptor = std::make_unique<asio::ip::tcp::acceptor>(im.ex);
      // Port 0 lets the kernel pick a free port, which is read back for the NAT once the listener
      // is open.
      asio::ip::tcp::endpoint ep(addr, 0);
      s->acceptor->open(ep.protocol(), ec);
      // Each step runs only if those before it succeeded, so `ec` keeps the first error for the
      // message.
      if (!ec) s->acceptor->bind(ep, ec);
      if (!ec) s->acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return common::Fail(fmt::format("system stack: listen on {}: {}", own.String(), ec.message()));
      AddrPort listen(own, s->acceptor->local_endpoint().port());
      // Created after the listener works, because SystemFor takes a present NAT as the sign to
      // send TCP there.
      s->nat = std::make_unique<TcpNat>(listen, peer);
    }
  }
  lib::netstack::Options no;
  for (const auto* list : {&im.options.Inet4Address, &im.options.Inet6Address}) {
    for (const auto& p : *list) no.local_prefixes.push_back(common::Prefix(p.Addr(), p.Addr().BitLen()));
  }
  no.mtu = im.options.MTU;
  no.accept_tcp = true;  // the system stack's TCP of a family without a NAT stays here
  no.accept_udp = true;
  no.icmp_echo = true;
  no.vnet_hdr = im.vnet;
  no.gso_max_size = im.gso_max_size;
  lib::netstack::PacketSource src;
  // The Impl owns the stack, and the stack owns these callbacks; a shared pointer in them would
  // form a cycle and keep both alive.
  std::weak_ptr<Impl> weak = impl_;
  src.read = [weak](std::span<uint8_t> buf) -> Task<common::Result<size_t>> {
    auto self = weak.lock();
    if (!self) co_return common::Fail(common::errors::ErrClosed);
    // `self` stays in the coroutine's frame, so the Impl cannot go away while the read is
    // suspended.
    co_return co_await self->Read(buf);
  };
  src.write = [weak](std::span<const uint8_t> p) {
    if (auto self = weak.lock()) self->WriteRaw(p);
  };
  im.ns = std::make_shared<lib::netstack::Stack>(im.ex, std::move(src), no);
  im.ns->Start();
  // The loops start last, when the listeners, the NAT tables and the stack they use are in place.
  asio::co_spawn(im.ex, Impl::AcceptUserspace(impl_), asio::detached);
  asio::co_spawn(im.ex, Impl::ReceiveUDP(impl_), asio::detached);
  for (auto* s : {&im.sys4, &im.sys6}) {
    if (s->acceptor) asio::co_spawn(im.ex, Impl::AcceptSystem(impl_, s), asio::detached);
  }
  return {};
}

// May be called repeatedly: a second call, such as the destructor's, finds `closed` set and
// returns.
common::Result<void> Stack::Close() {
  auto im = impl_;
  if (!im || im->closed) return {};
  // Set before the descriptors are closed, so that coroutines woken by the closing see it and
  // stop.
  im->closed = true;
  // The descriptors belong to the stack's loop: closed there, and waited for, so that the device is
  // gone when Close returns (a new device of the same name may follow at once).
  auto shut = [im] {
    boost::system::error_code ec;
    if (im->ns) im->ns->Close();
    if (im->sd) im->sd->close(ec);
    if (im->wfd >= 0) ::close(im->wfd);
    // Marks the descriptor as gone, since its number may soon belong to another file.
    im->wfd = -1;
    for (auto* s : {&im->sys4, &im->sys6}) {
      // Cancels the pending accept, which ends that family's accept loop.
      if (s->acceptor) s->acceptor->close(ec);
    }
  };
  RunOnLoop(im->ex, shut);
  return {};
}

}  // namespace listener::tun
