/*
 * Opens streams through a mieru server, reusing connections where the multiplexing level allows
 * it. DialContext encodes the destination, gets a carrier from PickUnderlay, opens a session on it
 * and wraps that in a ClientStream, which strips the server's reply from the front of the incoming
 * bytes. Store must come before Start, and Start before the first dial; no connection is made
 * until then. The mutex guards the configuration, the running flag and the list of underlays, and
 * is released before any network wait, so state is checked again afterwards.
 */
#include "transport/mieru/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "lib/crypto/digest.h"
#include "transport/mieru/udp_underlay.h"
#include "transport/socks5/addr.h"
#include "transport/socks5/stream.h"

namespace transport::mieru {

namespace asio = boost::asio;
namespace net = common::net;
using common::Fail;
using common::Result;
using net::Task;

namespace {

// Applied twice in DialContext, to the open and then to the reply, so the two waits together can
// last 20 seconds.
constexpr auto kOpenTimeout = std::chrono::seconds(10);

// A client session whose first read takes the server's SOCKS5-form reply first.
class ClientStream final : public net::Conn {
 public:
  explicit ClientStream(SessionConnPtr s) : s_(std::move(s)) {}
  // Closing here lets DialContext drop a half-opened stream on any error return without leaking
  // its session.
  ~ClientStream() override { (void)s_->Close(); }

  // Consumes exactly the reply: three head bytes (version, result code, one ignored byte) and then
  // an address. The flag is set once the whole reply is in, so later calls return at once.
  Task<Result<void>> ReadReply() {
    if (reply_read_) co_return Result<void>{};
    uint8_t head[3];
    auto h = co_await socks5::ReadFull(*s_, head);
    if (!h) co_return Fail(h.error());
    if (head[0] != 5) co_return Fail(common::Errorf("mieru: unexpected reply version {}", head[0]));
    if (head[1] != 0) co_return Fail(socks5::ReplyError(head[1]));
    std::array<uint8_t, socks5::MaxAddrLen> buf{};
    // The address is not used, but it must be taken off the session, or Read would deliver it as
    // the destination's data.
    auto a = co_await socks5::ReadAddr(*s_, buf);
    if (!a) co_return Fail(a.error());
    reply_read_ = true;
    co_return Result<void>{};
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // An empty read returns before the reply is looked at, so it cannot block.
    if (buf.empty()) co_return size_t{0};
    if (!reply_read_) {
      auto r = co_await ReadReply();
      if (!r) co_return Fail(r.error());
    }
    co_return co_await s_->Read(buf);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { co_return co_await s_->Write(buf); }
  Result<void> Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline t) override { return s_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }

 private:
  SessionConnPtr s_;
  bool reply_read_ = false;
};

}  // namespace

// A name takes precedence over IP bytes, and the port goes last, high byte first. Name "a.io",
// port 443 and command 1 give 5, 1, 0, the name type, 4, the four letters, 1, 187.
Result<std::vector<uint8_t>> EncodeRequest(uint8_t command, const NetAddrSpec& dst) {
  std::vector<uint8_t> out{5, command, 0};
  if (!dst.fqdn.empty()) {
    // The length has to fit the single byte written before the name.
    if (dst.fqdn.size() > 255) return Fail("mieru: destination name is longer than 255 bytes");
    out.push_back(socks5::AtypDomainName);
    out.push_back(static_cast<uint8_t>(dst.fqdn.size()));
    out.insert(out.end(), dst.fqdn.begin(), dst.fqdn.end());
  } else if (dst.ip.size() == 4) {
    out.push_back(socks5::AtypIPv4);
    out.insert(out.end(), dst.ip.begin(), dst.ip.end());
  } else if (dst.ip.size() == 16) {
    out.push_back(socks5::AtypIPv6);
    out.insert(out.end(), dst.ip.begin(), dst.ip.end());
  } else {
    return Fail("mieru: destination has no address");
  }
  out.push_back(static_cast<uint8_t>(dst.port >> 8));
  out.push_back(static_cast<uint8_t>(dst.port));
  return out;
}

Client::~Client() { (void)Stop(); }

// Everything is checked before the lock is taken, so a refused configuration leaves the stored one
// as it was. PickUnderlay relies on these checks when it takes the front server and binding
// without testing for empty lists.
Result<void> Client::Store(ClientConfig config) {
  const ClientProfile& p = config.profile;
  if (p.user_name.empty()) return Fail("mieru: user name is empty");
  if (p.password.empty()) return Fail("mieru: password is empty");
  if (p.servers.size() != 1) return Fail("mieru: the profile needs exactly one server");
  const ServerEndpoint& s = p.servers.front();
  // Equal means both are set or both are missing; exactly one of them must be given.
  if (s.ip_address.empty() == s.domain_name.empty()) {
    return Fail("mieru: the server needs either an IP address or a domain name");
  }
  if (!s.ip_address.empty() && !common::IP::Parse(s.ip_address)) {
    return Fail("mieru: invalid server address " + s.ip_address);
  }
  if (s.bindings.size() != 1) return Fail("mieru: the server needs exactly one port binding");
  if (auto ports = PortsOf(s.bindings.front()); !ports) return Fail(ports.error());
  if (p.traffic_pattern) {
    if (auto v = ValidateTrafficPattern(*p.traffic_pattern); !v) return v;
  }
  // PickUnderlay calls the clock without testing it, so it has to be set here.
  if (!config.now) config.now = SystemUnixTime;
  std::lock_guard l(mu_);
  config_ = std::move(config);
  return {};
}

Result<ClientConfig> Client::Load() const {
  std::lock_guard l(mu_);
  if (!config_) return Fail("mieru: no client configuration is stored");
  return *config_;
}

// Only checks and sets the flag. A stream dialer is required even when the binding uses UDP.
Result<void> Client::Start() {
  std::lock_guard l(mu_);
  if (!config_) return Fail("mieru: no client configuration is stored");
  if (!config_->dialer) return Fail("mieru: the client has no dialer");
  const bool udp = config_->profile.servers.front().bindings.front().protocol == TransportProtocol::UDP;
  if (udp && !config_->packet_dialer) return Fail("mieru: the client has no packet dialer");
  running_ = true;
  return {};
}

Result<void> Client::Stop() {
  std::vector<CarrierPtr> underlays;
  {
    std::lock_guard l(mu_);
    running_ = false;
    // The list is taken out under the lock and closed after it is released, so closing does not
    // hold up other callers or re-enter the mutex.
    underlays.swap(underlays_);
  }
  for (auto& u : underlays) (void)u->Close();
  return {};
}

bool Client::IsRunning() const {
  std::lock_guard l(mu_);
  return running_;
}

// Returns a live underlay with room for another session, or else connects a new one. A range of
// ports gets a random pick per connection, and the key is derived for the current time slot.
Task<Result<CarrierPtr>> Client::PickUnderlay(common::Context ctx) {
  // A connection stays on its loop: only underlays of the caller's loop are shared.
  const auto ex = co_await asio::this_coro::executor;
  ClientConfig cfg;
  size_t cap = 0;
  {
    std::lock_guard l(mu_);
    if (!running_ || !config_) co_return Fail("mieru: the client is not running");
    // Work goes on with a copy, since the awaits below must not hold the mutex and Store may
    // replace the configuration meanwhile.
    cfg = *config_;
    cap = SessionsPerUnderlay(cfg.profile.multiplexing.value_or(MultiplexingLevel::Default));
    // Closed underlays are removed here, on the next dial, rather than when they close.
    std::erase_if(underlays_, [](const CarrierPtr& u) { return u->IsClosed(); });
    if (cap > 1) {
      for (auto& u : underlays_) {
        if (u->Executor() == ex && u->ActiveSessions() < cap) co_return u;
      }
    }
  }
  const ServerEndpoint& server = cfg.profile.servers.front();
  auto ports = PortsOf(server.bindings.front());
  if (!ports) co_return Fail(ports.error());
  uint16_t port = ports->first;
  if (ports->second > ports->first) {
    uint8_t r[2];
    (void)lib::crypto::RandomBytes(r);
    // Two random bytes cover the widest possible range. For ports 2000-2009 and bytes 1 and 47,
    // the value is 303, 303 % 10 is 3, and the port is 2003.
    port = static_cast<uint16_t>(ports->first + (r[0] << 8 | r[1]) % (ports->second - ports->first + 1));
  }
  std::string host = server.ip_address.empty() ? server.domain_name : server.ip_address;
  const bool udp = server.bindings.front().protocol == TransportProtocol::UDP;
  // The packet dialer takes an IP address.
  if (server.ip_address.empty() && (udp || cfg.profile.bypass_dialer_dns)) {
    // Without a resolver a TCP dial passes the name on to the dialer, even if bypass_dialer_dns is
    // set.
    if (!cfg.resolver) {
      if (udp) co_return Fail("mieru: the UDP transport needs a resolver for " + host);
    } else {
      auto ips = co_await cfg.resolver(ctx, host);
      if (!ips) co_return Fail(ips.error());
      if (ips->empty()) co_return Fail("mieru: no address for " + host);
      host = ips->front().String();
    }
  }
  // A colon in the host means IPv6, which needs brackets to keep the port apart: 2001:db8::1 with
  // port 443 becomes [2001:db8::1]:443.
  const std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                                  : host + ":" + std::to_string(port);
  const auto hashed = HashPassword(cfg.profile.user_name, cfg.profile.password);
  const Key key = DeriveKey(hashed, RoundToSlot(cfg.now()));
  CarrierPtr carrier;
  if (udp) {
    auto ip = common::IP::Parse(host);
    if (!ip) co_return Fail("mieru: invalid server address " + host);
    auto pc = co_await cfg.packet_dialer(ctx, "udp", "", address);
    if (!pc) co_return Fail(pc.error());
    UdpOptions opts;
    opts.idle_timeout = cfg.idle_timeout;
    auto u = UdpUnderlay::NewClient(std::move(*pc), net::Socksaddr{*ip, {}, port}, key, cfg.profile.user_name,
                                    cfg.now, opts);
    // Set before the run loop is spawned, so the loop starts with the setting in place.
    if (cap == 1) u->SetSingleUse();
    u->Start(ex);
    // The pointer is a parameter, not a capture: parameters are copied into the coroutine frame,
    // while captures would die with the temporary lambda. That copy keeps the underlay alive until
    // Run returns.
    asio::co_spawn(
        ex, [](UdpUnderlayPtr u) -> Task<void> { (void)co_await u->Run(); }(u), asio::detached);
    carrier = std::move(u);
  } else {
    auto conn = co_await cfg.dialer(ctx, "tcp", address);
    if (!conn) co_return Fail(conn.error());
    auto u = Underlay::NewClient(std::move(*conn), key, cfg.profile.user_name, cfg.now);
    if (cap == 1) u->SetSingleUse();
    u->SetIdleTimeout(cfg.idle_timeout);
    u->Bind(ex);
    asio::co_spawn(
        ex, [](UnderlayPtr u) -> Task<void> { (void)co_await u->Run(); }(u), asio::detached);
    carrier = std::move(u);
  }
  {
    std::lock_guard l(mu_);
    // Stop may have run during the awaits above and has already emptied the list. A carrier added
    // now would outlive it, so it is closed instead.
    if (!running_) {
      (void)carrier->Close();
      co_return Fail("mieru: the client is not running");
    }
    // Kept for Stop at every level; shared only when multiplexing.
    underlays_.push_back(carrier);
  }
  co_return carrier;
}

// Any network other than "udp" is dialed with the connect command. Except in NoWait mode, the
// stream is returned after the server has accepted the session and its reply has been read.
Task<Result<net::ConnPtr>> Client::DialContext(common::Context ctx, NetAddrSpec dst) {
  const uint8_t command = dst.net == "udp" ? socks5::CmdUDPAssociate : socks5::CmdConnect;
  auto request = EncodeRequest(command, dst);
  if (!request) co_return Fail(request.error());
  HandshakeMode mode = HandshakeMode::Default;
  {
    std::lock_guard l(mu_);
    if (config_) mode = config_->profile.handshake.value_or(HandshakeMode::Default);
  }
  // A shared underlay may end between the pick and the open: a fresh one gets the second try.
  Result<SessionConnPtr> s = Fail(common::errors::ErrClosedPipe);
  for (int attempt = 0; attempt < 2 && !s; ++attempt) {
    auto u = co_await PickUnderlay(ctx);
    if (!u) co_return Fail(u.error());
    s = co_await (*u)->OpenSession(*request);
    // A closed pipe is the one error worth another attempt; others go straight back to the caller.
    if (!s && !s.error().Is(common::errors::ErrClosedPipe)) co_return Fail(s.error());
  }
  if (!s) co_return Fail(s.error());
  // Created before the waits so that its destructor closes the session if one of them fails.
  auto stream = std::make_shared<ClientStream>(*s);
  // With NoWait the reply stays unread, and a refusal by the server shows up as an error of the
  // first non-empty Read.
  if (mode != HandshakeMode::NoWait) {
    auto [wait_ctx, cancel] = common::Context::WithTimeout(ctx, kOpenTimeout);
    auto opened = co_await (*s)->WaitOpened(wait_ctx);
    cancel();
    if (!opened) co_return Fail(opened.error());
    (void)stream->SetReadDeadline(std::chrono::steady_clock::now() + kOpenTimeout);
    // The deadline bounds this read and is lifted afterwards, or it would cut off the caller's own
    // reads later.
    auto reply = co_await stream->ReadReply();
    (void)stream->SetReadDeadline({});
    if (!reply) co_return Fail(reply.error());
  }
  co_return stream;
}

}  // namespace transport::mieru
